#include "archive/journal.h"

#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "archive/temp_file.h"
#include "support/alloc.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/terminal_text.h"

namespace {

// A journal is its header, the old bytes of the region, and the trailer:
// the checksum of everything before it and the completion mark. Numbers
// are in the host's byte order; a journal is read where it was written.
constexpr char kMagic[8] = {'!', '<', 'u', 'n', 'd', 'o', '>', '\n'};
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
  // does not): a new file that gets the inode number of a removed archive
  // is told apart by it.
  int64_t birth_seconds;
  uint64_t birth_nanoseconds;
};
static_assert(sizeof(Header) == 80);

struct Trailer {
  uint64_t checksum;
  char mark[8];
};
static_assert(sizeof(Trailer) == 16);

constexpr int64_t kHeaderSize = sizeof(Header);
constexpr int64_t kTrailerSize = sizeof(Trailer);
constexpr size_t kCopyBufferSize = size_t{256} * 1024;

// This run's journal.
struct Journal {
  char path[PATH_MAX];
  bool has_path = false;
  int fd = -1;          // open from creation to removal, but see by_name
  bool linked = false;  // it has its name in the directory
  // A complete append journal is closed, so that q holds no more
  // descriptors than without one; it is found again by its name, which
  // must still be this file.
  bool by_name = false;
  dev_t device = 0;
  ino_t inode = 0;
  int archive_fd = -1;
  Header header{};
  bool restore_on_fatal = false;  // complete, and the archive may differ
};

Journal journal;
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

void mix_block(Checksum* sum, const unsigned char* block) {
  for (size_t lane = 0; lane < 4; lane++) {
    uint64_t word;
    memcpy(&word, block + 8 * lane, 8);
    sum->lanes[lane] = rotate_left(sum->lanes[lane] + word * kPrime2, 31) * kPrime1;
  }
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
    mix_block(sum, sum->pending);
    sum->pending_length = 0;
  }
  for (; count >= 32; bytes += 32, count -= 32) mix_block(sum, bytes);
  memcpy(sum->pending, bytes, count);
  sum->pending_length = count;
}

uint64_t checksum_value(Checksum sum) {
  memset(sum.pending + sum.pending_length, 0, sizeof sum.pending - sum.pending_length);
  mix_block(&sum, sum.pending);
  uint64_t value = sum.length * kPrime1;
  for (uint64_t lane : sum.lanes) value = rotate_left(value ^ lane, 27) * kPrime2;
  return value ^ (value >> 29);
}

// ------------------------------------------------------------- finding

void birth_time_of(int fd, int64_t* seconds, uint64_t* nanoseconds) {
  struct statx status;
  *seconds = 0;
  *nanoseconds = 0;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) == 0 &&
      (status.stx_mask & STATX_BTIME)) {
    *seconds = status.stx_btime.tv_sec;
    *nanoseconds = status.stx_btime.tv_nsec;
  }
}

bool same_birth(int archive_fd, const Header& header) {
  int64_t seconds;
  uint64_t nanoseconds;
  birth_time_of(archive_fd, &seconds, &nanoseconds);
  return header.birth_seconds == seconds && header.birth_nanoseconds == nanoseconds;
}

// The journal's name beside the end of archive_path's chain of links; false
// when there is none or it would be too long.
bool name_journal(char (&path)[PATH_MAX]) {
  char target[PATH_MAX];
  return archive_link_target(target) &&
         snprintf(path, sizeof path, "%s%s", target, kJournalSuffix) <
             static_cast<int>(sizeof path);
}

void locate() { journal.has_path = name_journal(journal.path); }

// kUnreadable: a file that this user may not read (a journal is made with
// mode 0600), so it may well be a journal of this archive.
enum class Found { kNone, kForeign, kUnreadable, kIncomplete, kComplete };

