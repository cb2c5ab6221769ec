// The undo journal's recovery: design notes.
//
// What a recovery (journal.h's journal_recover, under the archive's
// exclusive lock, before the signature is read) assumes: that the run which
// left the journal was killed, and the kernel kept every write it had
// acknowledged (nothing is synced: a crash of the machine is not covered);
// that a file can be trusted as a journal when nobody could have written it
// who could not also have written the archive (journal_trust.h); and that
// the identity in its header (journal_identity.cc) and its proof
// (journal_proof.cc, journal_shift.cc) tell this archive, as the update
// left it, from any other bytes at this name.
//
// A recovery, in order: the journal's name looked at alone (no file there,
// the common case, costs no descriptor); the file opened without following
// a link and judged on what was opened, never on the name: its kind and
// first bytes, its trust, its trailer and checksum, then, when whole,
// against the archive (its identity, the state its proof or its shift's log
// allows, the signature). The verdict decides: nothing to do, remove it, a
// warning or a stop, or the old archive put back (or, for a shrinking
// rewrite that was done, the signature alone) under held signals, the
// journal removed only after that. A reader recovers under the exclusive
// lock and through the archive opened again for writing, then reads under
// the shared one again.
//
// Invariants, and the tests that show them (1, 6 and 7 are journal.cc's,
// 8 journal_shift.cc's):
// 2. A journal counts only with its trailer: one cut short, or with its
//    mark struck out, is removed and the archive left as it is. (e2e
//    Journal.AnIncompleteJournalIsRemoved, Journal.AJournalKilledBefore-
//    ItsHeaderIsRemoved; the fuzzer's journal cut short.)
// 3. A whole journal is applied only to a struck archive of its identity
//    that holds what its proof allows, and only when trusted. A trusted
//    journal that belongs to no archive at the name is stale: an update
//    removes it with one line, a reader names it and leaves it. Anything
//    else at the name is never applied, changed or removed: it stops an
//    update and a reader warns once. (e2e JournalTrust.*, JournalStale.*;
//    unit JournalProofTest.*.)
// 4. A journal whose lengths, mark or checksum do not hold beside a struck
//    archive is damaged and stops every command; it is never applied.
//    (e2e JournalTrust.ADamagedJournalStopsEveryCommand; the fuzzer's
//    journal changed in one byte.)
// 5. Putting back writes the region's bytes at their place, then the old
//    length, then the signature, and the journal goes only after that: a
//    put-back cut short is done again by the next command. (unit
//    JournalProofTest.AKilledCopyBackIsPutBackWhereverItStopped, JournalTest.
//    AJournalLeftBehindIsPutBackByTheNextOpen.)
// The judgement keeps invariant 6's other half: a shrinking rewrite whose
// struck archive holds the new bytes at the new length was done, and gets
// its signature back (Verdict::kToApply with shrink_done).
#include "update/journal_recovery.h"

#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/open_steps.h"
#include "archive/reports.h"
#include "options/run_options.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/process_start.h"
#include "support/signals.h"
#include "support/terminal_text.h"
#include "update/journal_identity.h"
#include "update/journal_proof.h"
#include "update/journal_shift.h"
#include "update/journal_trust.h"

