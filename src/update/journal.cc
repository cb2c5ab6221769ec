// The run's own undo journal: design notes.
//
// The journal's rooms, each with its notes at its head: journal_format
// (the bytes on disk, the checksum, the struck signature), journal_identity
// (the journal's name, the archive's identity), journal_proof (a rewrite's
// and an append's proof, made and checked), journal_shift (a shift's
// journal: described, logged, checked, undone), journal_recovery (what lies
// at the name, judged and acted on) and journal_trust (whose file may be
// trusted). This file holds this run's own journal: its state, its making,
// its finish and its rollback, and the calls of journal.h.
//
// What is written when:
// - An append (member_append.cc's append_begin, signals held, before any
//   member file is opened): the journal is made in place with O_EXCL and
//   written whole in one write; its region is empty and a recovery cuts the
//   archive back to the old length. Once whole it is closed and found again
//   by its name, so that q holds no descriptor more than without it.
// - A rewrite (rewrite_finish, signals held, before its first write over
//   the archive): written without a name (O_TMPFILE) and linked into place
//   once whole, or, where that cannot be done, made in place with O_EXCL.
//   The region is the old bytes from the first piece that moves to the end
//   of the last one (or the old end); the copy back takes the kept members'
//   old bytes from here, since the archive's may already be overwritten.
//   Its proof (journal_proof.cc) is made from what the rewrite describes of
//   its new bytes before the journal is written.
// - A shift (rewrite.cc's shift_in_place): written and linked as a
//   rewrite's, with the saved old bytes and the entries of journal_shift.cc
//   in place of the region and the proof; its steps are logged behind its
//   trailer as the update makes them.
// - Either, once whole under its name: the signature is struck
//   (journal_format.cc says why).
// - journal_finish, once the archive has its new length: the signature is
//   written back, then the name is removed; a name that cannot go has its
//   mark struck out (zeros), which makes it an incomplete journal.
// - Where the directory refuses a journal (the name too long, ENOSPC,
//   EDQUOT, EACCES, EPERM, EROFS, no /proc to link through), or the journal
//   made would not be trusted by the next command (another device, an
//   owner or mode that the file system makes up), the update goes on
//   without one, and a rewrite stages its region's kept members instead;
//   any other failure to make or write it stops the update before the
//   archive changes, nothing of the journal left.
//
// Invariants, and the tests that show them (2 to 5 are
// journal_recovery.cc's, 8 journal_shift.cc's):
// 1. No archive byte changes before the journal that undoes it is whole
//    under its name. (The fault sweep's recovery pass, which kills every
//    update at each write-like call; e2e Journal.NoJournalNoUpdateUnless-
//    TheDirectoryRefusesOne, Journal.AJournalThatFailsOnceStopsTheUpdate-
//    WhereverTheDeviceFailsAfter.)
// 6. The journal goes only once the archive has its new length and its
//    signature, and a shrinking rewrite whose struck archive holds the new
//    bytes at the new length was done: its signature goes back and it is
//    kept. (unit JournalTest.AJournalLeftBehindIsPutBackByTheNextOpen; the
//    fuzzer's update "killed" as it removes its journal.)
// 7. A fatal report of this run puts a rewrite's old bytes and the
//    signature back and removes the journal; an append's journal is only
//    removed, after the archive's rollback cut the archive back and the
//    signature went back, and kept when either failed. The rollback never
//    ends the run itself: what it cannot do, it warns of and leaves the
//    journal to the next command. (e2e Journal.AFailingDeviceDuringThe-
//    CopyBackLeavesTheOldArchive; the fault sweep's failing writes.)
//
// The run's own journal, in one State value that change_state() alone
// changes:
//   kNoName: no name can be made beside the archive, so no journal.
//   kNoFile --begin--> kWritingNameless --linked--> kWritingNamed
//   kNoFile --begin, made in place--> kWritingNamed
//   kWritingNamed --whole, signature struck--> kRewriteArmed or kAppendWhole
//   any of the last four --finished, dropped or closed keeping the
//   file--> kNoFile
// Each open of an archive (journal_recover, journal_clear_before_creation)
// starts the record afresh.
#include "update/journal.h"

#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/open_steps.h"
#include "archive/reports.h"
#include "archive/run_flags.h"
#include "options/run_options.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/nameless_file.h"
#include "support/read_ahead.h"
#include "support/terminal_text.h"
#include "update/journal_format.h"
#include "update/journal_identity.h"
#include "update/journal_proof.h"
#include "update/journal_recovery.h"
#include "update/journal_shift.h"
#include "update/journal_trust.h"
#include "update/shift_plan.h"

