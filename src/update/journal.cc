// The undo journal: design notes.
//
// A journal is the file "NAME.ar-journal" where the archive's chain of
// symbolic links ends. It holds, in this order: a 112-byte Header (magic
// "!<undo2>", append or rewrite, the archive's device, inode, birth time
// and inode generation, old and new length, the region's start and length,
// the fingerprint's range), the old bytes of the region, the fingerprint
// where the file system reports neither birth time nor generation (one
// checksum per 512 bytes of what the update leaves: for a rewrite its new
// region as rewrite.cc's describe_new_bytes gives it, for an append the old
// archive's last bytes), and a Trailer (a checksum of everything before it
// and the mark "complete").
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
// - journal_finish, once the archive has its new length: the name is
//   removed; a name that cannot go has its mark struck out (zeros), which
//   makes it an incomplete journal.
// - Where the directory refuses a journal (the name too long, ENOSPC,
//   EDQUOT, EACCES, EPERM, EROFS, no /proc to link through), the update goes
//   on without one, and a rewrite stages its region's kept members instead;
//   any other failure to make or write it stops the update before the
//   archive changes, nothing of the journal left.
//
// What a recovery (journal_recover, under the archive's exclusive lock,
// before the signature is read) assumes: that the run which left the
// journal was killed, and the kernel kept every write it had acknowledged
// (nothing is synced: a crash of the machine is not covered); that only a
// file made as a journal (made_as_a_journal: regular, one link, mode 0600
// or less, the archive's device, owned by this user, the archive's owner
// or root) can be one; and that the header's identity, or the fingerprint,
// tells this archive from a file made anew since under the same inode.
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
// 3. A whole journal is applied only to the archive it names, and only
//    when made as a journal; anything else at its name is never applied,
//    changed or removed: it stops an update and a reader warns once. (e2e
//    JournalTrust.APlantedFileAtTheJournalsNameIsAppliedOnlyWhenItIsTrusted,
//    Journal.AJournalOfAnotherArchiveOfTheSameNameIsNotPutBack,
//    Journal.AFileOfTheJournalsNameThatIsNoJournalIsLeftAlone; unit
//    JournalWithoutIdentityTest.AnArchiveMadeAnewInTheSameFileIsNotTouched.)
// 4. A journal whose lengths, mark or checksum do not hold is damaged and
//    stops every command; it is never applied. (e2e JournalTrust.ADamaged-
//    JournalStopsEveryCommand; the fuzzer's journal changed in one byte.)
// 5. Putting back writes the region's bytes at their place and then the
//    old length, and the journal goes only after that: a put-back cut
//    short is done again by the next command. (unit JournalWithoutIdentity-
//    Test.AKilledCopyBackIsPutBackWhereverItStopped, JournalTest.AJournal-
//    LeftBehindIsPutBackByTheNextOpen.)
// 6. The journal goes only once the archive has its new length, and a
//    shrinking rewrite whose archive has it was done: it is kept. (unit
//    JournalTest.AJournalLeftBehindIsPutBackByTheNextOpen; the fuzzer's
//    update "killed" as it removes its journal.)
// 7. A fatal report of this run puts a rewrite's old bytes back and removes
//    the journal; an append's journal is only removed, after the archive's
//    rollback cut the archive back, and kept when that cut failed. The
//    rollback never ends the run itself: what it cannot do, it warns of and
//    leaves the journal to the next command. (e2e Journal.AFailingDevice-
//    DuringTheCopyBackLeavesTheOldArchive; the fault sweep's failing
//    writes.)
//
// The run's own journal, in one State value that enter() alone changes:
//   kNoName: no name can be made beside the archive, so no journal.
//   kNone --begin--> kWritingNameless --linked--> kWritingNamed
//   kNone --begin, made in place--> kWritingNamed
//   kWritingNamed --whole--> kRewriteArmed or kAppendWhole
//   any of the last four --finished, dropped or let go--> kNone
#include "update/journal.h"