bool lengths_agree(const Header& header, int64_t archive_length) {
  auto old_length = static_cast<int64_t>(header.old_length);
  auto start = static_cast<int64_t>(header.region_start);
  if (header.kind != kAppend && header.kind != kRewrite) return false;
  if (start < ARCHIVE_MAGIC_LENGTH || start > old_length ||
      header.region_length > header.old_length - header.region_start)
    return false;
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
  int64_t left = static_cast<int64_t>(header.region_length);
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
// file by what a journal is made with: this user's, one link, mode 0600 or
// less, and bytes that agree with the magic as far as both go.
bool cut_short_header(int fd, const struct stat& status) {
  if (status.st_size >= kHeaderSize || status.st_uid != geteuid() ||
      status.st_nlink != 1 || (status.st_mode & 0177) != 0)
    return false;
  char start[sizeof kMagic];
  size_t length = std::min(sizeof start, static_cast<size_t>(status.st_size));
  return read_all_at(fd, start, length, 0) && memcmp(start, kMagic, length) == 0;
}

// What lies under the journal's name. On kIncomplete and kComplete, *fd is
// the journal open for reading and *header its header.
Found examine(int archive_fd, const struct stat& archive_status, int* fd,
              Header* header) {
  *fd = open(journal.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (*fd == -1) {
    switch (errno) {
      case ENOENT:
      case ENAMETOOLONG:
      case ENOTDIR: return Found::kNone;
      case EACCES:
      case EPERM: return Found::kUnreadable;
      case ELOOP:  // a symbolic link
      case ENXIO:  // a socket
      case ENODEV:
      case EOPNOTSUPP: return Found::kForeign;
      default:
        // Out of descriptors or memory, a failing device: whether a journal
        // is there cannot be told, and the archive may be torn.
        fail_with_path(journal.path);
    }
  }
  struct stat status;
  Found found = Found::kForeign;
  Trailer trailer;
  bool regular = fstat(*fd, &status) == 0 && S_ISREG(status.st_mode);
  if (regular && cut_short_header(*fd, status)) {
    found = Found::kIncomplete;
  } else if (regular && status.st_size >= kHeaderSize &&
             read_all_at(*fd, header, sizeof *header, 0) &&
             memcmp(header->magic, kMagic, sizeof kMagic) == 0 &&
             header->device == static_cast<uint64_t>(archive_status.st_dev) &&
             header->inode == static_cast<uint64_t>(archive_status.st_ino) &&
             same_birth(archive_fd, *header) &&
             lengths_agree(*header, archive_status.st_size)) {
    int64_t whole =
        kHeaderSize + static_cast<int64_t>(header->region_length) + kTrailerSize;
    if (status.st_size < whole) {
      found = Found::kIncomplete;
    } else if (status.st_size == whole &&
               read_all_at(*fd, &trailer, sizeof trailer, whole - kTrailerSize)) {
      // A struck-out mark: the update was done, but the name could not go.
      if (memcmp(trailer.mark, kCompleteMark, sizeof kCompleteMark) != 0)
        found = Found::kIncomplete;
      else if (checksum_matches(*fd, *header, trailer.checksum))
        found = Found::kComplete;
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
  for (int attempt = 0;; attempt++) {
    if (ftruncate(archive_fd, static_cast<off_t>(header.old_length)) == 0) return true;
    if (attempt == 3) return false;
  }
}

[[noreturn]] void fail_restore_later() {
  fatal_with_text(
      "%s: could not be put back from %s (%s); the next command on it will "
      "restore it",
      shown_text(stderr, archive_path), shown_text(stderr, journal.path),
      strerror(errno));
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

[[noreturn]] void fail_foreign() {
  fatal_with_text(
      "%s: not an undo journal of %s; the archive is not updated while it is "
      "there",
      shown_text(stderr, journal.path), shown_text(stderr, archive_path));
}

// ------------------------------------------------------------- writing

bool journal_held() { return journal.fd != -1 || journal.by_name; }

void let_go() {
  if (journal.fd != -1) close(journal.fd);
  journal.fd = -1;
  journal.by_name = false;
  journal.linked = false;
  journal.restore_on_fatal = false;
}

// The journal open for striking out its mark: its own descriptor, or, for
// one held by its name, that name opened again (the caller closes it); -1
// (errno 0) when the name no longer is this journal.
int open_to_strike() {
  if (!journal.by_name) return journal.fd;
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

void discard() {
  if (!journal_held()) return;
  if (journal.linked && !unlink_retrying(journal.path)) {
    // A name that stays must not undo the update: strike out the mark, so
    // that the next command takes it for an incomplete journal.
    Trailer struck{};
    int64_t whole = kHeaderSize + static_cast<int64_t>(journal.header.region_length);
    int fd = open_to_strike();
    bool struck_out =
        fd != -1 && pwrite(fd, &struck, sizeof struck, whole) == sizeof struck;
    int saved_errno = errno;
    if (journal.by_name && fd != -1) close(fd);
    let_go();
    if (!struck_out && !(fd == -1 && saved_errno == 0)) {
      errno = saved_errno;
      fail_with_path(journal.path);
    }
    return;
  }
  let_go();
}

// Registered with the fatal reports when a journal is begun.
void roll_back() {
  if (!journal_held()) return;
  int saved_errno = errno;
  bool keep = false;
  if (journal.restore_on_fatal) {
    journal.restore_on_fatal = false;
    if (!put_back(journal.archive_fd, journal.fd, journal.header)) {
      warnx(
          "%s: could not be put back from %s (%s); the next command on it "
          "will restore it",
          shown_text(stderr, archive_path), shown_text(stderr, journal.path),
          strerror(errno));
      keep = true;
    }
  } else if (journal.header.kind == kAppend && archive_rollback_failed) {
    keep = true;  // the append could not be cut back: the next command does it
  }
  if (keep) {
    let_go();
  } else {
    discard();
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

int create_in_place() {
  int fd = open(journal.path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd != -1) journal.linked = true;
  return fd;
}

// A new journal file open for writing; whether it already has its name is
// left in journal.linked. -1 when none can be made there. An append's
// journal is one write: made in place, it needs no link, and a run killed
// before that write leaves an empty file, which a recovery removes.
int create_file(bool in_place) {
  journal.linked = false;
  if (in_place) return create_in_place();
  char directory[PATH_MAX];
  archive_directory_of(journal.path, directory, sizeof directory);
  int fd = open_nameless_file(directory, 0600, true);
  if (fd != -1 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  return create_in_place();
}

// Gives a journal written without a name its name; never over anything.
// False when it cannot; *refused then tells whether the update may go on
// without a journal (the directory refuses it, or /proc is not mounted to
// link through).
bool link_into_place(bool* refused) {
  if (journal.linked) return true;
  if (!link_nameless_file(journal.fd, journal.path)) {
    if (errno == EEXIST) fail_foreign();  // appeared since the archive was opened
    *refused = directory_refuses(errno) || errno == ENOENT;
    return false;
  }
  journal.linked = true;
  return true;
}

bool begin(int archive_fd, const Header& header, bool in_place) {
  if (!journal.has_path) return false;
  fatal_add_rollback(roll_back);
  journal.header = header;
  journal.archive_fd = archive_fd;
  journal.fd = create_file(in_place);
  if (journal.fd == -1) {
    if (errno == EEXIST) fail_foreign();
    journal.header = Header{};
    if (!directory_refuses(errno)) fail_with_path(journal.path);
    return false;
  }
  return true;
}

// Drops a journal that could not be written whole: nothing of it stays.
void drop_unfinished() {
  int saved_errno = errno;
  journal.restore_on_fatal = false;
  if (journal.linked) unlink_retrying(journal.path);
  close(journal.fd);
  journal.fd = -1;
  journal.linked = false;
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
    if (identity.stx_mask & STATX_BTIME) {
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
  return header;
}

// Copies the region from the archive into the journal behind the header,
// adding it to the checksum.
bool copy_region(Checksum* sum) {
  int64_t offset = static_cast<int64_t>(journal.header.region_start);
  int64_t left = static_cast<int64_t>(journal.header.region_length);
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(left, kCopyBufferSize));
    if (!read_all_at(journal.archive_fd, buffer(), chunk, offset)) {
      drop_unfinished();
      if (errno == 0) fail_bad_format();  // cut short meanwhile
      fail_with_path(archive_path);
    }
    checksum_add(sum, buffer(), chunk);
    if (!write_all(journal.fd, buffer(), chunk)) return false;
    offset += static_cast<int64_t>(chunk);
    left -= static_cast<int64_t>(chunk);
  }
  return true;
}

}  // namespace

void journal_reset() { journal = Journal{}; }

void journal_recover(int archive_fd, bool updating) {
  journal = Journal{};
  locate();
  if (!journal.has_path) return;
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
  Found found = examine(archive_fd, archive_status, &fd, &header);
  if (found == Found::kNone) return;
  if (found == Found::kForeign) {
    if (updating) fail_foreign();
    return;
  }
  if (found == Found::kUnreadable) {
    if (updating) fail_with_path(journal.path);
    fail_reader_cannot_recover();
  }
  if (!updating) {
    // A reader recovers under the exclusive lock, then reads under the
    // shared one again; what it found may be gone by the time it holds it.
    close(fd);
    archive_lock(archive_fd, LOCK_EX);
    found = examine(archive_fd, archive_status, &fd, &header);
    if (found == Found::kUnreadable) fail_reader_cannot_recover();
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
  journal = Journal{};
  locate();
  struct stat status;
  if (journal.has_path && lstat(journal.path, &status) == 0) fail_foreign();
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
  if (!begin(archive_fd, header, true)) return false;
  struct {
    Header header;
    Trailer trailer;
  } whole{};
  whole.header = header;
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  whole.trailer.checksum = checksum_value(sum);
  memcpy(whole.trailer.mark, kCompleteMark, sizeof kCompleteMark);
  if (!write_all(journal.fd, &whole, sizeof whole)) return write_failed_give_up();
  struct stat status;
  if (fstat(journal.fd, &status) == 0) {
    journal.device = status.st_dev;
    journal.inode = status.st_ino;
    journal.by_name = true;
    close(journal.fd);
    journal.fd = -1;
  }
  return true;
}

bool journal_begin_rewrite(int archive_fd, int64_t region_start, int64_t region_end,
                           int64_t old_length, int64_t new_length) {
  // Old bytes behind the region are never written over: in place, or cut
  // off by the last step.
  Header header = header_for(archive_fd, kRewrite, region_start,
                             std::min(region_end, old_length), old_length, new_length);
  if (!begin(archive_fd, header, false)) return false;
  Checksum sum;
  checksum_add(&sum, &header, sizeof header);
  if (!write_all(journal.fd, &header, sizeof header) || !copy_region(&sum))
    return write_failed_give_up();
  Trailer trailer{checksum_value(sum), {}};
  memcpy(trailer.mark, kCompleteMark, sizeof kCompleteMark);
  if (!write_all(journal.fd, &trailer, sizeof trailer)) return write_failed_give_up();
  bool refused = false;
  if (!link_into_place(&refused)) return give_up(refused);
  journal.restore_on_fatal = true;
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

void journal_finish() {
  journal.restore_on_fatal = false;
  if (journal_kept_at_finish && journal_held()) {
    let_go();
    return;
  }
  discard();
}
