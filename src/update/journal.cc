// The undo journal: design notes.
//
// A journal is the file "NAME.ar-journal" where the archive's chain of
// symbolic links ends. It holds, in this order: a 112-byte Header (magic
// "!<undo3>", append, rewrite or shift, the archive's device, inode, birth time
// and inode generation, old and new length, the region's start and length,
// the sizes of the proof), the old bytes of the region, the proof (below),
// and a Trailer (a checksum of everything before it and the mark
// "complete").
//
// The proof: what the archive holds wherever an interrupted update of this
// very journal leaves it, so that a journal is applied only to such bytes.
// - A rewrite's is the new region as runs in order: bytes of the old
//   archive (where they came from: the journal's copy of the region, or the
//   archive behind it, which the rewrite never writes over), or bytes that
//   exist nowhere else once the run ends (new members, headers, pad
//   bytes), known by one checksum per 512 bytes, or a piece of a MiB or
//   more by the checksums of its first and last 512 bytes alone. rewrite.cc's
//   describe_new_bytes gives them, at no cost but a few records: a d or m
//   is one or two runs of old bytes.
// - An append's is one checksum of the old archive's last bytes (up to
//   512), which it never changes.
//
// The signature: from its first change until the archive is whole again, a
// journaled update keeps the archive's signature struck ("!<busy>\n"), and
// writes it back as its last change; a recovery and every rollback put it
// back. No other program then takes a torn archive for a whole one, and an
// archive whose signature stands needs no journal: one beside it is either
// this archive's own, left by a kill just before the strike or just after
// the signature went back (the archive holds the old or the new bytes),
// and is removed; or it is stale.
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
// - A shift (rewrite.cc's shift_in_place, when kept members move at least
//   256 KiB and are 64 KiB or more, without AR_SYNC): the kept members move
//   inside the archive itself (shift_plan.h gives the order that never
//   reads a byte already written over), so that each byte is written once.
//   The journal, written and linked as a rewrite's, holds only the old
//   bytes that no step takes elsewhere first (a deleted or replaced
//   member's, the member that m takes elsewhere), its entries (where each
//   step and each piece of the last phase writes, where the saved bytes
//   stand), two checksums per entry (the destination's first 512 bytes
//   before and after) and one of the 512 old bytes on each side of the
//   region. Behind its trailer the update logs each step before it makes
//   it; an undo logs each step before it undoes it, and undoes the steps
//   from the last one logged back to the first, each from where its old
//   bytes stand now (a step made before it, or the journal), so that an
//   undo cut short goes on where it stopped. The steps after the last one
//   logged must hold their old bytes, those before it their new ones.
//   Whoever may write the archive may write this journal (its log).
// - Either, once whole under its name: the signature is struck.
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
// What a recovery (journal_recover, under the archive's exclusive lock,
// before the signature is read) assumes: that the run which left the
// journal was killed, and the kernel kept every write it had acknowledged
// (nothing is synced: a crash of the machine is not covered); that a file
// can be trusted as a journal when nobody could have written it who could
// not also have written the archive (journal_trust.h); and that the
// identity in its header and its proof tell this archive, as the update
// left it, from any other bytes at this name.
//
// Invariants, and the tests that show them:
// 1. No archive byte changes before the journal that undoes it is whole
//    under its name. (The fault sweep's recovery pass, which kills every
//    update at each write-like call; e2e Journal.NoJournalNoUpdateUnless-
//    TheDirectoryRefusesOne, Journal.AJournalThatFailsOnceStopsTheUpdate-
//    WhereverTheDeviceFailsAfter.)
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
// 8. A shift killed anywhere, before a step, inside one or once the
//    archive was cut, is put back (or, once cut, kept). (unit
//    JournalShiftTest.AShiftKilledAtAnyStepIsPutBack; the fault sweep's
//    d-shift, m-shift, m-shift-front, r-shift-down, r-shift-up and
//    d-shift-indexed shapes, killed and failing at each call.)
//
// The run's own journal, in one State value that enter() alone changes:
//   kNoName: no name can be made beside the archive, so no journal.
//   kNone --begin--> kWritingNameless --linked--> kWritingNamed
//   kNone --begin, made in place--> kWritingNamed
//   kWritingNamed --whole, signature struck--> kRewriteArmed or kAppendWhole
//   any of the last four --finished, dropped or let go--> kNone
#include "update/journal.h"

#include <err.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/format.h"
#include "archive/open_steps.h"
#include "archive/reader.h"
#include "archive/reports.h"
#include "archive/run_flags.h"
#include "options/run_options.h"
#include "support/alloc.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/nameless_file.h"
#include "support/process_start.h"
#include "support/read_ahead.h"
#include "support/signals.h"
#include "support/terminal_text.h"
#include "update/journal_trust.h"
#include "update/shift_plan.h"