#include <err.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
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

#include "archive/archive.h"
#include "archive/temp_file.h"
#include "support/alloc.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/read_ahead.h"
#include "support/signals.h"
#include "support/terminal_text.h"

namespace {

// A journal is its header, the old bytes of the region, and the trailer:
// the checksum of everything before it and the completion mark. Numbers
// are in the host's byte order; a journal is read where it was written.
constexpr char kMagic[8] = {'!', '<', 'u', 'n', 'd', 'o', '2', '>'};
constexpr char kCompleteMark[8] = {'c', 'o', 'm', 'p', 'l', 'e', 't', 'e'};
constexpr char kJournalSuffix[] = ".ar-journal";
constexpr uint64_t kAppend = 1;
constexpr uint64_t kRewrite = 2;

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
  // Where the file system reports neither, the archive is known by its
  // bytes instead: a checksum of every kFingerprintBlock bytes, stored
  // behind the region, of what the archive holds from fingerprint_start
  // over fingerprint_length bytes once the update is done (for a rewrite,
  // its new region; for an append, the old archive's last bytes, which it
  // never changes). 0 long without a fingerprint.
  uint64_t fingerprint_start;
  uint64_t fingerprint_length;
};
static_assert(sizeof(Header) == 112);

struct Trailer {
  uint64_t checksum;
  char mark[8];
};
static_assert(sizeof(Trailer) == 16);

constexpr int64_t kHeaderSize = sizeof(Header);
constexpr int64_t kTrailerSize = sizeof(Trailer);
constexpr size_t kCopyBufferSize = size_t{256} * 1024;
constexpr int64_t kFingerprintBlock = 512;

int64_t fingerprint_count(const Header& header) {
  return static_cast<int64_t>((header.fingerprint_length + kFingerprintBlock - 1) /
                              kFingerprintBlock);
}

// The journal's length with its trailer, from its header.
int64_t whole_length(const Header& header) {
  return kHeaderSize + static_cast<int64_t>(header.region_length) +
         8 * fingerprint_count(header) + kTrailerSize;
}