namespace undo_journal {

namespace {

// The judgement on what lies at the journal's name, for this archive.
// kNoFile: nothing.
// kNotAJournal: anything that is not a journal's file or bytes.
// kDistrusted: a journal's bytes that someone could have written who could
//   not write the archive (JudgedFile::distrust says why).
// kUnreadable: a trusted file that this user may not read.
// kIncomplete: trusted, cut short or with its mark struck out: the update
//   it served never began or was done.
// kDamaged: trusted and whole in length, but its lengths, mark or checksum
//   do not hold, beside a struck archive that nothing can put back.
// kStale: trusted and whole, but no update of it can have left the archive
//   as it is (another file, other bytes, or a damaged journal beside a
//   whole archive).
// kLeftOver: this archive's own, whose update left it whole with its
//   signature: nothing to apply.
// kToApply: this archive's own, struck and as its update can leave it.
enum class Verdict {
  kNoFile,
  kNotAJournal,
  kDistrusted,
  kUnreadable,
  kIncomplete,
  kDamaged,
  kStale,
  kLeftOver,
  kToApply
};

// The file at the journal's name, as judged.
struct JudgedFile {
  const char* path = nullptr;  // the journal's name
  Verdict verdict = Verdict::kNoFile;
  int fd = -1;  // open for reading from kIncomplete on
  Header header{};
  struct stat status {};  // of what lies at the name, where it could be seen
  bool seen = false;
  JournalDistrust distrust = JournalDistrust::kTrusted;
  bool shrink_done = false;  // kToApply: keep the new bytes, put the signature back
};

// The header's own numbers, whatever the archive: a kind, a region inside
// the old archive, a proof of sane size.
bool header_consistent(const Header& header) {
  auto start = static_cast<int64_t>(header.region_start);
  auto old_length = static_cast<int64_t>(header.old_length);
  if (kind_of(header) != JournalKind::kAppend &&
      kind_of(header) != JournalKind::kRewrite && kind_of(header) != JournalKind::kShift)
    return false;
  if (start < ARCHIVE_MAGIC_LENGTH || start > old_length ||
      header.region_length > header.old_length - header.region_start)
    return false;
  if (header.run_count > kMaxProofEntries || header.sum_count > kMaxProofEntries)
    return false;
  if (kind_of(header) == JournalKind::kAppend)
    return start == old_length && header.region_length == 0 && header.run_count == 0 &&
           header.sum_count <= 1;
  return static_cast<int64_t>(header.new_length) > start;
}

bool checksum_matches(int fd, const Header& header, uint64_t expected) {
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  int64_t offset = kHeaderSize;
  int64_t left = whole_length(header) - kTrailerSize - kHeaderSize;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(left, kCopyBufferSize));
    if (!read_all_at(fd, scratch_buffer(), chunk, offset)) return false;
    checksum_add(&sum, scratch_buffer(), chunk);
    offset += static_cast<int64_t>(chunk);
    left -= static_cast<int64_t>(chunk);
  }
  return checksum_value(sum) == expected;
}

// The bytes of a file that may be a journal: its header whole with the
// magic, or, cut short before its header was whole (a journal made under its
// name by a run killed before its first write), bytes that agree with the
// magic as far as both go.
enum class Bytes { kOther, kCutShort, kHeader };

Bytes journal_bytes(int fd, const struct stat& status, Header* header) {
  if (status.st_size < kHeaderSize) {
    char start[sizeof kMagic];
    size_t length = std::min(sizeof start, static_cast<size_t>(status.st_size));
    return read_all_at(fd, start, length, 0) && memcmp(start, kMagic, length) == 0
               ? Bytes::kCutShort
               : Bytes::kOther;
  }
  return read_all_at(fd, header, sizeof *header, 0) &&
                 memcmp(header->magic, kMagic, sizeof kMagic) == 0
             ? Bytes::kHeader
             : Bytes::kOther;
}

// A whole journal's trailer: kIncomplete when cut short or struck out (all
// zero: the update was done but the name could not go), kDamaged when its
// length, mark or checksum do not hold, kToApply when it is whole.
Verdict trailer_state(int fd, const struct stat& status, const Header& header) {
  if (!header_consistent(header)) return Verdict::kDamaged;
  int64_t whole = whole_length(header);
  if (status.st_size < whole) return Verdict::kIncomplete;
  Trailer trailer;
  bool log_fits = kind_of(header) == JournalKind::kShift
                      ? (status.st_size - whole) % int64_t{sizeof(StepRecord)} == 0
                      : status.st_size == whole;
  if (!log_fits || !read_all_at(fd, &trailer, sizeof trailer, whole - kTrailerSize))
    return Verdict::kDamaged;
  if (memcmp(trailer.mark, kCompleteMark, sizeof kCompleteMark) == 0)
    return checksum_matches(fd, header, trailer.checksum) ? Verdict::kToApply
                                                          : Verdict::kDamaged;
  static constexpr Trailer kStruck{};
  return memcmp(&trailer, &kStruck, sizeof trailer) == 0 ? Verdict::kIncomplete
                                                         : Verdict::kDamaged;
}