namespace {

// A journal is its header, the old bytes of the region, the proof and the
// trailer: the checksum of everything before it and the completion mark.
// Numbers are in the host's byte order; a journal is read where it was
// written.
constexpr char kMagic[8] = {'!', '<', 'u', 'n', 'd', 'o', '3', '>'};
constexpr char kCompleteMark[8] = {'c', 'o', 'm', 'p', 'l', 'e', 't', 'e'};
constexpr char kJournalSuffix[] = ".ar-journal";
constexpr char kStruckSignature[ARCHIVE_MAGIC_LENGTH] = {'!', '<', 'b', 'u',
                                                         's', 'y', '>', '\n'};
constexpr uint64_t kAppend = 1;
constexpr uint64_t kRewrite = 2;
// A rewrite that moves the kept members inside the archive itself
// (shift_plan.h): the journal holds only the old bytes that no step takes
// elsewhere, and in place of the runs its entries (the saved bytes, the
// steps, the last phase's pieces) with two checksums each, of the first
// bytes its destination holds before and after. Behind the trailer, a log
// of 16-byte records: a step about to begin, or one about to be undone.
constexpr uint64_t kShift = 3;
// Beside the kind: made under AR_SYNC, by an update that forces its
// journal to the device before its first change and the archive before
// the journal goes. A power cut may then leave any mixture of the old and
// the new bytes with either signature; such a journal is applied to any
// mixture its proof allows, whatever the signature says.
constexpr uint64_t kSyncedFlag = 0x100;

struct Header {
  char magic[8];
  uint64_t kind;
  uint64_t device;
  uint64_t inode;
  uint64_t old_length;
  uint64_t new_length;  // 0 for an append, whose end is not known ahead
  uint64_t region_start;
  uint64_t region_length;
  // The archive's birth time where the file system keeps one (0 where it
  // does not) and its inode generation where the file system reports one
  // (has_generation 0 where not): a new file that gets the inode number of
  // a removed archive is told apart by either.
  int64_t birth_seconds;
  uint64_t birth_nanoseconds;
  int64_t generation;
  uint64_t has_generation;
  // The proof behind the region: run_count Runs, then sum_count checksums.
  uint64_t run_count;
  uint64_t sum_count;
};
static_assert(sizeof(Header) == 112);

// A run of a rewrite's new region: old archive bytes from `source` on, or
// bytes known by the checksums from index `source` on, one per kProofBlock
// bytes of the run (the last may be short), or, for a large piece of such
// bytes (a new member of a MiB or more, which would otherwise be read once
// more), by two: of its first and of its last kProofBlock bytes.
constexpr uint64_t kOldBytes = 1;
constexpr uint64_t kSummedBytes = 2;
constexpr uint64_t kSampledBytes = 3;
constexpr int64_t kSampledFrom = int64_t{1} << 20;
struct Run {
  uint64_t kind;
  uint64_t source;
  uint64_t length;
};
static_assert(sizeof(Run) == 24);

constexpr uint64_t kSavedEntry = 1;  // old bytes `from`, in the copy at `to`
constexpr uint64_t kMoveEntry = 2;   // a step: old bytes `from` to `to`
constexpr uint64_t kWriteEntry = 3;  // written in the last phase at `to`
struct ShiftEntry {
  uint64_t kind;
  uint64_t from;
  uint64_t to;
  uint64_t length;
};
static_assert(sizeof(ShiftEntry) == 32);

// A record of the log: the step (kUndoBit for an undo) and a check that a
// stray value does not pass.
constexpr uint64_t kUndoBit = uint64_t{1} << 63;
constexpr uint64_t kRecordKey = 0x7368696674206c6fu;
struct StepRecord {
  uint64_t step;
  uint64_t check;
};
static_assert(sizeof(StepRecord) == 16);

struct Trailer {
  uint64_t checksum;
  char mark[8];
};
static_assert(sizeof(Trailer) == 16);

constexpr int64_t kHeaderSize = sizeof(Header);
constexpr int64_t kTrailerSize = sizeof(Trailer);
constexpr size_t kCopyBufferSize = size_t{256} * 1024;
constexpr int64_t kProofBlock = 512;
constexpr uint64_t kMaxProofEntries = uint64_t{1} << 40;

uint64_t kind_of(const Header& header) { return header.kind & ~kSyncedFlag; }
bool made_synced(const Header& header) { return (header.kind & kSyncedFlag) != 0; }

int64_t proof_size(const Header& header) {
  size_t entry = kind_of(header) == kShift ? sizeof(ShiftEntry) : sizeof(Run);
  return static_cast<int64_t>(header.run_count * entry + header.sum_count * 8);
}

// The journal's length with its trailer, from its header.
int64_t whole_length(const Header& header) {
  return kHeaderSize + static_cast<int64_t>(header.region_length) + proof_size(header) +
         kTrailerSize;
}

// Where this run's journal is in its life (see the notes at the head of
// this file). It changes in enter() alone, after locate() has given a fresh
// record its first state.
enum class State : uint8_t {
  kNoName,           // no name can be given beside the archive: no journal
  kNone,             // named; nothing of this run's is there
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
  // Open in every state but kNoName and kNone, except that a whole append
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
void enter(State next) {
  State now = journal.state;
  bool allowed = false;
  switch (next) {
    case State::kNoName: break;  // a fresh record's state alone
    case State::kNone: allowed = now != State::kNoName; break;
    case State::kWritingNameless: allowed = now == State::kNone; break;
    case State::kWritingNamed:
      allowed = now == State::kNone || now == State::kWritingNameless;
      break;
    case State::kRewriteArmed:
    case State::kAppendWhole: allowed = now == State::kWritingNamed; break;
  }
  if (!allowed) abort();
  journal.state = next;
}

// Whether this run has a journal file, whole or not, named or not.
bool journal_held() {
  return journal.state != State::kNoName && journal.state != State::kNone;
}

bool journal_named() {
  return journal.state == State::kWritingNamed || journal.state == State::kRewriteArmed ||
         journal.state == State::kAppendWhole;
}
char* copy_buffer = nullptr;

char* buffer() {
  if (copy_buffer == nullptr) copy_buffer = static_cast<char*>(xalloc(kCopyBufferSize));
  return copy_buffer;
}

// A 64-bit checksum over four lanes of 8-byte words, fast enough to run over
// every byte of a large region as it is copied.
struct Checksum {
  uint64_t lanes[4] = {0x9e3779b97f4a7c15u, 0xc2b2ae3d27d4eb4fu, 0x165667b19e3779f9u,
                       0x27d4eb2f165667c5u};
  uint64_t length = 0;
  unsigned char pending[32];
  size_t pending_length = 0;
};

constexpr uint64_t kPrime1 = 0x9e3779b185ebca87u;
constexpr uint64_t kPrime2 = 0xc2b2ae3d27d4eb4fu;

uint64_t rotate_left(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

uint64_t mix_word(uint64_t lane, const unsigned char* at) {
  uint64_t word;
  memcpy(&word, at, 8);
  return rotate_left(lane + word * kPrime2, 31) * kPrime1;
}

void mix_block(uint64_t* lanes, const unsigned char* block) {
  for (size_t lane = 0; lane < 4; lane++)
    lanes[lane] = mix_word(lanes[lane], block + 8 * lane);
}

void checksum_add(Checksum* sum, const void* data, size_t count) {
  if (count == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  sum->length += count;
  if (sum->pending_length > 0) {
    size_t taken = std::min(count, sizeof sum->pending - sum->pending_length);
    memcpy(sum->pending + sum->pending_length, bytes, taken);
    sum->pending_length += taken;
    bytes += taken;
    count -= taken;
    if (sum->pending_length < sizeof sum->pending) return;
    mix_block(sum->lanes, sum->pending);
    sum->pending_length = 0;
  }
  // The lanes in four locals, so that they stay in registers: the bytes may
  // alias the record, and an array is kept in memory through every step.
  uint64_t a = sum->lanes[0], b = sum->lanes[1], c = sum->lanes[2], d = sum->lanes[3];
  for (; count >= 32; bytes += 32, count -= 32) {
    a = mix_word(a, bytes);
    b = mix_word(b, bytes + 8);
    c = mix_word(c, bytes + 16);
    d = mix_word(d, bytes + 24);
  }
  sum->lanes[0] = a;
  sum->lanes[1] = b;
  sum->lanes[2] = c;
  sum->lanes[3] = d;
  memcpy(sum->pending, bytes, count);
  sum->pending_length = count;
}

uint64_t checksum_value(Checksum sum) {
  memset(sum.pending + sum.pending_length, 0, sizeof sum.pending - sum.pending_length);
  mix_block(sum.lanes, sum.pending);
  uint64_t value = sum.length * kPrime1;
  for (uint64_t lane : sum.lanes) value = rotate_left(value ^ lane, 27) * kPrime2;
  return value ^ (value >> 29);
}

// ------------------------------------------------------------- finding

void birth_time_of(int fd, int64_t* seconds, uint64_t* nanoseconds) {
  struct statx status;
  *seconds = 0;
  *nanoseconds = 0;
  if (!journal_identity_unreported &&
      statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) == 0 &&
      (status.stx_mask & STATX_BTIME)) {
    *seconds = status.stx_btime.tv_sec;
    *nanoseconds = status.stx_btime.tv_nsec;
  }
}

// The kernel stores an int through the pointer on some file systems and a
// long on others; a value read into a zeroed long compares alike either way.
void generation_of(int fd, int64_t* generation, uint64_t* has_generation) {
  long value = 0;
  bool known = !journal_identity_unreported && ioctl(fd, FS_IOC_GETVERSION, &value) == 0;
  *generation = known ? value : 0;
  *has_generation = known ? 1 : 0;
}

// Device, inode, birth time and generation: this very file, not one made
// anew since under the same number. (Its bytes may still have been
// replaced in place: the proof tells.)
bool names_this_archive(int archive_fd, const struct stat& archive_status,
                        const Header& header) {
  int64_t seconds;
  uint64_t nanoseconds;
  int64_t generation;
  uint64_t has_generation;
  birth_time_of(archive_fd, &seconds, &nanoseconds);
  generation_of(archive_fd, &generation, &has_generation);
  return header.device == static_cast<uint64_t>(archive_status.st_dev) &&
         header.inode == static_cast<uint64_t>(archive_status.st_ino) &&
         header.birth_seconds == seconds && header.birth_nanoseconds == nanoseconds &&
         header.generation == generation && header.has_generation == has_generation;
}

// The journal's name beside the end of archive_path's chain of links; false
// when there is none or it would be too long.
bool name_journal(char (&path)[PATH_MAX]) {
  char target[PATH_MAX];
  return archive_link_target(target) &&
         snprintf(path, sizeof path, "%s%s", target, kJournalSuffix) <
             static_cast<int>(sizeof path);
}

// A fresh record's first state: kNone where the journal has a name.
void locate() {
  journal = Journal{};
  journal.state = name_journal(journal.path) ? State::kNone : State::kNoName;
}

// What lies at the journal's name, for this archive.
// kNotAJournal: anything that is not a journal's file or bytes.
// kDistrusted: a journal's bytes that someone could have written who could
//   not write the archive (Examined::distrust says why).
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
enum class Found {
  kNone,
  kNotAJournal,
  kDistrusted,
  kUnreadable,
  kIncomplete,
  kDamaged,
  kStale,
  kLeftOver,
  kToApply
};

struct Examined {
  Found found = Found::kNone;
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
  if (kind_of(header) != kAppend && kind_of(header) != kRewrite &&
      kind_of(header) != kShift)
    return false;
  if (start < ARCHIVE_MAGIC_LENGTH || start > old_length ||
      header.region_length > header.old_length - header.region_start)
    return false;
  if (header.run_count > kMaxProofEntries || header.sum_count > kMaxProofEntries)
    return false;
  if (kind_of(header) == kAppend)
    return start == old_length && header.region_length == 0 && header.run_count == 0 &&
           header.sum_count <= 1;
  return static_cast<int64_t>(header.new_length) > start;
}

// During the copy back and during a recovery, the archive is between its
// old and its new length; an append only grows it.
bool length_agrees(const Header& header, int64_t archive_length) {
  auto old_length = static_cast<int64_t>(header.old_length);
  if (kind_of(header) == kAppend) return archive_length >= old_length;
  auto new_length = static_cast<int64_t>(header.new_length);
  return archive_length >= std::min(old_length, new_length) &&
         archive_length <= std::max(old_length, new_length);
}

bool checksum_matches(int fd, const Header& header, uint64_t expected) {
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  int64_t offset = kHeaderSize;
  int64_t left = whole_length(header) - kTrailerSize - kHeaderSize;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(left, kCopyBufferSize));
    if (!read_all_at(fd, buffer(), chunk, offset)) return false;
    checksum_add(&sum, buffer(), chunk);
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
Found trailer_state(int fd, const struct stat& status, const Header& header) {
  if (!header_consistent(header)) return Found::kDamaged;
  int64_t whole = whole_length(header);
  if (status.st_size < whole) return Found::kIncomplete;
  Trailer trailer;
  bool log_fits = kind_of(header) == kShift
                      ? (status.st_size - whole) % int64_t{sizeof(StepRecord)} == 0
                      : status.st_size == whole;
  if (!log_fits || !read_all_at(fd, &trailer, sizeof trailer, whole - kTrailerSize))
    return Found::kDamaged;
  if (memcmp(trailer.mark, kCompleteMark, sizeof kCompleteMark) == 0)
    return checksum_matches(fd, header, trailer.checksum) ? Found::kToApply
                                                          : Found::kDamaged;
  static constexpr Trailer kStruck{};
  return memcmp(&trailer, &kStruck, sizeof trailer) == 0 ? Found::kIncomplete
                                                         : Found::kDamaged;
}

uint64_t block_checksum(const void* data, size_t count) {
  Checksum sum;
  checksum_add(&sum, data, count);
  return checksum_value(sum);
}

// Where the journal holds the old byte of the archive at archive_offset.
int64_t journal_offset_in(const Header& header, int64_t archive_offset) {
  return kHeaderSize + archive_offset - static_cast<int64_t>(header.region_start);
}

// Whether archive and journal hold the same bytes from `from` to `to`, the
// journal's copy of the old region standing for the archive's old bytes.
bool holds_old_bytes(int archive_fd, int fd, const Header& header, int64_t from,
                     int64_t to) {
  constexpr size_t half = kCopyBufferSize / 2;
  for (int64_t offset = from; offset < to;) {
    auto chunk = static_cast<size_t>(std::min<int64_t>(to - offset, int64_t{half}));
    if (!read_all_at(archive_fd, buffer(), chunk, offset) ||
        !read_all_at(fd, buffer() + half, chunk,
                     kHeaderSize + offset - static_cast<int64_t>(header.region_start)) ||
        memcmp(buffer(), buffer() + half, chunk) != 0)
      return false;
    offset += static_cast<int64_t>(chunk);
  }
  return true;
}

// The old bytes on either side of the region, which the rewrite never
// writes over (those behind it until a shrink's last step cuts them off):
// one checksum each of up to kProofBlock bytes next to the region, where
// there are any.
struct Edges {
  int64_t before_start, before_end, after_start, after_end;
};

Edges edges_of(const Header& header) {
  auto start = static_cast<int64_t>(header.region_start);
  auto end = static_cast<int64_t>(header.region_start + header.region_length);
  auto old_length = static_cast<int64_t>(header.old_length);
  return Edges{std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, start - kProofBlock), start, end,
               std::min(old_length, end + kProofBlock)};
}

// The proof of a journal, read into memory that is kept for the next one.
struct Proof {
  Run* runs = nullptr;
  uint64_t* sums = nullptr;
  uint64_t run_room = 0;
  uint64_t sum_room = 0;
  uint64_t run_count = 0;
  uint64_t sum_count = 0;
};

Proof proof;  // this run's own while a rewrite is begun, else the last one read

void proof_reserve(uint64_t runs, uint64_t sums) {
  if (runs > proof.run_room) {
    proof.run_room = std::max(runs, proof.run_room * 2);
    proof.runs = static_cast<Run*>(
        xrealloc(proof.runs, static_cast<size_t>(proof.run_room) * sizeof(Run)));
  }
  if (sums > proof.sum_room) {
    proof.sum_room = std::max(sums, proof.sum_room * 2);
    proof.sums = static_cast<uint64_t*>(
        xrealloc(proof.sums, static_cast<size_t>(proof.sum_room) * 8));
  }
}

bool read_proof(int fd, const Header& header) {
  proof_reserve(header.run_count, header.sum_count);
  proof.run_count = header.run_count;
  proof.sum_count = header.sum_count;
  int64_t at = kHeaderSize + static_cast<int64_t>(header.region_length);
  auto run_bytes = static_cast<size_t>(header.run_count * sizeof(Run));
  auto sum_bytes = static_cast<size_t>(header.sum_count) * 8;
  return (run_bytes == 0 || read_all_at(fd, proof.runs, run_bytes, at)) &&
         (sum_bytes == 0 ||
          read_all_at(fd, proof.sums, sum_bytes, at + static_cast<int64_t>(run_bytes)));
}

// Where the archive stops holding a rewrite's new bytes.
struct NewBytesHeld {
  int64_t until;       // the first offset that may not hold them
  int64_t old_from;    // from here on it must hold the old bytes again
  int64_t region_end;  // of the new region
  bool readable = true;
};

// The index of the first of count bytes where the archive's differ from
// those expected; count when none does.
size_t first_difference(const char* archive_bytes, const char* expected, size_t count) {
  size_t index = 0;
  while (index < count && archive_bytes[index] == expected[index]) index++;
  return index;
}

// An old-bytes run from `destination`: how many of its bytes the archive
// holds before the first that differs. Its source is the journal's copy
// where the region holds it, else the archive's own bytes behind the region,
// which the rewrite never overwrites and which only a shrink's last step
// cuts off (bytes no longer there count as held: only a rewrite that was
// done has cut them).
bool old_run_held(int archive_fd, int fd, const Header& header, const Run& run,
                  int64_t destination, int64_t archive_length, int64_t* held) {
  constexpr size_t half = kCopyBufferSize / 2;
  auto region_end = static_cast<int64_t>(header.region_start + header.region_length);
  auto length = static_cast<int64_t>(run.length);
  *held = 0;
  while (*held < length) {
    int64_t source = static_cast<int64_t>(run.source) + *held;
    int64_t at = destination + *held;
    if (at >= archive_length) return true;
    int64_t limit = std::min({length - *held, int64_t{half}, archive_length - at});
    if (source < region_end) limit = std::min(limit, region_end - source);
    auto chunk = static_cast<size_t>(limit);
    if (!read_all_at(archive_fd, buffer(), chunk, at)) return false;
    bool from_journal = source < region_end;
    if (!from_journal && source >= archive_length) {
      *held += limit;  // cut off by a shrink's last step
      continue;
    }
    size_t available =
        from_journal ? chunk
                     : std::min(chunk, static_cast<size_t>(archive_length - source));
    int source_fd = from_journal ? fd : archive_fd;
    int64_t source_at =
        from_journal ? kHeaderSize + source - static_cast<int64_t>(header.region_start)
                     : source;
    if (!read_all_at(source_fd, buffer() + half, available, source_at)) return false;
    size_t same = first_difference(buffer(), buffer() + half, available);
    *held += static_cast<int64_t>(same);
    if (same < available) return true;
    if (available < chunk) *held += static_cast<int64_t>(chunk - available);
  }
  return true;
}

// A summed run from `destination`: how many of its whole blocks the
// archive holds before the first whose checksum differs.
bool summed_run_held(int archive_fd, const Run& run, int64_t destination,
                     int64_t archive_length, int64_t* held) {
  auto length = static_cast<int64_t>(run.length);
  *held = 0;
  for (uint64_t block = run.source; *held < length; block++) {
    int64_t count = std::min(kProofBlock, length - *held);
    int64_t at = destination + *held;
    if (at + count > archive_length || block >= proof.sum_count) return true;
    if (!read_all_at(archive_fd, buffer(), static_cast<size_t>(count), at)) return false;
    if (block_checksum(buffer(), static_cast<size_t>(count)) != proof.sums[block])
      return true;
    *held += count;
  }
  return true;
}

// A sampled run from `destination`: all of it where both ends hold, none
// where its first block does not; otherwise the copy back stopped somewhere
// inside (*inside), which only its end bounds.
bool sampled_run_held(int archive_fd, const Run& run, int64_t destination,
                      int64_t archive_length, int64_t* held, bool* inside) {
  auto length = static_cast<int64_t>(run.length);
  *held = 0;
  *inside = false;
  int64_t ends[2] = {destination, destination + length - kProofBlock};
  for (int end = 0; end < 2; end++) {
    // Bytes not there (a growing rewrite stopped before them) are not held.
    if (run.source + static_cast<uint64_t>(end) >= proof.sum_count ||
        ends[end] + kProofBlock > archive_length) {
      *inside = end == 1;
      return true;
    }
    if (!read_all_at(archive_fd, buffer(), kProofBlock, ends[end])) return false;
    if (block_checksum(buffer(), kProofBlock) != proof.sums[run.source + end]) {
      *inside = end == 1;
      return true;
    }
  }
  *held = length;
  return true;
}

// How far, from the region's start, the archive holds the new bytes that
// the proof describes.
NewBytesHeld new_bytes_held(int archive_fd, int fd, const Header& header,
                            int64_t archive_length) {
  NewBytesHeld result;
  int64_t destination = static_cast<int64_t>(header.region_start);
  result.until = -1;
  for (uint64_t index = 0; index < proof.run_count; index++) {
    const Run& run = proof.runs[index];
    int64_t held = 0;
    bool inside = false;
    bool read =
        run.kind == kOldBytes ? old_run_held(archive_fd, fd, header, run, destination,
                                             archive_length, &held)
        : run.kind == kSampledBytes
            ? sampled_run_held(archive_fd, run, destination, archive_length, &held,
                               &inside)
            : summed_run_held(archive_fd, run, destination, archive_length, &held);
    if (!read) result.readable = false;
    if (result.until < 0 && held < static_cast<int64_t>(run.length)) {
      int64_t run_end = destination + static_cast<int64_t>(run.length);
      result.until = destination + held;
      // A block that differs may hold new bytes up to where the copy back
      // stopped in it, and a sampled run anything up to its end: the old
      // ones must hold behind that.
      result.old_from = inside ? run_end
                        : run.kind == kOldBytes
                            ? result.until
                            : std::min(run_end, result.until + kProofBlock);
    }
    destination += static_cast<int64_t>(run.length);
  }
  result.region_end = destination;
  if (result.until < 0) result.until = result.old_from = destination;
  return result;
}

bool edge_holds(int archive_fd, int64_t from, int64_t to, uint64_t* next_sum) {
  if (to <= from) return true;
  if (*next_sum >= proof.sum_count) return false;
  auto count = static_cast<size_t>(to - from);
  return read_all_at(archive_fd, buffer(), count, from) &&
         block_checksum(buffer(), count) == proof.sums[(*next_sum)++];
}

// The old bytes next to the region; those behind it count only where the
// archive was not cut yet.
bool edges_hold(int archive_fd, const Header& header, int64_t archive_length) {
  Edges edges = edges_of(header);
  uint64_t next_sum = 0;
  if (!edge_holds(archive_fd, edges.before_start, edges.before_end, &next_sum))
    return false;
  if (archive_length < static_cast<int64_t>(header.old_length)) return true;
  return edge_holds(archive_fd, edges.after_start, edges.after_end, &next_sum);
}

// Whether the archive holds what this rewrite can leave: the new bytes up
// to some point and the old ones behind it, at a length its steps give.
// *done: the new bytes at the new length.
bool holds_rewrite_state(int archive_fd, int fd, const Header& header,
                         int64_t archive_length, bool* done, bool* old) {
  *done = *old = false;
  if (!length_agrees(header, archive_length) || !read_proof(fd, header) ||
      !edges_hold(archive_fd, header, archive_length))
    return false;
  auto region_end = static_cast<int64_t>(header.region_start + header.region_length);
  int64_t old_end = std::min(region_end, archive_length);
  *old = archive_length == static_cast<int64_t>(header.old_length) &&
         holds_old_bytes(archive_fd, fd, header,
                         static_cast<int64_t>(header.region_start), old_end);
  NewBytesHeld held = new_bytes_held(archive_fd, fd, header, archive_length);
  if (!held.readable) return false;
  *done = held.until >= held.region_end &&
          archive_length == static_cast<int64_t>(header.new_length);
  return *old || *done || holds_old_bytes(archive_fd, fd, header, held.old_from, old_end);
}

// For a journal made under AR_SYNC: whether every byte of the region that
// the proof can tell holds its old or its new value, in any mixture, as a
// power cut leaves the writes since the last sync. Old bytes come from the
// journal's copy; a run's new bytes from it or from the archive behind the
// region, unless a kept cut took them; bytes that exist nowhere else cannot
// be told and pass.
bool holds_mixed_bytes(int archive_fd, int fd, const Header& header,
                       int64_t archive_length) {
  constexpr size_t third = kCopyBufferSize / 3;
  auto region_end = static_cast<int64_t>(header.region_start + header.region_length);
  int64_t destination = static_cast<int64_t>(header.region_start);
  char* at = buffer();
  char* fresh = buffer() + third;
  char* old = buffer() + 2 * third;
  for (uint64_t index = 0; index < proof.run_count; index++) {
    const Run& run = proof.runs[index];
    auto length = static_cast<int64_t>(run.length);
    for (int64_t done = 0; run.kind == kOldBytes && done < length;) {
      int64_t to = destination + done, source = static_cast<int64_t>(run.source) + done;
      if (to >= std::min(archive_length, region_end)) break;
      int64_t count =
          std::min({length - done, int64_t{third}, region_end - to, archive_length - to});
      if (source < region_end) count = std::min(count, region_end - source);
      auto bytes = static_cast<size_t>(count);
      bool source_gone = source >= region_end && source + count > archive_length;
      if (!read_all_at(archive_fd, at, bytes, to) ||
          !read_all_at(fd, old, bytes, journal_offset_in(header, to)) ||
          (!source_gone &&
           !read_all_at(
               source < region_end ? fd : archive_fd, fresh, bytes,
               source < region_end ? journal_offset_in(header, source) : source)))
        return false;
      for (size_t byte = 0; byte < bytes; byte++)
        if (at[byte] != old[byte] && !source_gone && at[byte] != fresh[byte])
          return false;
      done += count;
    }
    destination += length;
  }
  return true;
}

// An append's proof: the old archive's last bytes, unchanged.
bool holds_append_state(int archive_fd, int fd, const Header& header,
                        int64_t archive_length) {
  if (!length_agrees(header, archive_length)) return false;
  if (header.sum_count == 0) return true;
  auto end = static_cast<int64_t>(header.old_length);
  int64_t start = std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, end - kProofBlock);
  uint64_t expected;
  return read_all_at(fd, &expected, sizeof expected, kHeaderSize) &&
         read_all_at(archive_fd, buffer(), static_cast<size_t>(end - start), start) &&
         block_checksum(buffer(), static_cast<size_t>(end - start)) == expected;
}

// ------------------------------------------------------------- a shift's

// A shift's journal as read for a recovery or a rollback: its entries, the
// checksums of their destinations, where each old byte of the region now
// is, and the last record of its log.
struct OldBytesAt {
  int64_t from;
  int64_t length;
  int64_t at;  // in the archive, or in the journal's copy
  bool in_journal;
};

struct ShiftJournal {
  std::vector<ShiftEntry> entries;
  std::vector<uint64_t> sums;
  std::vector<size_t> moves;   // entries, in the order of the steps
  std::vector<size_t> writes;  // entries of the last phase
  std::vector<OldBytesAt> old_bytes;
  int64_t region_end = 0;
  int64_t log_end = 0;  // where the next record goes
  int64_t step = -1;    // of the last record; -1 without one
  bool undoing = false;
};

ShiftJournal shift;

// The step numbers beside the moves: the last phase, then the cut.
int64_t last_phase_step() { return static_cast<int64_t>(shift.moves.size()); }
int64_t cut_step() { return last_phase_step() + 1; }

uint64_t record_check(uint64_t step) { return step ^ kRecordKey; }

bool read_last_record(int fd, const Header& header, int64_t file_length) {
  shift.log_end = file_length;
  shift.step = -1;
  shift.undoing = false;
  if (file_length == whole_length(header)) return true;
  StepRecord record;
  if (!read_all_at(fd, &record, sizeof record, file_length - int64_t{sizeof record}) ||
      record.check != record_check(record.step))
    return false;
  shift.undoing = (record.step & kUndoBit) != 0;
  shift.step = static_cast<int64_t>(record.step & ~kUndoBit);
  return shift.step <= cut_step();
}

// Where each old byte that a step or the last phase writes over stands now:
// at a move's destination, or in the journal's copy.
bool map_old_bytes(const Header& header) {
  shift.old_bytes.clear();
  for (const ShiftEntry& entry : shift.entries) {
    if (entry.kind == kWriteEntry) continue;
    bool saved = entry.kind == kSavedEntry;
    if (saved && entry.to + entry.length > header.region_length) return false;
    shift.old_bytes.push_back(OldBytesAt{static_cast<int64_t>(entry.from),
                                         static_cast<int64_t>(entry.length),
                                         static_cast<int64_t>(entry.to), saved});
  }
  std::sort(shift.old_bytes.begin(), shift.old_bytes.end(),
            [](const OldBytesAt& a, const OldBytesAt& b) { return a.from < b.from; });
  for (size_t index = 1; index < shift.old_bytes.size(); index++)
    if (shift.old_bytes[index - 1].from + shift.old_bytes[index - 1].length >
        shift.old_bytes[index].from)
      return false;
  return true;
}

// Reads a shift's entries, checksums and log. False for a journal whose
// numbers do not hold (its checksum matched: a fault of the writer).
bool read_shift(int fd, const Header& header, int64_t file_length) {
  shift.entries.resize(static_cast<size_t>(header.run_count));
  shift.sums.resize(static_cast<size_t>(header.sum_count));
  int64_t at = kHeaderSize + static_cast<int64_t>(header.region_length);
  size_t entry_bytes = shift.entries.size() * sizeof(ShiftEntry);
  if ((entry_bytes > 0 && !read_all_at(fd, shift.entries.data(), entry_bytes, at)) ||
      !read_all_at(fd, shift.sums.data(), shift.sums.size() * 8,
                   at + static_cast<int64_t>(entry_bytes)))
    return false;
  shift.moves.clear();
  shift.writes.clear();
  shift.region_end = static_cast<int64_t>(header.region_start);
  for (size_t index = 0; index < shift.entries.size(); index++) {
    const ShiftEntry& entry = shift.entries[index];
    if (entry.kind == kSavedEntry) continue;
    if (entry.kind != kMoveEntry && entry.kind != kWriteEntry) return false;
    (entry.kind == kMoveEntry ? shift.moves : shift.writes).push_back(index);
    shift.region_end =
        std::max(shift.region_end, static_cast<int64_t>(entry.to + entry.length));
  }
  // Two edges, then two checksums per step and per piece of the last phase.
  if (shift.sums.size() != 2 + 2 * (shift.moves.size() + shift.writes.size()))
    return false;
  return map_old_bytes(header) && read_last_record(fd, header, file_length);
}

// The checksum of the first bytes (up to kProofBlock) that an entry's
// destination holds, before (old) or after; in the order the entries stand.
uint64_t sample_sum(size_t destination_index, bool old) {
  return shift.sums[2 + 2 * destination_index + (old ? 1 : 0)];
}

// Whether the archive holds an entry's destination's first bytes as they
// were (old) or as the shift leaves them. Where the old archive did not
// reach, there is nothing to tell.
bool sample_holds(int archive_fd, const Header& header, int64_t archive_length,
                  const ShiftEntry& entry, size_t destination_index, bool old) {
  auto to = static_cast<int64_t>(entry.to);
  int64_t count = std::min<int64_t>(static_cast<int64_t>(entry.length), kProofBlock);
  if (old) {
    auto old_length = static_cast<int64_t>(header.old_length);
    if (to >= old_length) return true;
    count = std::min(count, old_length - to);
  }
  if (to + count > archive_length) return false;
  return read_all_at(archive_fd, buffer(), static_cast<size_t>(count), to) &&
         block_checksum(buffer(), static_cast<size_t>(count)) ==
             sample_sum(destination_index, old);
}

// Steps before the last record's hold the new bytes, steps behind it the
// old ones (never made, or undone); its own may have been cut anywhere.
bool step_holds(int archive_fd, const Header& header, int64_t archive_length,
                int64_t step, size_t entry_index, size_t destination_index) {
  const ShiftEntry& entry = shift.entries[entry_index];
  auto holds = [&](bool old) {
    return sample_holds(archive_fd, header, archive_length, entry, destination_index,
                        old);
  };
  if (step < shift.step) return holds(false);
  return step == shift.step || holds(true);
}

bool shift_edge_holds(int archive_fd, int64_t from, int64_t to, uint64_t sum) {
  if (to <= from) return true;
  auto count = static_cast<size_t>(to - from);
  return read_all_at(archive_fd, buffer(), count, from) &&
         block_checksum(buffer(), count) == sum;
}

// Whether the archive holds what this shift can leave, as its log tells;
// *done: it was cut to its new length, its last step.
bool holds_shift_state(int archive_fd, int fd, const Header& header,
                       int64_t archive_length, int64_t file_length, bool* done) {
  *done = false;
  if (!length_agrees(header, archive_length) || !read_shift(fd, header, file_length))
    return false;
  auto start = static_cast<int64_t>(header.region_start);
  auto old_length = static_cast<int64_t>(header.old_length);
  if (!shift_edge_holds(archive_fd,
                        std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, start - kProofBlock),
                        start, shift.sums[0]) ||
      (archive_length >= old_length &&
       !shift_edge_holds(archive_fd, shift.region_end,
                         std::min(old_length, shift.region_end + kProofBlock),
                         shift.sums[1])))
    return false;
  size_t destination = 0;
  for (size_t index = 0; index < shift.moves.size(); index++)
    if (!step_holds(archive_fd, header, archive_length, static_cast<int64_t>(index),
                    shift.moves[index], destination++))
      return false;
  for (size_t entry : shift.writes)
    if (!step_holds(archive_fd, header, archive_length, last_phase_step(), entry,
                    destination++))
      return false;
  *done = !shift.undoing && shift.step == cut_step() &&
          archive_length == static_cast<int64_t>(header.new_length) &&
          header.new_length < header.old_length;
  return true;
}