using namespace undo_journal;  // the journal's rooms

namespace {

// Where this run's journal is in its life (see the notes at the head of
// this file). It changes in change_state() alone, after start_record() has
// given a fresh record its first state.
enum class State : uint8_t {
  kNoName,           // no name can be given beside the archive: no journal
  kNoFile,           // named; no file of this run's there
  kWritingNameless,  // open and being written, without a name yet
  kWritingNamed,     // open and being written under its name: incomplete
  kRewriteArmed,     // a rewrite's, whole under its name and open, the
                     // signature struck: a fatal report puts the old
                     // bytes back
  kAppendWhole,      // an append's, whole under its name, the signature
                     // struck: see Journal::fd
};

// This run's journal.
struct Journal {
  State state = State::kNoName;
  char path[PATH_MAX];
  // Open in every state but kNoName and kNoFile, except that a whole append
  // journal is closed, so that q holds no more descriptors than without
  // one, and found again by its name, which must still be this file
  // (device, inode); where fstat fails it stays open instead.
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  int archive_fd = -1;
  bool signature_struck = false;
  Header header{};
};

Journal journal;

// Every change of state once the journal is named. Anything else would be
// a fault of this file, never of the input.
void change_state(State next) {
  State now = journal.state;
  bool allowed = false;
  switch (next) {
    case State::kNoName: break;  // a fresh record's state alone
    case State::kNoFile: allowed = now != State::kNoName; break;
    case State::kWritingNameless: allowed = now == State::kNoFile; break;
    case State::kWritingNamed:
      allowed = now == State::kNoFile || now == State::kWritingNameless;
      break;
    case State::kRewriteArmed:
    case State::kAppendWhole: allowed = now == State::kWritingNamed; break;
  }
  if (!allowed) abort();
  journal.state = next;
}

// Whether this run has a journal file, whole or not, named or not.
bool journal_held() {
  return journal.state != State::kNoName && journal.state != State::kNoFile;
}

bool journal_named() {
  return journal.state == State::kWritingNamed || journal.state == State::kRewriteArmed ||
         journal.state == State::kAppendWhole;
}

// A fresh record for the archive at archive_path: kNoFile where the journal
// has a name, kNoName where it has none.
void start_record() {
  journal = Journal{};
  journal.state = name_journal(journal.path) ? State::kNoFile : State::kNoName;
}

// Closes the journal and leaves the file as it is.
void close_keeping_file() {
  if (journal.fd != -1) close(journal.fd);
  journal.fd = -1;
  journal.signature_struck = false;
  change_state(State::kNoFile);
}

// The journal open for striking out its mark: its own descriptor, or, for
// one held by its name, that name opened again (the caller closes it); -1
// (errno 0) when the name no longer is this journal.
int open_to_strike() {
  if (journal.fd != -1) return journal.fd;
  int fd = open(journal.path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat status;
  if (fd != -1 && (fstat(fd, &status) == -1 || status.st_dev != journal.device ||
                   status.st_ino != journal.inode)) {
    close(fd);
    errno = 0;
    return -1;
  }
  return fd;
}

// Removes the journal, or, where its name stays, strikes out its mark, so
// that the next command takes it for an incomplete journal: a name that
// stays must not undo the update. False (errno set) when neither could be
// done and the whole journal is still there under its name.
bool remove_or_strike_out() {
  if (!journal_held()) return true;
  if (journal_named() && !unlink_retrying(journal.path)) {
    Trailer struck{};
    int64_t whole = whole_length(journal.header) - kTrailerSize;
    int fd = open_to_strike();
    bool struck_out = fd != -1 && write_all_at(fd, &struck, sizeof struck, whole);
    int saved_errno = errno;
    if (fd != journal.fd && fd != -1) close(fd);
    close_keeping_file();
    errno = saved_errno;
    return struck_out || (fd == -1 && saved_errno == 0);
  }
  close_keeping_file();
  return true;
}

// The archive's signature back, where this run struck it.
bool unstrike() {
  if (!journal.signature_struck) return true;
  if (!write_signature(journal.archive_fd, ARCHIVE_MAGIC)) return false;
  journal.signature_struck = false;
  return true;
}

// Whether a shrinking rewrite has cut the archive to its new length, its
// last step before the signature goes back.
bool shrink_was_cut() {
  struct stat status;
  return journal.header.new_length < journal.header.old_length &&
         fstat(journal.archive_fd, &status) == 0 &&
         status.st_size == static_cast<off_t>(journal.header.new_length);
}

// This run's rewrite journal put back.
bool put_back_own_journal() {
  if (kind_of(journal.header) != JournalKind::kShift)
    return put_back(journal.archive_fd, journal.fd, journal.header);
  struct stat status;
  return fstat(journal.fd, &status) == 0 &&
         read_shift(journal.fd, journal.header, status.st_size) &&
         put_back_shift(journal.archive_fd, journal.fd, journal.header);
}

// Registered with the fatal reports when a journal is begun.
void roll_back() {
  if (!journal_held()) return;
  int saved_errno = errno;
  bool keep = false;
  if (journal.state == State::kRewriteArmed && !shrink_was_cut()) {
    if (!put_back_own_journal()) {
      report_not_put_back(warnx, journal.path);
      keep = true;
    }
  } else if (journal.state == State::kRewriteArmed) {
    // The old bytes behind the region are gone: the new archive stays.
    if (!unstrike()) {
      report_not_put_back(warnx, journal.path);
      keep = true;
    }
  } else if (kind_of(journal.header) == JournalKind::kAppend && archive_rollback_failed) {
    keep = true;  // the append could not be cut back: the next command does it
  } else if (!unstrike()) {
    report_not_put_back(warnx, journal.path);
    keep = true;
  }
  if (!keep && sync_updates && !sync_data(journal.archive_fd)) {
    report_not_put_back(warnx, journal.path);
    keep = true;
  }
  if (keep) {
    close_keeping_file();
  } else if (!remove_or_strike_out()) {
    warn("%s", shown_text(stderr, journal.path));  // the next command sees to it
  }
  errno = saved_errno;
}

// Where the directory itself refuses a journal (no room, no right to write
// there, a name too long), the update goes on without one; a journal that
// fails for any other reason (the device, the descriptors, memory) stops
// the update before the archive changes.
bool directory_refuses(int error) {
  return error == ENOSPC || error == EDQUOT || error == EACCES || error == EPERM ||
         error == EROFS || error == ENAMETOOLONG;
}

int create_in_place(bool* named, mode_t mode) {
  int fd = open(journal.path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  *named = fd != -1;
  return fd;
}

// A new journal file open for writing; whether it already has its name is
// left in *named. -1 when none can be made there. An append's journal is
// one write: made in place, it needs no link, and a run killed before that
// write leaves an empty file, which a recovery removes.
int create_file(bool in_place, bool* named, mode_t mode) {
  *named = false;
  if (in_place) return create_in_place(named, mode);
  char directory[PATH_MAX];
  archive_directory_of(journal.path, directory, sizeof directory);
  int fd = open_nameless_file(directory, mode, true);
  if (fd != -1 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  return create_in_place(named, mode);
}

// The journal holds the archive's bytes: whoever may read the archive may
// read it (so that the archive's owner and group can recover a group
// member's journal; would_be_trusted takes the group's right back where the
// journal's group is not the archive's), and only its maker may write it.
mode_t journal_mode(const struct stat& archive_status) {
  return 0600 | (archive_status.st_mode & 0044);
}

// Gives a journal written without a name its name; never over anything.
// False when it cannot; *refused then tells whether the update may go on
// without a journal (the directory refuses it, or /proc is not mounted to
// link through).
bool link_into_place(bool* refused) {
  if (journal_named()) return true;
  if (!link_nameless_file(journal.fd, journal.path)) {
    if (errno == EEXIST) fail_name_taken(journal.path);
    *refused = directory_refuses(errno) || errno == ENOENT;
    return false;
  }
  change_state(State::kWritingNamed);
  return true;
}

// Drops a journal that could not be written whole: nothing of it stays.
void drop_unfinished() {
  int saved_errno = errno;
  if (journal_named()) unlink_retrying(journal.path);
  close(journal.fd);
  journal.fd = -1;
  change_state(State::kNoFile);
  journal.header = Header{};  // no region: kept members come from the staging file
  errno = saved_errno;
}

// Whether the next command would trust the file just made, as it is now
// (links are counted once it has its one name): where the file system
// shows another device (a bind-mounted archive) or an owner or mode that
// could not have written the archive, a journal that is never applied is
// worse than none.
bool would_be_trusted(const struct stat& archive_status) {
  struct stat status;
  if (fstat(journal.fd, &status) != 0) return true;  // its own writes meet the fault
  // Read as the archive is: a group that is not the archive's reads nothing.
  if ((status.st_mode & S_IRGRP) && status.st_gid != archive_status.st_gid)
    fchmod(journal.fd, status.st_mode & 07777 & ~S_IRGRP);
  // A shift's undo logs its steps: whoever may write the archive may write
  // its journal (the group where it is the archive's).
  if (kind_of(journal.header) == JournalKind::kShift) {
    mode_t wanted = journal_mode(archive_status) | (archive_status.st_mode & 0022);
    if (status.st_gid != archive_status.st_gid) wanted &= ~mode_t{0060};
    // Judged by the mode the file system then shows, which may be made up.
    if ((status.st_mode & 07777) != wanted && fchmod(journal.fd, wanted) == 0 &&
        fstat(journal.fd, &status) != 0)
      return true;
  }
  return journal_distrust(status, archive_status, false) == JournalDistrust::kTrusted;
}

// Makes this run's journal file for header, open for writing, and
// registers the rollback. False, with nothing of it left, where there is
// no name, the directory refuses a journal or the next command would not
// trust it; any other failure ends the run.
bool make_journal_file(int archive_fd, const Header& header, bool in_place) {
  if (journal.state == State::kNoName) return false;
  fatal_add_rollback(roll_back);
  journal.header = header;
  journal.archive_fd = archive_fd;
  struct stat archive_status;
  if (fstat(archive_fd, &archive_status) != 0) fail_with_path(archive_path);
  bool named;
  journal.fd = create_file(in_place, &named, journal_mode(archive_status));
  if (journal.fd == -1) {
    if (errno == EEXIST) fail_name_taken(journal.path);
    journal.header = Header{};
    if (!directory_refuses(errno)) fail_with_path(journal.path);
    return false;
  }
  change_state(named ? State::kWritingNamed : State::kWritingNameless);
  if (!would_be_trusted(archive_status)) {
    drop_unfinished();
    return false;
  }
  return true;
}

// Ends a journal that could not be written whole. The update goes on
// without one (false) only where the directory refused it; otherwise the
// run stops here with the journal's name, the archive as it was.
bool give_up(bool refused) {
  drop_unfinished();
  if (!refused) fail_with_path(journal.path);
  return false;
}

bool write_failed_give_up() { return give_up(directory_refuses(errno)); }

// Under AR_SYNC, the journal's data, then its name, on the device before
// the archive's first change. False (errno set) when that fails.
bool journal_data_durable() { return !sync_updates || sync_data(journal.fd); }

bool journal_name_durable() {
  if (!sync_updates) return true;
  char directory[PATH_MAX];
  archive_directory_of(journal.path, directory, sizeof directory);
  return sync_directory(directory);
}

// The first change to the archive: its signature struck, once the journal
// is whole under its name. A failure ends the run, the archive as it was.
void strike_signature() {
  if (!write_signature(journal.archive_fd, kStruckSignature)) {
    int saved_errno = errno;
    drop_unfinished();
    errno = saved_errno;
    fail_with_path(archive_path);
  }
  journal.signature_struck = true;
}

Header header_for(int archive_fd, JournalKind kind, int64_t region_start,
                  int64_t region_end, int64_t old_length, int64_t new_length) {
  Header header{};
  memcpy(header.magic, kMagic, sizeof kMagic);
  header.kind = static_cast<uint64_t>(kind) | (sync_updates ? kSyncedFlag : 0);
  record_identity(archive_fd, &header);
  header.old_length = static_cast<uint64_t>(old_length);
  header.new_length = static_cast<uint64_t>(new_length);
  header.region_start = static_cast<uint64_t>(region_start);
  header.region_length = static_cast<uint64_t>(region_end - region_start);
  return header;
}

// Copies length bytes of the archive from start into the journal where it
// stands, adding them to the checksum; the archive is read a chunk ahead.
bool copy_region(Checksum* sum, int64_t start, int64_t length) {
  // One helper: the journal's writes, not the reads, take the time.
  static ReadAhead* region = read_ahead_make(kCopyBufferSize, 1);
  // Short of memory, the journal fails as a write would: no update.
  if (!read_ahead_begin(region, journal.archive_fd, start, length)) return false;
  const char* bytes;
  size_t count;
  int got;
  while ((got = read_ahead_next(region, &bytes, &count)) > 0) {
    checksum_add(sum, bytes, count);
    if (!write_all(journal.fd, bytes, count)) {
      read_ahead_end(region);
      return false;
    }
  }
  int error = errno;
  read_ahead_end(region);
  if (got == 0) return true;  // the whole region
  drop_unfinished();
  errno = error;
  if (errno == 0) fail_bad_format();  // cut short meanwhile
  fail_with_path(archive_path);
}

// Takes the proof from what describe gives for the region (journal_proof.h).
bool make_proof(int archive_fd, const Header& header, int64_t region_end,
                JournalNewBytes describe) {
  if (!proof_begin(archive_fd, header)) return false;
  describe(archive_fd, static_cast<int64_t>(header.region_start), region_end);
  return proof_end(region_end - static_cast<int64_t>(header.region_start));
}

bool write_trailer(Checksum sum) {
  Trailer trailer{checksum_value(sum), {}};
  memcpy(trailer.mark, kCompleteMark, sizeof kCompleteMark);
  return write_all(journal.fd, &trailer, sizeof trailer);
}

// The old bytes that only the journal will hold, behind its header.
bool copy_saved_bytes(const ShiftPlan& plan, Checksum* sum) {
  for (const ShiftSaved& saved : plan.saved)
    if (!copy_region(sum, saved.from, saved.length)) return false;
  return true;
}

}  // namespace

void journal_new_bytes_from_archive(int64_t old_offset, int64_t length) {
  proof_new_bytes_from_archive(old_offset, length);
}

void journal_new_bytes(const void* bytes, size_t count) { proof_new_bytes(bytes, count); }

void journal_new_bytes_from_file(int fd, int64_t offset, int64_t length) {
  proof_new_bytes_from_file(fd, offset, length);
}

void journal_reset() { journal = Journal{}; }

void journal_recover(int archive_fd, bool updating) {
  start_record();
  if (journal.state == State::kNoName) return;
  recover_from_journal(journal.path, archive_fd, updating);
}

void journal_clear_before_creation() {
  start_record();
  if (journal.state == State::kNoName) return;
  clear_journal_before_creation(journal.path);
}

void journal_recover_unopened() {
  char path[PATH_MAX];
  struct stat status;
  if (!name_journal(path) || lstat(path, &status) == -1) return;
  int fd = open_regular_file(archive_path, O_RDONLY);
  if (fd == -1) return;  // the index tool reports it
  archive_lock(fd, LOCK_SH);
  journal_recover(fd, false);
  close(fd);
}

bool journal_begin_append(int archive_fd, int64_t old_length) {
  Header header =
      header_for(archive_fd, JournalKind::kAppend, old_length, old_length, old_length, 0);
  // An append never changes the old archive's last bytes.
  int64_t proof_start = std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, old_length - kProofBlock);
  header.sum_count = old_length > proof_start ? 1 : 0;
  if (!make_journal_file(archive_fd, header, true)) return false;
  // Header, proof (one checksum at most) and trailer, in one write.
  char whole[sizeof(Header) + 8 + sizeof(Trailer)];
  memcpy(whole, &header, sizeof header);
  size_t length = sizeof header;
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  if (header.sum_count > 0) {
    auto count = static_cast<size_t>(old_length - proof_start);
    if (!read_all_at(archive_fd, scratch_buffer(), count, proof_start)) {
      if (errno == 0) errno = EIO;
      return write_failed_give_up();
    }
    uint64_t value = block_checksum(scratch_buffer(), count);
    memcpy(whole + length, &value, sizeof value);
    checksum_add(&sum, &value, sizeof value);
    length += sizeof value;
  }
  Trailer trailer{checksum_value(sum), {}};
  memcpy(trailer.mark, kCompleteMark, sizeof kCompleteMark);
  memcpy(whole + length, &trailer, sizeof trailer);
  length += sizeof trailer;
  if (!write_all(journal.fd, whole, length)) return write_failed_give_up();
  if (!journal_data_durable()) give_up(false);
  struct stat status;
  if (fstat(journal.fd, &status) == 0) {
    journal.device = status.st_dev;
    journal.inode = status.st_ino;
    close(journal.fd);
    journal.fd = -1;
  }
  if (!journal_name_durable()) give_up(false);
  strike_signature();
  change_state(State::kAppendWhole);
  return true;
}

// Room for the whole journal before it is written: a disk that cannot hold
// it refuses it at once, and blocks taken in one go cost less than page by
// page (a fifth less for a large journal on ext4). Its length stays as the
// writes make it; where the file system cannot reserve so, the writes do.
static bool reserve_journal_room(const Header& header) {
  if (fallocate(journal.fd, FALLOC_FL_KEEP_SIZE, 0, whole_length(header)) == 0)
    return true;
  return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
}

// A rewrite's or a shift's journal, written whole: given its name (its
// data first, and the name after it, on the device under AR_SYNC, so that a
// name that a power cut keeps names a whole journal), then armed by the
// strike.
static bool name_and_arm() {
  if (!journal_data_durable()) give_up(false);
  bool refused = false;
  if (!link_into_place(&refused)) return give_up(refused);
  if (!journal_name_durable()) give_up(false);
  strike_signature();
  change_state(State::kRewriteArmed);
  return true;
}

bool journal_begin_rewrite(int archive_fd, int64_t region_start, int64_t region_end,
                           int64_t old_length, int64_t new_length,
                           JournalNewBytes describe_new_bytes) {
  // Old bytes behind the region are never written over: in place, or cut
  // off by the last step.
  Header header = header_for(archive_fd, JournalKind::kRewrite, region_start,
                             std::min(region_end, old_length), old_length, new_length);
  if (!make_journal_file(archive_fd, header, false)) return false;
  if (!make_proof(archive_fd, header, region_end, describe_new_bytes))
    return write_failed_give_up();
  header.run_count = proof_run_count();
  header.sum_count = proof_sum_count();
  journal.header = header;
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  if (!reserve_journal_room(header) || !write_all(journal.fd, &header, sizeof header) ||
      !copy_region(&sum, static_cast<int64_t>(header.region_start),
                   static_cast<int64_t>(header.region_length)) ||
      !write_proof(journal.fd, &sum) || !write_trailer(sum))
    return write_failed_give_up();
  return name_and_arm();
}

bool journal_begin_shift(int archive_fd, const std::vector<ShiftSegment>& segments,
                         const ShiftPlan& plan, int64_t region_start, int64_t old_length,
                         int64_t new_length) {
  Header header = header_for(archive_fd, JournalKind::kShift, region_start,
                             region_start + plan.saved_length, old_length, new_length);
  if (!make_journal_file(archive_fd, header, false)) return false;
  if (!describe_shift(archive_fd, segments, plan, region_start, old_length))
    return write_failed_give_up();
  header.run_count = shift_entry_count();
  header.sum_count = shift_sum_count();
  journal.header = header;
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  if (!reserve_journal_room(header) || !write_all(journal.fd, &header, sizeof header) ||
      !copy_saved_bytes(plan, &sum) || !write_shift_entries(journal.fd, &sum) ||
      !write_trailer(sum))
    return write_failed_give_up();
  shift_log_starts_at(whole_length(header));
  return name_and_arm();
}

void journal_shift_step(size_t step) {
  if (!log_step(journal.fd, step)) fail_with_path(journal.path);
}

int64_t journal_shift_source(const ShiftPlan& plan, int64_t old_offset) {
  return kHeaderSize + shift_saved_offset(plan, old_offset);
}

int journal_fd() { return journal.fd; }

int64_t journal_region_end() {
  return static_cast<int64_t>(journal.header.region_start + journal.header.region_length);
}

int64_t journal_offset_of(int64_t archive_offset) {
  return kHeaderSize + archive_offset - static_cast<int64_t>(journal.header.region_start);
}

bool journal_kept_at_finish = false;

void journal_before_cut(int archive_fd) {
  if (sync_updates && journal_held() && !sync_data(archive_fd))
    fail_with_path(archive_path);
}

void journal_finish(int archive_fd) {
  if (journal_kept_at_finish && journal_held()) {
    close_keeping_file();
    return;
  }
  bool append = journal_held() && kind_of(journal.header) == JournalKind::kAppend;
  if (!unstrike()) fail_with_path(archive_path);
  // The new archive, its signature back, on the device before the journal
  // goes; the journal's removal there before exit only where a journal
  // that came back would undo it (an append's, which cuts the archive back).
  if (sync_updates && !sync_data(archive_fd)) fail_with_path(archive_path);
  if (!remove_or_strike_out()) fail_with_path(journal.path);
  if (sync_updates && (append || archive_was_created)) {
    char target[PATH_MAX], directory[PATH_MAX];
    if (!archive_link_target(target)) fail_with_path(archive_path);
    archive_directory_of(target, directory, sizeof directory);
    if (!sync_directory(directory)) fail_with_path(directory);
  }
}