// A whole, trusted journal of the archive's name, against the archive.
Verdict judge_against_archive(int archive_fd, const struct stat& archive_status,
                              JudgedFile* seen) {
  Signature signature = signature_of(archive_fd);
  if (!names_this_archive(archive_fd, archive_status, seen->header))
    return Verdict::kStale;
  bool done = false, old = false;
  bool append = kind_of(seen->header) == JournalKind::kAppend;
  bool synced = made_synced(seen->header);
  int64_t length = archive_status.st_size;
  bool shifted = kind_of(seen->header) == JournalKind::kShift;
  bool holds = append    ? holds_append_state(archive_fd, seen->fd, seen->header, length)
               : shifted ? holds_shift_state(archive_fd, seen->fd, seen->header, length,
                                             seen->status.st_size, &done)
                         : holds_rewrite_state(archive_fd, seen->fd, seen->header, length,
                                               &done, &old);
  // A shift's signature stands before its first step and once its last
  // step or its undo is done.
  if (shifted) old = holds;
  if (!holds && synced && !append && length_agrees(seen->header, length) &&
      edges_hold(archive_fd, seen->header, length))
    holds = holds_mixed_bytes(archive_fd, seen->fd, seen->header, length);
  if (!holds) return Verdict::kStale;
  if (append && length == static_cast<int64_t>(seen->header.old_length))
    old = true;  // nothing was appended
  if (signature == Signature::kWhole) {
    if (old || done) return Verdict::kLeftOver;
    // After a kill, a whole signature means the update was done: an
    // append's bytes behind the old end are not known, and a whole archive
    // that begins with the old one is the new one. After a power cut it
    // may stand over any mixture.
    if (synced) return Verdict::kToApply;
    return append ? Verdict::kLeftOver : Verdict::kStale;
  }
  if (signature != Signature::kStruck) return Verdict::kStale;
  seen->shrink_done = done && seen->header.new_length < seen->header.old_length;
  return Verdict::kToApply;
}

// What lies under the journal's name, judged on the file opened, never on
// the name.
JudgedFile judge_file_at_name(const char* path, int archive_fd,
                              const struct stat& archive_status) {
  JudgedFile seen;
  seen.path = path;
  seen.fd = open(seen.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (seen.fd == -1) {
    int saved_errno = errno;
    seen.seen = lstat(seen.path, &seen.status) == 0;
    errno = saved_errno;
    switch (saved_errno) {
      case ENOENT:
      case ENAMETOOLONG:
      case ENOTDIR: seen.verdict = Verdict::kNoFile; return seen;
      case EACCES:
      case EPERM:
        // Whether its bytes are a journal cannot be told: a regular file
        // that would be trusted is taken for one.
        if (seen.seen && S_ISREG(seen.status.st_mode)) {
          seen.distrust = journal_distrust(seen.status, archive_status);
          seen.verdict = seen.distrust == JournalDistrust::kTrusted
                             ? Verdict::kUnreadable
                             : Verdict::kDistrusted;
        } else {
          seen.verdict = Verdict::kNotAJournal;
        }
        return seen;
      case ELOOP:  // a symbolic link
      case ENXIO:  // a socket
      case ENODEV:
      case EOPNOTSUPP: seen.verdict = Verdict::kNotAJournal; return seen;
      default:
        // Out of descriptors or memory, a failing device: whether a journal
        // is there cannot be told, and the archive may be torn.
        errno = saved_errno;
        fail_with_path(seen.path);
    }
  }
  seen.verdict = Verdict::kNotAJournal;
  if (fstat(seen.fd, &seen.status) == 0) {
    seen.seen = true;
    Bytes bytes = S_ISREG(seen.status.st_mode)
                      ? journal_bytes(seen.fd, seen.status, &seen.header)
                      : Bytes::kOther;
    if (bytes != Bytes::kOther) {
      seen.distrust = journal_distrust(seen.status, archive_status);
      if (seen.distrust != JournalDistrust::kTrusted)
        seen.verdict = Verdict::kDistrusted;
      else if (bytes == Bytes::kCutShort)
        seen.verdict = Verdict::kIncomplete;
      else
        seen.verdict = trailer_state(seen.fd, seen.status, seen.header);
    }
  }
  if (seen.verdict == Verdict::kToApply) {
    seen.verdict = judge_against_archive(archive_fd, archive_status, &seen);
  } else if (seen.verdict == Verdict::kDamaged || seen.verdict == Verdict::kIncomplete) {
    // No run leaves a struck archive beside a journal that is not whole:
    // its bytes were changed since, and the archive may be torn. Beside a
    // whole archive, a damaged journal is of no use.
    Signature signature = signature_of(archive_fd);
    if (seen.verdict == Verdict::kDamaged && signature == Signature::kWhole)
      seen.verdict = Verdict::kStale;
    if (seen.verdict == Verdict::kIncomplete && signature == Signature::kStruck)
      seen.verdict = Verdict::kDamaged;
  }
  if (seen.verdict == Verdict::kNotAJournal || seen.verdict == Verdict::kDistrusted) {
    close(seen.fd);
    seen.fd = -1;
  }
  return seen;
}

}  // namespace