// Where this run's journal is in its life (see the notes at the head of
// this file). It changes in enter() alone, after locate() has given a fresh
// record its first state.
enum class State : uint8_t {
  kNoName,           // no name can be given beside the archive: no journal
  kNone,             // named; nothing of this run's is there
  kWritingNameless,  // open and being written, without a name yet
  kWritingNamed,     // open and being written under its name: incomplete
  kRewriteArmed,     // a rewrite's, whole under its name and open: a fatal
                     // report puts the old bytes back
  kAppendWhole,      // an append's, whole under its name: see Journal::fd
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
// anew since under the same number.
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

// What a journal is made with, by a run allowed to write the archive: a
// regular file of one link, mode 0600 or less, on the archive's device,
// owned by this user, the archive's owner or root. Anything else at the
// name was put there by someone else and is never applied, changed or
// removed.
bool made_as_a_journal(const struct stat& status, const struct stat& archive_status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 &&
         (status.st_mode & 07177) == 0 && status.st_dev == archive_status.st_dev &&
         (status.st_uid == geteuid() || status.st_uid == archive_status.st_uid ||
          status.st_uid == 0);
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

// kUnreadable: a file made as a journal that this user may not read, so it
// may well be a journal of this archive. kDamaged: a journal of this
// archive whose lengths, mark or checksum do not hold; the archive may be
// torn and nothing can put it back.
enum class Found { kNone, kForeign, kUnreadable, kIncomplete, kComplete, kDamaged };

bool lengths_agree(const Header& header, int64_t archive_length) {
  auto old_length = static_cast<int64_t>(header.old_length);
  auto start = static_cast<int64_t>(header.region_start);
  if (header.kind != kAppend && header.kind != kRewrite) return false;
  if (start < ARCHIVE_MAGIC_LENGTH || start > old_length ||
      header.region_length > header.old_length - header.region_start)
    return false;
  if (header.fingerprint_length > (uint64_t{1} << 48)) return false;
  if (header.kind == kAppend)
    return start == old_length && header.region_length == 0 &&
           archive_length >= old_length;
  // During the copy back and during a recovery, the archive is between
  // its old and its new length.
  auto new_length = static_cast<int64_t>(header.new_length);
  return new_length > start && archive_length >= std::min(old_length, new_length) &&
         archive_length <= std::max(old_length, new_length);
}

// A shrinking rewrite is cut to its new length as its last step: an archive
// of that length is the new one, whole.
bool rewrite_was_done(const Header& header, int64_t archive_length) {
  return header.kind == kRewrite && header.new_length < header.old_length &&
         archive_length == static_cast<int64_t>(header.new_length);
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

// A journal cut short before its header was whole: where no nameless file
// can be made, it is created under its name and a run killed before the
// header is written leaves it empty or short. Told apart from a user's own
// file by what a journal is made with (made_as_a_journal, checked before)
// and bytes that agree with the magic as far as both go.
bool cut_short_header(int fd, const struct stat& status) {
  if (status.st_size >= kHeaderSize) return false;
  char start[sizeof kMagic];
  size_t length = std::min(sizeof start, static_cast<size_t>(status.st_size));
  return read_all_at(fd, start, length, 0) && memcmp(start, kMagic, length) == 0;
}

// A journal of this archive, known by its header: what its trailer and
// length say. A struck-out mark (all zero) means the update was done but
// the name could not go.
Found state_of(int fd, const struct stat& status, const Header& header,
               int64_t archive_length) {
  if (!lengths_agree(header, archive_length)) return Found::kDamaged;
  int64_t whole = whole_length(header);
  if (status.st_size < whole) return Found::kIncomplete;
  Trailer trailer;
  if (status.st_size > whole ||
      !read_all_at(fd, &trailer, sizeof trailer, whole - kTrailerSize))
    return Found::kDamaged;
  if (memcmp(trailer.mark, kCompleteMark, sizeof kCompleteMark) == 0)
    return checksum_matches(fd, header, trailer.checksum) ? Found::kComplete
                                                          : Found::kDamaged;
  static constexpr Trailer kStruck{};
  return memcmp(&trailer, &kStruck, sizeof trailer) == 0 ? Found::kIncomplete
                                                         : Found::kDamaged;
}

bool identity_unknown(const Header& header) {
  return header.birth_seconds == 0 && header.birth_nanoseconds == 0 &&
         header.has_generation == 0;
}

// Room for a fingerprint's values, kept for the next journal.
uint64_t* fingerprint_values = nullptr;
int64_t fingerprint_room = 0;

uint64_t* fingerprint_space(int64_t count) {
  if (count > fingerprint_room) {
    fingerprint_values = static_cast<uint64_t*>(
        xrealloc(fingerprint_values, static_cast<size_t>(count) * 8));
    fingerprint_room = count;
  }
  return fingerprint_values;
}

uint64_t block_checksum(const void* data, size_t count) {
  Checksum sum;
  checksum_add(&sum, data, count);
  return checksum_value(sum);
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

// The first of the blocks from `block` to `limit` whose archive bytes do not
// have their fingerprint, `limit` when all do. The blocks start at start,
// the last may be short of kFingerprintBlock where end cuts it.
int64_t first_block_not_held(int archive_fd, const uint64_t* values, int64_t start,
                             int64_t end, int64_t block, int64_t limit) {
  while (block < limit) {
    int64_t from = start + block * kFingerprintBlock;
    int64_t to = std::min({from + static_cast<int64_t>(kCopyBufferSize), end,
                           start + limit * kFingerprintBlock});
    if (!read_all_at(archive_fd, buffer(), static_cast<size_t>(to - from), from))
      return block;
    for (int64_t at = from; at < to; at += kFingerprintBlock, block++) {
      int64_t length = std::min(kFingerprintBlock, to - at);
      if (block_checksum(buffer() + (at - from), static_cast<size_t>(length)) !=
          values[block])
        return block;
    }
  }
  return limit;
}

// For a journal whose archive the file system cannot name: whether the
// archive holds what this update leaves it, block by block, up to the block
// where a killed copy back stopped, and behind that block the old bytes
// (and, where a shrinking rewrite has not cut them yet, the old bytes past
// its region). An append's archive must hold its old last bytes whole.
// Anything else is an archive made anew since.
bool holds_fingerprinted_bytes(int archive_fd, int fd, const Header& header,
                               int64_t archive_length) {
  int64_t count = fingerprint_count(header);
  uint64_t* values = fingerprint_space(count);
  if (!read_all_at(fd, values, static_cast<size_t>(count) * 8,
                   kHeaderSize + static_cast<int64_t>(header.region_length)))
    return false;
  auto start = static_cast<int64_t>(header.fingerprint_start);
  int64_t end = start + static_cast<int64_t>(header.fingerprint_length);
  // Only the blocks that the archive holds whole can be checked.
  int64_t present = end <= archive_length ? count
                                          : std::max<int64_t>(archive_length - start, 0) /
                                                kFingerprintBlock;
  int64_t stopped = first_block_not_held(archive_fd, values, start, end, 0, present);
  if (stopped == count) return true;
  if (header.kind == kAppend) return false;
  int64_t behind = start + (stopped + 1) * kFingerprintBlock;
  int64_t held_end = static_cast<int64_t>(header.region_start + header.region_length);
  if (!holds_old_bytes(archive_fd, fd, header, behind,
                       std::min(held_end, archive_length)))
    return false;
  int64_t past_held = std::max(
      stopped + 1, (held_end - start + kFingerprintBlock - 1) / kFingerprintBlock);
  return past_held >= present || first_block_not_held(archive_fd, values, start, end,
                                                      past_held, present) == present;
}

// What lies under the journal's name, judged on the file opened, never on
// the name. On kIncomplete, kComplete and kDamaged, *fd is the journal open
// for reading and *header its header; *owner is the owner of what is there
// (-1 when not known).
Found examine(int archive_fd, const struct stat& archive_status, int* fd, Header* header,
              uid_t* owner) {
  *owner = static_cast<uid_t>(-1);
  struct stat status;
  *fd = open(journal.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (*fd == -1) {
    int saved_errno = errno;
    bool seen = lstat(journal.path, &status) == 0;
    if (seen) *owner = status.st_uid;
    errno = saved_errno;
    switch (saved_errno) {
      case ENOENT:
      case ENAMETOOLONG:
      case ENOTDIR: return Found::kNone;
      case EACCES:
      case EPERM:
        return seen && made_as_a_journal(status, archive_status) ? Found::kUnreadable
                                                                 : Found::kForeign;
      case ELOOP:  // a symbolic link
      case ENXIO:  // a socket
      case ENODEV:
      case EOPNOTSUPP: return Found::kForeign;
      default:
        // Out of descriptors or memory, a failing device: whether a journal
        // is there cannot be told, and the archive may be torn.
        errno = saved_errno;
        fail_with_path(journal.path);
    }
  }
  Found found = Found::kForeign;
  if (fstat(*fd, &status) == 0) {
    *owner = status.st_uid;
    if (!made_as_a_journal(status, archive_status)) {
      found = Found::kForeign;
    } else if (cut_short_header(*fd, status)) {
      found = Found::kIncomplete;
    } else if (status.st_size >= kHeaderSize &&
               read_all_at(*fd, header, sizeof *header, 0) &&
               memcmp(header->magic, kMagic, sizeof kMagic) == 0 &&
               names_this_archive(archive_fd, archive_status, *header)) {
      found = state_of(*fd, status, *header, archive_status.st_size);
      if (found == Found::kComplete && header->fingerprint_length > 0 &&
          !holds_fingerprinted_bytes(archive_fd, *fd, *header, archive_status.st_size))
        found = Found::kForeign;
    }
  }
  if (found == Found::kForeign) {
    close(*fd);
    *fd = -1;
  }
  return found;
}

// Writes the old archive back: the region's bytes at their place, then the
// old length.
bool put_back(int archive_fd, int fd, const Header& header) {
  auto length = static_cast<int64_t>(header.region_length);
  if (length > 0 && !copy_positioned(fd, kHeaderSize, archive_fd,
                                     static_cast<int64_t>(header.region_start), length)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return call_retrying(kTries, [&] {
    return ftruncate(archive_fd, static_cast<off_t>(header.old_length)) == 0;
  });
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

void recover_complete(int archive_fd, int fd, const Header& header, bool updating,
                      const struct stat& archive_status) {
  if (rewrite_was_done(header, archive_status.st_size)) {
    if (!unlink_retrying(journal.path) && updating) fail_with_path(journal.path);
    return;
  }
  int write_fd = updating ? archive_fd : open_for_recovery(archive_status);
  sigset_t previous;
  block_terminating_signals(&previous);
  if (!put_back(write_fd, fd, header)) fail_restore_later();
  if (!unlink_retrying(journal.path)) fail_with_path(journal.path);
  restore_signal_mask(&previous);
  if (write_fd != archive_fd) close(write_fd);
}

// " (owner: NAME, uid N)" for the journal's name, so that the user knows
// whom to ask or what to remove; empty when the owner is not known.
struct OwnerText {
  char text[160];
};

OwnerText owner_text(uid_t owner) {
  OwnerText shown{};
  if (owner == static_cast<uid_t>(-1)) return shown;
  struct passwd entry;
  struct passwd* found = nullptr;
  char lines[1024];
  if (getpwuid_r(owner, &entry, lines, sizeof lines, &found) == 0 && found != nullptr)
    snprintf(shown.text, sizeof shown.text, " (owner: %s, uid %u)",
             shown_text(stderr, found->pw_name), static_cast<unsigned>(owner));
  else
    snprintf(shown.text, sizeof shown.text, " (owner: uid %u)",
             static_cast<unsigned>(owner));
  return shown;
}

uid_t owner_of_name() {
  struct stat status;
  return lstat(journal.path, &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

[[noreturn]] void fail_foreign_owned_by(uid_t owner) {
  fatal_with_text(
      "%s%s: not an undo journal of %s; the archive is not updated while it is "
      "there",
      shown_text(stderr, journal.path), owner_text(owner).text,
      shown_text(stderr, archive_path));
}

[[noreturn]] void fail_foreign() { fail_foreign_owned_by(owner_of_name()); }

void warn_foreign_ignored(uid_t owner) {
  warnx("%s%s: not an undo journal of %s; ignored", shown_text(stderr, journal.path),
        owner_text(owner).text, shown_text(stderr, archive_path));
}

[[noreturn]] void fail_damaged() {
  fatal_with_text(
      "%s: the undo journal of %s is damaged, and the archive may be torn; "
      "remove both and make the archive anew",
      shown_text(stderr, journal.path), shown_text(stderr, archive_path));
}

// ------------------------------------------------------------- writing

// Closes the journal and leaves the file as it is.
void let_go() {
  if (journal.fd != -1) close(journal.fd);
  journal.fd = -1;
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
    bool struck_out =
        fd != -1 && pwrite(fd, &struck, sizeof struck, whole) == sizeof struck;
    int saved_errno = errno;
    if (fd != journal.fd && fd != -1) close(fd);
    let_go();
    errno = saved_errno;
    return struck_out || (fd == -1 && saved_errno == 0);
  }
  let_go();
  return true;
}

// Registered with the fatal reports when a journal is begun.
void roll_back() {
  if (!journal_held()) return;
  int saved_errno = errno;
  bool keep = false;
  if (journal.state == State::kRewriteArmed) {
    if (!put_back(journal.archive_fd, journal.fd, journal.header)) {
      report_not_put_back(warnx);
      keep = true;
    }
  } else if (journal.header.kind == kAppend && archive_rollback_failed) {
    keep = true;  // the append could not be cut back: the next command does it
  }
  if (keep) {
    let_go();
  } else if (!discard()) {
    warn("%s", shown_text(stderr, journal.path));  // the next command sees to it
  }
  errno = saved_errno;
}

// Where the directory itself refuses a journal (no room, no right to write
// there), the update goes on without one; a journal that fails for any
// other reason (the device, the descriptors, memory) stops the update
// before the archive changes.
bool directory_refuses(int error) {
  return error == ENOSPC || error == EDQUOT || error == EACCES || error == EPERM ||
         error == EROFS;
}

int create_in_place(bool* named) {
  int fd = open(journal.path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  *named = fd != -1;
  return fd;
}

// A new journal file open for writing; whether it already has its name is
// left in *named. -1 when none can be made there. An append's journal is
// one write: made in place, it needs no link, and a run killed before that
// write leaves an empty file, which a recovery removes.
int create_file(bool in_place, bool* named) {
  *named = false;
  if (in_place) return create_in_place(named);
  char directory[PATH_MAX];
  archive_directory_of(journal.path, directory, sizeof directory);
  int fd = open_nameless_file(directory, 0600, true);
  if (fd != -1 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  return create_in_place(named);
}

// Gives a journal written without a name its name; never over anything.
// False when it cannot; *refused then tells whether the update may go on
// without a journal (the directory refuses it, or /proc is not mounted to
// link through).
bool link_into_place(bool* refused) {
  if (journal_named()) return true;
  if (!link_nameless_file(journal.fd, journal.path)) {
    if (errno == EEXIST) fail_foreign();  // appeared since the archive was opened
    *refused = directory_refuses(errno) || errno == ENOENT;
    return false;
  }
  enter(State::kWritingNamed);
  return true;
}

bool begin(int archive_fd, const Header& header, bool in_place) {
  if (journal.state == State::kNoName) return false;
  fatal_add_rollback(roll_back);
  journal.header = header;
  journal.archive_fd = archive_fd;
  bool named;
  journal.fd = create_file(in_place, &named);
  if (journal.fd == -1) {
    if (errno == EEXIST) fail_foreign();
    journal.header = Header{};
    if (!directory_refuses(errno)) fail_with_path(journal.path);
    return false;
  }
  enter(named ? State::kWritingNamed : State::kWritingNameless);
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

// Ends a journal that could not be written whole. The update goes on
// without one (false) only where the directory refused it; otherwise the
// run stops here with the journal's name, the archive as it was.
bool give_up(bool refused) {
  drop_unfinished();
  if (!refused) fail_with_path(journal.path);
  return false;
}

bool write_failed_give_up() { return give_up(directory_refuses(errno)); }

Header header_for(int archive_fd, uint64_t kind, int64_t region_start, int64_t region_end,
                  int64_t old_length, int64_t new_length) {
  Header header{};
  memcpy(header.magic, kMagic, sizeof kMagic);
  header.kind = kind;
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

// Copies the region from the archive into the journal behind the header,
// adding it to the checksum; the archive is read a chunk ahead.
bool copy_region(Checksum* sum) {
  // One helper: the journal's writes, not the reads, take the time.
  static ReadAhead* region = read_ahead_make(kCopyBufferSize, 1);
  // Short of memory, the journal fails as a write would: no update.
  if (!read_ahead_begin(region, journal.archive_fd,
                        static_cast<int64_t>(journal.header.region_start),
                        static_cast<int64_t>(journal.header.region_length)))
    return false;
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

// The fingerprint being taken while a journal is begun (see Header).
struct Fingerprint {
  uint64_t* values = nullptr;
  int64_t count = 0;
  int64_t taken = 0;
  Checksum block;
  int64_t in_block = 0;
  bool failed = false;
};

Fingerprint fingerprint;

void close_fingerprint_block() {
  if (fingerprint.taken < fingerprint.count)
    fingerprint.values[fingerprint.taken] = checksum_value(fingerprint.block);
  fingerprint.taken++;
  fingerprint.block = Checksum{};
  fingerprint.in_block = 0;
}

// The header's fingerprint of the archive from start to end, where the file
// system cannot name the archive.
void plan_fingerprint(Header* header, int64_t start, int64_t end) {
  if (!identity_unknown(*header) || end <= start) return;
  header->fingerprint_start = static_cast<uint64_t>(start);
  header->fingerprint_length = static_cast<uint64_t>(end - start);
}

// Takes the header's fingerprint from the bytes that describe gives for the
// region up to region_end, adds it to the checksum and writes it to the
// journal.
bool take_fingerprint(int archive_fd, const Header& header, int64_t region_end,
                      JournalNewBytes describe, Checksum* sum) {
  fingerprint = Fingerprint{};
  fingerprint.count = fingerprint_count(header);
  fingerprint.values = fingerprint_space(fingerprint.count);
  auto start = static_cast<int64_t>(header.fingerprint_start);
  auto region_start = static_cast<int64_t>(header.region_start);
  int64_t end = start + static_cast<int64_t>(header.fingerprint_length);
  // The bytes before the region stay as they are, and so do those behind a
  // shrinking one until the end.
  journal_fingerprint_file(archive_fd, start, region_start - start);
  describe(archive_fd, region_start, region_end);
  journal_fingerprint_file(archive_fd, region_end, end - region_end);
  if (fingerprint.in_block > 0) close_fingerprint_block();
  auto size = static_cast<size_t>(fingerprint.count) * 8;
  if (fingerprint.failed || fingerprint.taken != fingerprint.count) {
    if (!fingerprint.failed) errno = EINVAL;
    return false;
  }
  checksum_add(sum, fingerprint.values, size);
  return write_all(journal.fd, fingerprint.values, size);
}

}  // namespace

void journal_fingerprint_bytes(const void* bytes, size_t count) {
  const auto* data = static_cast<const char*>(bytes);
  while (count > 0) {
    size_t taken =
        std::min(count, static_cast<size_t>(kFingerprintBlock - fingerprint.in_block));
    checksum_add(&fingerprint.block, data, taken);
    fingerprint.in_block += static_cast<int64_t>(taken);
    data += taken;
    count -= taken;
    if (fingerprint.in_block == kFingerprintBlock) close_fingerprint_block();
  }
}

void journal_fingerprint_file(int fd, int64_t offset, int64_t length) {
  while (length > 0 && !fingerprint.failed) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(length, kCopyBufferSize));
    if (!read_all_at(fd, buffer(), chunk, offset)) {
      if (errno == 0) errno = EIO;
      fingerprint.failed = true;
      return;
    }
    journal_fingerprint_bytes(buffer(), chunk);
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
  int fd;
  Header header;
  uid_t owner;
  Found found = examine(archive_fd, archive_status, &fd, &header, &owner);
  if (found == Found::kNone) return;
  if (found == Found::kForeign) {
    if (updating) fail_foreign_owned_by(owner);
    warn_foreign_ignored(owner);
    return;
  }
  if (found == Found::kDamaged) fail_damaged();
  if (found == Found::kUnreadable) fail_unreadable(updating, archive_status);
  if (!updating) {
    // A reader recovers under the exclusive lock, then reads under the
    // shared one again; what it found may be gone by the time it holds it.
    close(fd);
    archive_lock(archive_fd, LOCK_EX);
    found = examine(archive_fd, archive_status, &fd, &header, &owner);
    if (found == Found::kUnreadable) fail_unreadable(updating, archive_status);
    if (found == Found::kDamaged) fail_damaged();
  }
  if (found == Found::kIncomplete) {
    if (!unlink_retrying(journal.path) && updating) fail_with_path(journal.path);
  } else if (found == Found::kComplete) {
    recover_complete(archive_fd, fd, header, updating, archive_status);
  }
  if (fd != -1) close(fd);
  if (!updating) archive_lock(archive_fd, LOCK_SH);
}

void journal_refuse_creation_beside_one() {
  locate();
  struct stat status;
  if (journal.state != State::kNoName && lstat(journal.path, &status) == 0)
    fail_foreign_owned_by(status.st_uid);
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
  plan_fingerprint(
      &header, std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, old_length - kFingerprintBlock),
      old_length);
  if (!begin(archive_fd, header, true)) return false;
  // Header, fingerprint (at most one block) and trailer, in one write.
  char whole[sizeof(Header) + 8 + sizeof(Trailer)];
  memcpy(whole, &header, sizeof header);
  size_t length = sizeof header;
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  if (header.fingerprint_length > 0) {
    uint64_t value = 0;
    fingerprint = Fingerprint{};
    fingerprint.count = 1;
    fingerprint.values = &value;
    journal_fingerprint_file(archive_fd, static_cast<int64_t>(header.fingerprint_start),
                             static_cast<int64_t>(header.fingerprint_length));
    if (fingerprint.in_block > 0) close_fingerprint_block();
    bool failed = fingerprint.failed;
    fingerprint = Fingerprint{};
    if (failed) return write_failed_give_up();
    memcpy(whole + length, &value, sizeof value);
    checksum_add(&sum, &value, sizeof value);
    length += sizeof value;
  }
  Trailer trailer{checksum_value(sum), {}};
  memcpy(trailer.mark, kCompleteMark, sizeof kCompleteMark);
  memcpy(whole + length, &trailer, sizeof trailer);
  length += sizeof trailer;
  if (!write_all(journal.fd, whole, length)) return write_failed_give_up();
  enter(State::kAppendWhole);
  struct stat status;
  if (fstat(journal.fd, &status) == 0) {
    journal.device = status.st_dev;
    journal.inode = status.st_ino;
    close(journal.fd);
    journal.fd = -1;
  }
  return true;
}

bool journal_begin_rewrite(int archive_fd, int64_t region_start, int64_t region_end,
                           int64_t old_length, int64_t new_length,
                           JournalNewBytes describe_new_bytes) {
  // Old bytes behind the region are never written over: in place, or cut
  // off by the last step.
  Header header = header_for(archive_fd, kRewrite, region_start,
                             std::min(region_end, old_length), old_length, new_length);
  // A shrinking rewrite leaves the old bytes behind its region until its
  // last step cuts them off: they count as the bytes it leaves.
  if (describe_new_bytes != nullptr)
    plan_fingerprint(
        &header,
        std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, region_start - kFingerprintBlock),
        new_length < old_length ? old_length : region_end);
  if (!begin(archive_fd, header, false)) return false;
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  if (!write_all(journal.fd, &header, sizeof header) || !copy_region(&sum))
    return write_failed_give_up();
  if (header.fingerprint_length > 0 &&
      !take_fingerprint(archive_fd, header, region_end, describe_new_bytes, &sum))
    return write_failed_give_up();
  Trailer trailer{checksum_value(sum), {}};
  memcpy(trailer.mark, kCompleteMark, sizeof kCompleteMark);
  if (!write_all(journal.fd, &trailer, sizeof trailer)) return write_failed_give_up();
  bool refused = false;
  if (!link_into_place(&refused)) return give_up(refused);
  enter(State::kRewriteArmed);
  return true;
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

void journal_finish() {
  if (journal_kept_at_finish && journal_held()) {
    let_go();
    return;
  }
  if (!discard()) fail_with_path(journal.path);
}