// The archive's first bytes: whole, struck by an update, or neither.
enum class Signature { kWhole, kStruck, kOther };

Signature signature_of(int archive_fd) {
  char bytes[ARCHIVE_MAGIC_LENGTH];
  if (!read_all_at(archive_fd, bytes, sizeof bytes, 0)) return Signature::kOther;
  if (memcmp(bytes, ARCHIVE_MAGIC, sizeof bytes) == 0) return Signature::kWhole;
  return memcmp(bytes, kStruckSignature, sizeof bytes) == 0 ? Signature::kStruck
                                                            : Signature::kOther;
}

// A whole, trusted journal of the archive's name, against the archive.
Found judge_against_archive(int archive_fd, const struct stat& archive_status,
                            Examined* seen) {
  Signature signature = signature_of(archive_fd);
  if (!names_this_archive(archive_fd, archive_status, seen->header)) return Found::kStale;
  bool done = false, old = false;
  bool append = kind_of(seen->header) == kAppend;
  bool synced = made_synced(seen->header);
  int64_t length = archive_status.st_size;
  bool shifted = kind_of(seen->header) == kShift;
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
  if (!holds) return Found::kStale;
  if (append && length == static_cast<int64_t>(seen->header.old_length))
    old = true;  // nothing was appended
  if (signature == Signature::kWhole) {
    if (old || done) return Found::kLeftOver;
    // After a kill, a whole signature means the update was done: an
    // append's bytes behind the old end are not known, and a whole archive
    // that begins with the old one is the new one. After a power cut it
    // may stand over any mixture.
    if (synced) return Found::kToApply;
    return append ? Found::kLeftOver : Found::kStale;
  }
  if (signature != Signature::kStruck) return Found::kStale;
  seen->shrink_done = done && seen->header.new_length < seen->header.old_length;
  return Found::kToApply;
}