// Writes the old archive back: the region's bytes at their place, then the
// old length, then the signature.
bool put_back(int archive_fd, int fd, const Header& header) {
  auto length = static_cast<int64_t>(header.region_length);
  if (length > 0 && !copy_positioned(fd, kHeaderSize, archive_fd,
                                     static_cast<int64_t>(header.region_start), length)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return restore_old_length_and_signature(archive_fd, header);
}

// The old bytes could not be written back (errno says why): the journal
// stays for the next command. report is warnx, or fatal_with_text.
void report_not_put_back(void (*report)(const char* format, ...), const char* path) {
  report(
      "%s: could not be put back from %s (%s); the next command on it will "
      "restore it",
      shown_text(stderr, archive_path), shown_text(stderr, path), strerror(errno));
}

namespace {

[[noreturn]] void fail_restore_later(const char* path) {
  report_not_put_back(fatal_with_text, path);
  abort();  // fatal_with_text does not come back
}

// The descriptor that a reader writes the recovery through: the archive
// opened again for writing, when this user may.
[[noreturn]] void fail_reader_cannot_recover(const char* path) {
  fatal_with_text(
      "%s: an interrupted update left %s; an update by someone who can "
      "write the archive will finish the recovery",
      shown_text(stderr, archive_path), shown_text(stderr, path));
}

int open_for_recovery(const char* path, const struct stat& archive_status) {
  struct stat status;
  int fd = open_regular_file(archive_path, O_RDWR, &status);
  if (fd != -1 && (status.st_dev != archive_status.st_dev ||
                   status.st_ino != archive_status.st_ino)) {
    close(fd);
    errno = EAGAIN;  // replaced meanwhile: another run is at work on the name
    fail_with_path(archive_path);
  }
  if (fd == -1) {
    if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)
      fail_reader_cannot_recover(path);
    fail_with_path(archive_path);
  }
  return fd;
}

// A journal that another user allowed to write the archive made and this
// one may not read: only that user (or root) can finish the recovery. A
// reader who may not write the archive is told so; anyone else gets the
// system's text.
[[noreturn]] void fail_unreadable(const char* path, bool updating,
                                  const struct stat& archive_status) {
  int saved_errno = errno;
  if (!updating) close(open_for_recovery(path, archive_status));
  errno = saved_errno;
  fail_with_path(path);
}

// A shift found at the journal's name is undone through a descriptor that
// may write its log, on this very file.
bool put_back_shift_found(int archive_fd, const JudgedFile& seen) {
  int fd = open(seen.path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat status;
  if (fd != -1 && (fstat(fd, &status) != 0 || status.st_dev != seen.status.st_dev ||
                   status.st_ino != seen.status.st_ino)) {
    close(fd);
    errno = EAGAIN;
    return false;
  }
  if (fd == -1) return false;
  bool put = put_back_shift(archive_fd, fd, seen.header);
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return put;
}

void apply(int archive_fd, const JudgedFile& seen, bool updating,
           const struct stat& archive_status) {
  int write_fd = updating ? archive_fd : open_for_recovery(seen.path, archive_status);
  sigset_t previous;
  block_terminating_signals(&previous);
  bool restored = seen.shrink_done ? write_signature(write_fd, ARCHIVE_MAGIC)
                  : kind_of(seen.header) == JournalKind::kShift
                      ? put_back_shift_found(write_fd, seen)
                      : put_back(write_fd, seen.fd, seen.header);
  if (!restored || (sync_updates && !sync_data(write_fd))) fail_restore_later(seen.path);
  if (!unlink_retrying(seen.path)) fail_with_path(seen.path);
  restore_signal_mask(&previous);
  if (write_fd != archive_fd) close(write_fd);
}

// " (owner: NAME, uid N)" for the journal's name, so that the user knows
// whom to ask or what to remove; empty when the owner is not known.
struct OwnerText {
  char text[200];
};

OwnerText owner_text(const JudgedFile& seen) {
  OwnerText shown{};
  if (!seen.seen) return shown;
  char user[160];
  describe_user(seen.status.st_uid, user, sizeof user);
  snprintf(shown.text, sizeof shown.text, " (owner: %s)", user);
  return shown;
}

// Who may take a planted file away: in a sticky directory only its owner,
// the directory's owner and root; elsewhere whoever may write the
// directory.
struct RemoverText {
  char text[240];
};

RemoverText remover_text(const JudgedFile& seen) {
  RemoverText shown{};
  char directory[PATH_MAX];
  archive_directory_of(seen.path, directory, sizeof directory);
  struct stat status;
  if (!seen.seen || stat(directory, &status) != 0) return shown;
  if ((status.st_mode & S_ISVTX) && geteuid() != 0 && geteuid() != seen.status.st_uid &&
      geteuid() != status.st_uid) {
    char user[160];
    describe_user(seen.status.st_uid, user, sizeof user);
    snprintf(shown.text, sizeof shown.text,
             "; only its owner (%s), the directory's owner or root may remove it", user);
  } else {
    snprintf(shown.text, sizeof shown.text, "; remove it to update the archive");
  }
  return shown;
}

[[noreturn]] void fail_not_a_journal(const JudgedFile& seen) {
  fatal_with_text(
      "%s%s: not an undo journal of %s; the archive is not updated while it is "
      "there%s",
      shown_text(stderr, seen.path), owner_text(seen).text,
      shown_text(stderr, archive_path), remover_text(seen).text);
}

}  // namespace

// Something took the journal's name after the archive was opened.
[[noreturn]] void fail_name_taken(const char* path) {
  JudgedFile seen;
  seen.path = path;
  seen.seen = lstat(seen.path, &seen.status) == 0;
  fail_not_a_journal(seen);
}

namespace {

void warn_not_a_journal(const JudgedFile& seen) {
  warnx("%s%s: not an undo journal of %s; ignored", shown_text(stderr, seen.path),
        owner_text(seen).text, shown_text(stderr, archive_path));
}

struct DistrustText {
  char text[PATH_MAX + 200];
};

DistrustText distrust_text(const JudgedFile& seen) {
  DistrustText shown{};
  describe_distrust(seen.distrust, seen.status, shown_text(stderr, archive_path),
                    shown.text, sizeof shown.text);
  return shown;
}

[[noreturn]] void fail_distrusted(const JudgedFile& seen) {
  fatal_with_text(
      "%s: an undo journal%s; not applied, and the archive is not updated "
      "while it is there%s",
      shown_text(stderr, seen.path), distrust_text(seen).text, remover_text(seen).text);
}

void warn_distrusted(const JudgedFile& seen) {
  warnx("%s: an undo journal%s; not applied", shown_text(stderr, seen.path),
        distrust_text(seen).text);
}

// A stale journal of ours: an update takes it away, a reader leaves it.
void clear_stale(const char* path, bool updating, const char* why) {
  if (!updating) {
    warnx("%s: a stale undo journal, %s; ignored", shown_text(stderr, path), why);
    return;
  }
  if (!unlink_retrying(path)) fail_with_path(path);
  warnx("%s: a stale undo journal, %s; removed", shown_text(stderr, path), why);
}

[[noreturn]] void fail_damaged(const char* path) {
  fatal_with_text(
      "%s: the undo journal of %s is damaged, and the archive may be torn; "
      "remove both and make the archive anew",
      shown_text(stderr, path), shown_text(stderr, archive_path));
}

// What a recovery does with what it found.
void act_on(int archive_fd, const JudgedFile& seen, bool updating,
            const struct stat& archive_status) {
  char why[PATH_MAX + 64];
  switch (seen.verdict) {
    case Verdict::kNoFile: return;
    case Verdict::kNotAJournal:
      if (updating) fail_not_a_journal(seen);
      warn_not_a_journal(seen);
      return;
    case Verdict::kDistrusted:
      if (updating) fail_distrusted(seen);
      warn_distrusted(seen);
      return;
    case Verdict::kDamaged: fail_damaged(seen.path);
    case Verdict::kUnreadable:
      // Of no use beside a whole archive, whatever it holds.
      if (signature_of(archive_fd) == Signature::kWhole) {
        if (updating) {
          snprintf(why, sizeof why, "unreadable beside a whole %s",
                   shown_text(stderr, archive_path));
          clear_stale(seen.path, true, why);
        }
        return;
      }
      fail_unreadable(seen.path, updating, archive_status);
    case Verdict::kStale:
      snprintf(why, sizeof why, "not of %s as it is now",
               shown_text(stderr, archive_path));
      clear_stale(seen.path, updating, why);
      return;
    case Verdict::kIncomplete:
    case Verdict::kLeftOver:
      if (!unlink_retrying(seen.path) && updating) fail_with_path(seen.path);
      return;
    case Verdict::kToApply: apply(archive_fd, seen, updating, archive_status); return;
  }
}

}  // namespace

void recover_from_journal(const char* path, int archive_fd, bool updating) {
  // Looked at first by its name alone: the common case, no journal, then
  // costs no descriptor, even at the descriptor limit, and no look at the
  // archive.
  struct stat name_status;
  if (lstat(path, &name_status) == -1 &&
      (errno == ENOENT || errno == ENAMETOOLONG || errno == ENOTDIR))
    return;
  struct stat archive_status;
  if (fstat(archive_fd, &archive_status) == -1) fail_with_path(archive_path);
  JudgedFile seen = judge_file_at_name(path, archive_fd, archive_status);
  bool needs_exclusive = seen.verdict == Verdict::kIncomplete ||
                         seen.verdict == Verdict::kLeftOver ||
                         seen.verdict == Verdict::kToApply;
  if (!updating && needs_exclusive) {
    // A reader recovers under the exclusive lock, then reads under the
    // shared one again; what it found may be gone by the time it holds it.
    close(seen.fd);
    archive_lock(archive_fd, LOCK_EX);
    seen = judge_file_at_name(path, archive_fd, archive_status);
  }
  act_on(archive_fd, seen, updating, archive_status);
  if (seen.fd != -1) close(seen.fd);
  if (!updating && needs_exclusive) archive_lock(archive_fd, LOCK_SH);
}

void clear_journal_before_creation(const char* path) {
  struct stat status;
  if (lstat(path, &status) != 0) return;
  // Judged against the archive that this run is about to make.
  char directory[PATH_MAX];
  archive_directory_of(path, directory, sizeof directory);
  struct stat archive_status {};
  if (stat(directory, &archive_status) != 0) fail_with_path(directory);
  archive_status.st_uid = geteuid();
  archive_status.st_gid = getegid();
  archive_status.st_mode = S_IFREG | (0666 & ~current_umask());
  JudgedFile seen;
  seen.path = path;
  seen.seen = true;
  seen.status = status;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  Bytes bytes = Bytes::kOther;
  if (fd != -1 && fstat(fd, &seen.status) == 0 && S_ISREG(seen.status.st_mode))
    bytes = journal_bytes(fd, seen.status, &seen.header);
  if (fd != -1) close(fd);
  if (bytes == Bytes::kOther) fail_not_a_journal(seen);
  seen.distrust = journal_distrust(seen.status, archive_status);
  if (seen.distrust != JournalDistrust::kTrusted) fail_distrusted(seen);
  char why[PATH_MAX + 64];
  snprintf(why, sizeof why, "whose archive %s is gone", shown_text(stderr, archive_path));
  clear_stale(path, true, why);
}

}  // namespace undo_journal