// What lies under the journal's name, judged on the file opened, never on
// the name.
Examined examine(int archive_fd, const struct stat& archive_status) {
  Examined seen;
  seen.fd = open(journal.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (seen.fd == -1) {
    int saved_errno = errno;
    seen.seen = lstat(journal.path, &seen.status) == 0;
    errno = saved_errno;
    switch (saved_errno) {
      case ENOENT:
      case ENAMETOOLONG:
      case ENOTDIR: seen.found = Found::kNone; return seen;
      case EACCES:
      case EPERM:
        // Whether its bytes are a journal cannot be told: a regular file
        // that would be trusted is taken for one.
        if (seen.seen && S_ISREG(seen.status.st_mode)) {
          seen.distrust = journal_distrust(seen.status, archive_status);
          seen.found = seen.distrust == JournalDistrust::kTrusted ? Found::kUnreadable
                                                                  : Found::kDistrusted;
        } else {
          seen.found = Found::kNotAJournal;
        }
        return seen;
      case ELOOP:  // a symbolic link
      case ENXIO:  // a socket
      case ENODEV:
      case EOPNOTSUPP: seen.found = Found::kNotAJournal; return seen;
      default:
        // Out of descriptors or memory, a failing device: whether a journal
        // is there cannot be told, and the archive may be torn.
        errno = saved_errno;
        fail_with_path(journal.path);
    }
  }
  seen.found = Found::kNotAJournal;
  if (fstat(seen.fd, &seen.status) == 0) {
    seen.seen = true;
    Bytes bytes = S_ISREG(seen.status.st_mode)
                      ? journal_bytes(seen.fd, seen.status, &seen.header)
                      : Bytes::kOther;
    if (bytes != Bytes::kOther) {
      seen.distrust = journal_distrust(seen.status, archive_status);
      if (seen.distrust != JournalDistrust::kTrusted)
        seen.found = Found::kDistrusted;
      else if (bytes == Bytes::kCutShort)
        seen.found = Found::kIncomplete;
      else
        seen.found = trailer_state(seen.fd, seen.status, seen.header);
    }
  }
  if (seen.found == Found::kToApply) {
    seen.found = judge_against_archive(archive_fd, archive_status, &seen);
  } else if (seen.found == Found::kDamaged || seen.found == Found::kIncomplete) {
    // No run leaves a struck archive beside a journal that is not whole:
    // its bytes were changed since, and the archive may be torn. Beside a
    // whole archive, a damaged journal is of no use.
    Signature signature = signature_of(archive_fd);
    if (seen.found == Found::kDamaged && signature == Signature::kWhole)
      seen.found = Found::kStale;
    if (seen.found == Found::kIncomplete && signature == Signature::kStruck)
      seen.found = Found::kDamaged;
  }
  if (seen.found == Found::kNotAJournal || seen.found == Found::kDistrusted) {
    close(seen.fd);
    seen.fd = -1;
  }
  return seen;
}

// The strike is the update's first change and is not tried again; putting
// the signature back is a cleanup.
bool write_signature(int archive_fd, const char* signature) {
  int tries = signature == kStruckSignature ? kOnlyWhenInterrupted : kTries;
  return call_retrying(tries, [&] {
    return write_all_at(archive_fd, signature, ARCHIVE_MAGIC_LENGTH, 0);
  });
}

// Writes the old archive back: the region's bytes at their place, then the
// old length, then the signature.
bool put_back(int archive_fd, int fd, const Header& header) {
  auto length = static_cast<int64_t>(header.region_length);
  if (length > 0 && !copy_positioned(fd, kHeaderSize, archive_fd,
                                     static_cast<int64_t>(header.region_start), length)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return call_retrying(kTries,
                       [&] {
                         return ftruncate(archive_fd,
                                          static_cast<off_t>(header.old_length)) == 0;
                       }) &&
         write_signature(archive_fd, ARCHIVE_MAGIC);
}

// Appends a record to the log of the shift open on fd.
bool log_step(int fd, uint64_t step) {
  StepRecord record{step, record_check(step)};
  if (!write_all_at(fd, &record, sizeof record, shift.log_end)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  shift.log_end += int64_t{sizeof record};
  return true;
}

// Writes the old bytes of the archive from `to` on back (as far as the old
// archive went), each from where the shift left it.
bool restore_old_bytes(int archive_fd, int fd, const Header& header, int64_t to,
                       int64_t length) {
  int64_t end = std::min(to + length, static_cast<int64_t>(header.old_length));
  while (to < end) {
    auto found = std::upper_bound(
        shift.old_bytes.begin(), shift.old_bytes.end(), to,
        [](int64_t value, const OldBytesAt& old) { return value < old.from; });
    if (found == shift.old_bytes.begin() ||
        to >= (found - 1)->from + (found - 1)->length) {
      errno = EINVAL;  // a byte written over that nothing holds: not of this program
      return false;
    }
    const OldBytesAt& old = *(found - 1);
    int64_t count = std::min(end, old.from + old.length) - to;
    int64_t source = old.at + (to - old.from) + (old.in_journal ? kHeaderSize : 0);
    if (!copy_positioned(old.in_journal ? fd : archive_fd, source, archive_fd, to,
                         count)) {
      if (errno == 0) errno = EIO;
      return false;
    }
    to += count;
  }
  return true;
}

bool undo_step(int archive_fd, int fd, const Header& header, int64_t step) {
  auto old_length = static_cast<int64_t>(header.old_length);
  auto new_length = static_cast<int64_t>(header.new_length);
  if (step == cut_step())
    return new_length >= old_length ||
           restore_old_bytes(archive_fd, fd, header, new_length, old_length - new_length);
  if (step == last_phase_step()) {
    for (size_t entry : shift.writes) {
      const ShiftEntry& write = shift.entries[entry];
      if (!restore_old_bytes(archive_fd, fd, header, static_cast<int64_t>(write.to),
                             static_cast<int64_t>(write.length)))
        return false;
    }
    return true;
  }
  const ShiftEntry& move = shift.entries[shift.moves[static_cast<size_t>(step)]];
  return restore_old_bytes(archive_fd, fd, header, static_cast<int64_t>(move.to),
                           static_cast<int64_t>(move.length));
}

// Undoes a shift from its last record on, each step logged before it is
// undone, so that an undo cut short goes on where it stopped; then the old
// length and the signature.
bool put_back_shift(int archive_fd, int fd, const Header& header) {
  for (int64_t step = shift.step; step >= 0; step--)
    if (!log_step(fd, static_cast<uint64_t>(step) | kUndoBit) ||
        !undo_step(archive_fd, fd, header, step))
      return false;
  return call_retrying(kTries,
                       [&] {
                         return ftruncate(archive_fd,
                                          static_cast<off_t>(header.old_length)) == 0;
                       }) &&
         write_signature(archive_fd, ARCHIVE_MAGIC);
}

// The old bytes could not be written back (errno says why): the journal
// stays for the next command. report is warnx, or fatal_with_text.
void report_not_put_back(void (*report)(const char* format, ...)) {
  report(
      "%s: could not be put back from %s (%s); the next command on it will "
      "restore it",
      shown_text(stderr, archive_path), shown_text(stderr, journal.path),
      strerror(errno));
}

[[noreturn]] void fail_restore_later() {
  report_not_put_back(fatal_with_text);
  abort();  // fatal_with_text does not come back
}

// The descriptor that a reader writes the recovery through: the archive
// opened again for writing, when this user may.
[[noreturn]] void fail_reader_cannot_recover() {
  fatal_with_text(
      "%s: an interrupted update left %s; an update by someone who can "
      "write the archive will finish the recovery",
      shown_text(stderr, archive_path), shown_text(stderr, journal.path));
}

int open_for_recovery(const struct stat& archive_status) {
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
      fail_reader_cannot_recover();
    fail_with_path(archive_path);
  }
  return fd;
}

// A journal that another user allowed to write the archive made and this
// one may not read: only that user (or root) can finish the recovery. A
// reader who may not write the archive is told so; anyone else gets the
// system's text.
[[noreturn]] void fail_unreadable(bool updating, const struct stat& archive_status) {
  int saved_errno = errno;
  if (!updating) close(open_for_recovery(archive_status));
  errno = saved_errno;
  fail_with_path(journal.path);
}

// A shift found at the journal's name is undone through a descriptor that
// may write its log, on this very file.
bool put_back_shift_found(int archive_fd, const Examined& seen) {
  int fd = open(journal.path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

void apply(int archive_fd, const Examined& seen, bool updating,
           const struct stat& archive_status) {
  int write_fd = updating ? archive_fd : open_for_recovery(archive_status);
  sigset_t previous;
  block_terminating_signals(&previous);
  bool restored = seen.shrink_done ? write_signature(write_fd, ARCHIVE_MAGIC)
                  : kind_of(seen.header) == kShift
                      ? put_back_shift_found(write_fd, seen)
                      : put_back(write_fd, seen.fd, seen.header);
  if (!restored || (sync_updates && !sync_data(write_fd))) fail_restore_later();
  if (!unlink_retrying(journal.path)) fail_with_path(journal.path);
  restore_signal_mask(&previous);
  if (write_fd != archive_fd) close(write_fd);
}

// " (owner: NAME, uid N)" for the journal's name, so that the user knows
// whom to ask or what to remove; empty when the owner is not known.
struct OwnerText {
  char text[200];
};

OwnerText owner_text(const Examined& seen) {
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

RemoverText remover_text(const Examined& seen) {
  RemoverText shown{};
  char directory[PATH_MAX];
  archive_directory_of(journal.path, directory, sizeof directory);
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

[[noreturn]] void fail_not_a_journal(const Examined& seen) {
  fatal_with_text(
      "%s%s: not an undo journal of %s; the archive is not updated while it is "
      "there%s",
      shown_text(stderr, journal.path), owner_text(seen).text,
      shown_text(stderr, archive_path), remover_text(seen).text);
}

// Something took the journal's name after the archive was opened.
[[noreturn]] void fail_name_taken() {
  Examined seen;
  seen.seen = lstat(journal.path, &seen.status) == 0;
  fail_not_a_journal(seen);
}

void warn_not_a_journal(const Examined& seen) {
  warnx("%s%s: not an undo journal of %s; ignored", shown_text(stderr, journal.path),
        owner_text(seen).text, shown_text(stderr, archive_path));
}

struct DistrustText {
  char text[PATH_MAX + 200];
};

DistrustText distrust_text(const Examined& seen) {
  DistrustText shown{};
  describe_distrust(seen.distrust, seen.status, shown_text(stderr, archive_path),
                    shown.text, sizeof shown.text);
  return shown;
}

[[noreturn]] void fail_distrusted(const Examined& seen) {
  fatal_with_text(
      "%s: an undo journal%s; not applied, and the archive is not updated "
      "while it is there%s",
      shown_text(stderr, journal.path), distrust_text(seen).text,
      remover_text(seen).text);
}

void warn_distrusted(const Examined& seen) {
  warnx("%s: an undo journal%s; not applied", shown_text(stderr, journal.path),
        distrust_text(seen).text);
}

// A stale journal of ours: an update takes it away, a reader leaves it.
void clear_stale(bool updating, const char* why) {
  if (!updating) {
    warnx("%s: a stale undo journal, %s; ignored", shown_text(stderr, journal.path), why);
    return;
  }
  if (!unlink_retrying(journal.path)) fail_with_path(journal.path);
  warnx("%s: a stale undo journal, %s; removed", shown_text(stderr, journal.path), why);
}

[[noreturn]] void fail_damaged() {
  fatal_with_text(
      "%s: the undo journal of %s is damaged, and the archive may be torn; "
      "remove both and make the archive anew",
      shown_text(stderr, journal.path), shown_text(stderr, archive_path));
}

// What a recovery does with what it found.
void act_on(int archive_fd, const Examined& seen, bool updating,
            const struct stat& archive_status) {
  char why[PATH_MAX + 64];
  switch (seen.found) {
    case Found::kNone: return;
    case Found::kNotAJournal:
      if (updating) fail_not_a_journal(seen);
      warn_not_a_journal(seen);
      return;
    case Found::kDistrusted:
      if (updating) fail_distrusted(seen);
      warn_distrusted(seen);
      return;
    case Found::kDamaged: fail_damaged();
    case Found::kUnreadable:
      // Of no use beside a whole archive, whatever it holds.
      if (signature_of(archive_fd) == Signature::kWhole) {
        if (updating) {
          snprintf(why, sizeof why, "unreadable beside a whole %s",
                   shown_text(stderr, archive_path));
          clear_stale(true, why);
        }
        return;
      }
      fail_unreadable(updating, archive_status);
    case Found::kStale:
      snprintf(why, sizeof why, "not of %s as it is now",
               shown_text(stderr, archive_path));
      clear_stale(updating, why);
      return;
    case Found::kIncomplete:
    case Found::kLeftOver:
      if (!unlink_retrying(journal.path) && updating) fail_with_path(journal.path);
      return;
    case Found::kToApply: apply(archive_fd, seen, updating, archive_status); return;
  }
}

// ------------------------------------------------------------- writing

// Closes the journal and leaves the file as it is.
void let_go() {
  if (journal.fd != -1) close(journal.fd);
  journal.fd = -1;
  journal.signature_struck = false;
  enter(State::kNone);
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
bool discard() {
  if (!journal_held()) return true;
  if (journal_named() && !unlink_retrying(journal.path)) {
    Trailer struck{};
    int64_t whole = whole_length(journal.header) - kTrailerSize;
    int fd = open_to_strike();
    bool struck_out = fd != -1 && write_all_at(fd, &struck, sizeof struck, whole);
    int saved_errno = errno;
    if (fd != journal.fd && fd != -1) close(fd);
    let_go();
    errno = saved_errno;
    return struck_out || (fd == -1 && saved_errno == 0);
  }
  let_go();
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
bool put_back_own() {
  if (kind_of(journal.header) != kShift)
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
    if (!put_back_own()) {
      report_not_put_back(warnx);
      keep = true;
    }
  } else if (journal.state == State::kRewriteArmed) {
    // The old bytes behind the region are gone: the new archive stays.
    if (!unstrike()) {
      report_not_put_back(warnx);
      keep = true;
    }
  } else if (kind_of(journal.header) == kAppend && archive_rollback_failed) {
    keep = true;  // the append could not be cut back: the next command does it
  } else if (!unstrike()) {
    report_not_put_back(warnx);
    keep = true;
  }
  if (!keep && sync_updates && !sync_data(journal.archive_fd)) {
    report_not_put_back(warnx);
    keep = true;
  }
  if (keep) {
    let_go();
  } else if (!discard()) {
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
    if (errno == EEXIST) fail_name_taken();
    *refused = directory_refuses(errno) || errno == ENOENT;
    return false;
  }
  enter(State::kWritingNamed);
  return true;
}

// Drops a journal that could not be written whole: nothing of it stays.
void drop_unfinished() {
  int saved_errno = errno;
  if (journal_named()) unlink_retrying(journal.path);
  close(journal.fd);
  journal.fd = -1;
  enter(State::kNone);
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
  if (kind_of(journal.header) == kShift) {
    mode_t wanted = journal_mode(archive_status) | (archive_status.st_mode & 0022);
    if (status.st_gid != archive_status.st_gid) wanted &= ~mode_t{0060};
    if ((status.st_mode & 07777) != wanted && fchmod(journal.fd, wanted) == 0)
      status.st_mode = (status.st_mode & ~mode_t{07777}) | wanted;
  }
  return journal_distrust(status, archive_status, false) == JournalDistrust::kTrusted;
}

bool begin(int archive_fd, const Header& header, bool in_place) {
  if (journal.state == State::kNoName) return false;
  fatal_add_rollback(roll_back);
  journal.header = header;
  journal.archive_fd = archive_fd;
  struct stat archive_status;
  if (fstat(archive_fd, &archive_status) != 0) fail_with_path(archive_path);
  bool named;
  journal.fd = create_file(in_place, &named, journal_mode(archive_status));
  if (journal.fd == -1) {
    if (errno == EEXIST) fail_name_taken();
    journal.header = Header{};
    if (!directory_refuses(errno)) fail_with_path(journal.path);
    return false;
  }
  enter(named ? State::kWritingNamed : State::kWritingNameless);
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

Header header_for(int archive_fd, uint64_t kind, int64_t region_start, int64_t region_end,
                  int64_t old_length, int64_t new_length) {
  Header header{};
  memcpy(header.magic, kMagic, sizeof kMagic);
  header.kind = kind | (sync_updates ? kSyncedFlag : 0);
  // One statx gives the identity and the birth time alike.
  struct statx identity;
  if (statx(archive_fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &identity) == 0 &&
      (identity.stx_mask & STATX_INO)) {
    header.device = makedev(identity.stx_dev_major, identity.stx_dev_minor);
    header.inode = identity.stx_ino;
    if ((identity.stx_mask & STATX_BTIME) && !journal_identity_unreported) {
      header.birth_seconds = identity.stx_btime.tv_sec;
      header.birth_nanoseconds = identity.stx_btime.tv_nsec;
    }
  } else {
    struct stat status;
    if (fstat(archive_fd, &status) == -1) fail_with_path(archive_path);
    header.device = static_cast<uint64_t>(status.st_dev);
    header.inode = static_cast<uint64_t>(status.st_ino);
    birth_time_of(archive_fd, &header.birth_seconds, &header.birth_nanoseconds);
  }
  header.old_length = static_cast<uint64_t>(old_length);
  header.new_length = static_cast<uint64_t>(new_length);
  header.region_start = static_cast<uint64_t>(region_start);
  header.region_length = static_cast<uint64_t>(region_end - region_start);
  generation_of(archive_fd, &header.generation, &header.has_generation);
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

// The proof being made while a rewrite is begun (see the notes at the head
// of this file): the runs so far, and the summed block being filled.
struct ProofMaking {
  int64_t described = 0;
  Checksum block;
  int64_t in_block = 0;
  bool failed = false;
};

ProofMaking making;

Run* last_run() {
  return proof.run_count > 0 ? &proof.runs[proof.run_count - 1] : nullptr;
}

void close_summed_block() {
  if (making.in_block == 0) return;
  proof_reserve(proof.run_count, proof.sum_count + 1);
  proof.sums[proof.sum_count++] = checksum_value(making.block);
  making.block = Checksum{};
  making.in_block = 0;
}

void add_run(uint64_t kind, uint64_t source, int64_t length) {
  proof_reserve(proof.run_count + 1, proof.sum_count);
  proof.runs[proof.run_count++] = Run{kind, source, static_cast<uint64_t>(length)};
}

bool sum_edge(int archive_fd, int64_t from, int64_t to) {
  if (to <= from) return true;
  char bytes[kProofBlock];
  auto count = static_cast<size_t>(to - from);
  if (!read_all_at(archive_fd, bytes, count, from)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  proof_reserve(proof.run_count, proof.sum_count + 1);
  proof.sums[proof.sum_count++] = block_checksum(bytes, count);
  return true;
}

// Takes the proof from what describe gives for the region, adds it to the
// checksum of the journal and writes it.
bool make_proof(int archive_fd, const Header& header, int64_t region_end,
                JournalNewBytes describe) {
  proof.run_count = proof.sum_count = 0;
  making = ProofMaking{};
  Edges edges = edges_of(header);
  if (!sum_edge(archive_fd, edges.before_start, edges.before_end) ||
      !sum_edge(archive_fd, edges.after_start, edges.after_end))
    return false;
  describe(archive_fd, static_cast<int64_t>(header.region_start), region_end);
  close_summed_block();
  if (making.failed) return false;
  if (making.described != region_end - static_cast<int64_t>(header.region_start)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool write_proof(Checksum* sum) {
  auto run_bytes = static_cast<size_t>(proof.run_count * sizeof(Run));
  auto sum_bytes = static_cast<size_t>(proof.sum_count * 8);
  checksum_add(sum, proof.runs, run_bytes);
  checksum_add(sum, proof.sums, sum_bytes);
  return (run_bytes == 0 || write_all(journal.fd, proof.runs, run_bytes)) &&
         (sum_bytes == 0 || write_all(journal.fd, proof.sums, sum_bytes));
}

bool write_trailer(Checksum sum) {
  Trailer trailer{checksum_value(sum), {}};
  memcpy(trailer.mark, kCompleteMark, sizeof kCompleteMark);
  return write_all(journal.fd, &trailer, sizeof trailer);
}

// ------------------------------------------------------------- a shift's writing

bool sum_bytes_at(int fd, int64_t from, int64_t count, uint64_t* sum) {
  char bytes[kProofBlock];
  if (count > 0 && !read_all_at(fd, bytes, static_cast<size_t>(count), from)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  *sum = block_checksum(bytes, static_cast<size_t>(count));
  return true;
}

// The checksum of the first bytes that a destination held in the old archive.
bool sum_old_destination(int archive_fd, int64_t to, int64_t length, int64_t old_length) {
  int64_t count = to < old_length ? std::min({length, kProofBlock, old_length - to}) : 0;
  shift.sums.push_back(0);
  return sum_bytes_at(archive_fd, to, count, &shift.sums.back());
}

// The checksum of a piece's first new bytes, from where the piece comes.
bool sum_new_piece(int archive_fd, const ShiftSegment& segment) {
  int64_t count = std::min(segment.length, kProofBlock);
  shift.sums.push_back(0);
  switch (segment.from) {
    case ShiftSource::kNewline:
      shift.sums.back() = block_checksum(&PAD_BYTE, 1);
      return true;
    case ShiftSource::kFile:
      return sum_bytes_at(segment.fd, segment.source, count, &shift.sums.back());
    case ShiftSource::kArchive: break;
  }
  return sum_bytes_at(archive_fd, segment.source, count, &shift.sums.back());
}

// The entries and checksums of a shift (see kShift), in shift.
bool describe_shift(int archive_fd, const std::vector<ShiftSegment>& segments,
                    const ShiftPlan& plan, int64_t region_start, int64_t old_length) {
  shift = ShiftJournal{};
  int64_t region_end = region_start;
  for (const ShiftSegment& segment : segments)
    region_end = std::max(region_end, segment.destination + segment.length);
  shift.sums.resize(2);
  if (!sum_bytes_at(archive_fd,
                    std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, region_start - kProofBlock),
                    region_start - std::max<int64_t>(ARCHIVE_MAGIC_LENGTH,
                                                     region_start - kProofBlock),
                    &shift.sums[0]) ||
      !sum_bytes_at(archive_fd, region_end,
                    std::max<int64_t>(
                        0, std::min(old_length, region_end + kProofBlock) - region_end),
                    &shift.sums[1]))
    return false;
  auto entry = [](uint64_t kind, int64_t from, int64_t to, int64_t length) {
    shift.entries.push_back(ShiftEntry{kind, static_cast<uint64_t>(from),
                                       static_cast<uint64_t>(to),
                                       static_cast<uint64_t>(length)});
  };
  for (const ShiftSaved& saved : plan.saved)
    entry(kSavedEntry, saved.from, saved.journal_offset, saved.length);
  for (const ShiftMove& move : plan.moves) {
    entry(kMoveEntry, move.from, move.to, move.length);
    shift.sums.push_back(0);
    if (!sum_bytes_at(archive_fd, move.from, std::min(move.length, kProofBlock),
                      &shift.sums.back()) ||
        !sum_old_destination(archive_fd, move.to, move.length, old_length))
      return false;
  }
  for (size_t index : plan.last_phase) {
    const ShiftSegment& segment = segments[index];
    entry(kWriteEntry, segment.source, segment.destination, segment.length);
    if (!sum_new_piece(archive_fd, segment) ||
        !sum_old_destination(archive_fd, segment.destination, segment.length, old_length))
      return false;
  }
  return true;
}

bool write_shift_entries(Checksum* sum) {
  size_t entry_bytes = shift.entries.size() * sizeof(ShiftEntry);
  size_t sum_bytes = shift.sums.size() * 8;
  checksum_add(sum, shift.entries.data(), entry_bytes);
  checksum_add(sum, shift.sums.data(), sum_bytes);
  return (entry_bytes == 0 || write_all(journal.fd, shift.entries.data(), entry_bytes)) &&
         write_all(journal.fd, shift.sums.data(), sum_bytes);
}

// The old bytes that only the journal will hold, behind its header.
bool copy_saved_bytes(const ShiftPlan& plan, Checksum* sum) {
  for (const ShiftSaved& saved : plan.saved)
    if (!copy_region(sum, saved.from, saved.length)) return false;
  return true;
}

}  // namespace

void journal_new_bytes_from_archive(int64_t old_offset, int64_t length) {
  if (length <= 0) return;
  close_summed_block();
  making.described += length;
  Run* last = last_run();
  if (last != nullptr && last->kind == kOldBytes &&
      static_cast<int64_t>(last->source + last->length) == old_offset) {
    last->length += static_cast<uint64_t>(length);
    return;
  }
  add_run(kOldBytes, static_cast<uint64_t>(old_offset), length);
}

void journal_new_bytes(const void* bytes, size_t count) {
  if (count == 0) return;
  making.described += static_cast<int64_t>(count);
  Run* last = last_run();
  if (last == nullptr || last->kind != kSummedBytes) {
    close_summed_block();
    add_run(kSummedBytes, proof.sum_count, 0);
    last = last_run();
  }
  last->length += count;
  const auto* data = static_cast<const char*>(bytes);
  while (count > 0) {
    size_t taken = std::min(count, static_cast<size_t>(kProofBlock - making.in_block));
    checksum_add(&making.block, data, taken);
    making.in_block += static_cast<int64_t>(taken);
    data += taken;
    count -= taken;
    if (making.in_block == kProofBlock) close_summed_block();
  }
}

// A large piece is known by its two ends alone (see kSampledBytes).
static void sample_new_bytes(int fd, int64_t offset, int64_t length) {
  close_summed_block();
  making.described += length;
  add_run(kSampledBytes, proof.sum_count, length);
  char bytes[kProofBlock];
  for (int64_t at : {offset, offset + length - kProofBlock}) {
    if (!read_all_at(fd, bytes, sizeof bytes, at)) {
      if (errno == 0) errno = EIO;
      making.failed = true;
      return;
    }
    proof_reserve(proof.run_count, proof.sum_count + 1);
    proof.sums[proof.sum_count++] = block_checksum(bytes, sizeof bytes);
  }
}

void journal_new_bytes_from_file(int fd, int64_t offset, int64_t length) {
  if (length >= kSampledFrom) {
    sample_new_bytes(fd, offset, length);
    return;
  }
  while (length > 0 && !making.failed) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(length, kCopyBufferSize));
    if (!read_all_at(fd, buffer(), chunk, offset)) {
      if (errno == 0) errno = EIO;
      making.failed = true;
      return;
    }
    journal_new_bytes(buffer(), chunk);
    offset += static_cast<int64_t>(chunk);
    length -= static_cast<int64_t>(chunk);
  }
}

void journal_reset() { journal = Journal{}; }

void journal_recover(int archive_fd, bool updating) {
  locate();
  if (journal.state == State::kNoName) return;
  // Looked at first by its name alone: the common case, no journal, then
  // costs no descriptor, even at the descriptor limit, and no look at the
  // archive.
  struct stat name_status;
  if (lstat(journal.path, &name_status) == -1 &&
      (errno == ENOENT || errno == ENAMETOOLONG || errno == ENOTDIR))
    return;
  struct stat archive_status;
  if (fstat(archive_fd, &archive_status) == -1) fail_with_path(archive_path);
  Examined seen = examine(archive_fd, archive_status);
  bool needs_exclusive = seen.found == Found::kIncomplete ||
                         seen.found == Found::kLeftOver || seen.found == Found::kToApply;
  if (!updating && needs_exclusive) {
    // A reader recovers under the exclusive lock, then reads under the
    // shared one again; what it found may be gone by the time it holds it.
    close(seen.fd);
    archive_lock(archive_fd, LOCK_EX);
    seen = examine(archive_fd, archive_status);
  }
  act_on(archive_fd, seen, updating, archive_status);
  if (seen.fd != -1) close(seen.fd);
  if (!updating && needs_exclusive) archive_lock(archive_fd, LOCK_SH);
}

void journal_clear_before_creation() {
  locate();
  struct stat status;
  if (journal.state == State::kNoName || lstat(journal.path, &status) != 0) return;
  // Judged against the archive that this run is about to make.
  char directory[PATH_MAX];
  archive_directory_of(journal.path, directory, sizeof directory);
  struct stat archive_status {};
  if (stat(directory, &archive_status) != 0) fail_with_path(directory);
  archive_status.st_uid = geteuid();
  archive_status.st_gid = getegid();
  archive_status.st_mode = S_IFREG | (0666 & ~current_umask());
  Examined seen;
  seen.seen = true;
  seen.status = status;
  int fd = open(journal.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  Bytes bytes = Bytes::kOther;
  if (fd != -1 && fstat(fd, &seen.status) == 0 && S_ISREG(seen.status.st_mode))
    bytes = journal_bytes(fd, seen.status, &seen.header);
  if (fd != -1) close(fd);
  if (bytes == Bytes::kOther) fail_not_a_journal(seen);
  seen.distrust = journal_distrust(seen.status, archive_status);
  if (seen.distrust != JournalDistrust::kTrusted) fail_distrusted(seen);
  char why[PATH_MAX + 64];
  snprintf(why, sizeof why, "whose archive %s is gone", shown_text(stderr, archive_path));
  clear_stale(true, why);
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
  Header header = header_for(archive_fd, kAppend, old_length, old_length, old_length, 0);
  // An append never changes the old archive's last bytes.
  int64_t proof_start = std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, old_length - kProofBlock);
  header.sum_count = old_length > proof_start ? 1 : 0;
  if (!begin(archive_fd, header, true)) return false;
  // Header, proof (one checksum at most) and trailer, in one write.
  char whole[sizeof(Header) + 8 + sizeof(Trailer)];
  memcpy(whole, &header, sizeof header);
  size_t length = sizeof header;
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  if (header.sum_count > 0) {
    auto count = static_cast<size_t>(old_length - proof_start);
    if (!read_all_at(archive_fd, buffer(), count, proof_start)) {
      if (errno == 0) errno = EIO;
      return write_failed_give_up();
    }
    uint64_t value = block_checksum(buffer(), count);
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
  enter(State::kAppendWhole);
  return true;
}

bool journal_begin_rewrite(int archive_fd, int64_t region_start, int64_t region_end,
                           int64_t old_length, int64_t new_length,
                           JournalNewBytes describe_new_bytes) {
  // Old bytes behind the region are never written over: in place, or cut
  // off by the last step.
  Header header = header_for(archive_fd, kRewrite, region_start,
                             std::min(region_end, old_length), old_length, new_length);
  if (!begin(archive_fd, header, false)) return false;
  if (!make_proof(archive_fd, header, region_end, describe_new_bytes))
    return write_failed_give_up();
  header.run_count = proof.run_count;
  header.sum_count = proof.sum_count;
  journal.header = header;
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  if (!write_all(journal.fd, &header, sizeof header) ||
      !copy_region(&sum, static_cast<int64_t>(header.region_start),
                   static_cast<int64_t>(header.region_length)) ||
      !write_proof(&sum) || !write_trailer(sum))
    return write_failed_give_up();
  // Its data on the device before it has a name, so that a name that a
  // power cut keeps names a whole journal.
  if (!journal_data_durable()) give_up(false);
  bool refused = false;
  if (!link_into_place(&refused)) return give_up(refused);
  if (!journal_name_durable()) give_up(false);
  strike_signature();
  enter(State::kRewriteArmed);
  return true;
}

bool journal_begin_shift(int archive_fd, const std::vector<ShiftSegment>& segments,
                         const ShiftPlan& plan, int64_t region_start, int64_t old_length,
                         int64_t new_length) {
  Header header = header_for(archive_fd, kShift, region_start,
                             region_start + plan.saved_length, old_length, new_length);
  if (!begin(archive_fd, header, false)) return false;
  if (!describe_shift(archive_fd, segments, plan, region_start, old_length))
    return write_failed_give_up();
  header.run_count = shift.entries.size();
  header.sum_count = shift.sums.size();
  journal.header = header;
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  if (!write_all(journal.fd, &header, sizeof header) || !copy_saved_bytes(plan, &sum) ||
      !write_shift_entries(&sum) || !write_trailer(sum))
    return write_failed_give_up();
  shift.log_end = whole_length(header);
  bool refused = false;
  if (!link_into_place(&refused)) return give_up(refused);
  strike_signature();
  enter(State::kRewriteArmed);
  return true;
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
bool journal_identity_unreported = false;

void journal_before_cut(int archive_fd) {
  if (sync_updates && journal_held() && !sync_data(archive_fd))
    fail_with_path(archive_path);
}

void journal_finish(int archive_fd) {
  if (journal_kept_at_finish && journal_held()) {
    let_go();
    return;
  }
  bool append = journal_held() && kind_of(journal.header) == kAppend;
  if (!unstrike()) fail_with_path(archive_path);
  // The new archive, its signature back, on the device before the journal
  // goes; the journal's removal there before exit only where a journal
  // that came back would undo it (an append's, which cuts the archive back).
  if (sync_updates && !sync_data(archive_fd)) fail_with_path(archive_path);
  if (!discard()) fail_with_path(journal.path);
  if (sync_updates && (append || archive_was_created)) {
    char target[PATH_MAX], directory[PATH_MAX];
    if (!archive_link_target(target)) fail_with_path(archive_path);
    archive_directory_of(target, directory, sizeof directory);
    if (!sync_directory(directory)) fail_with_path(directory);
  }
}
