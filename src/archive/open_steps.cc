// The steps of an open (create, lock, signature, attach) and the name the
// archive's links end in.
#include "archive/open_steps.h"

#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/format.h"
#include "archive/reader.h"
#include "archive/reports.h"
#include "archive/run_flags.h"
#include "options/run_options.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/nameless_file.h"
#include "support/process_start.h"
#include "support/signals.h"
#include "support/terminal_text.h"

static bool lock_error_is_fatal(int error) {
  switch (error) {
    case ESRCH:
    case EINTR:
    case EBADF:
    case EAGAIN:
    case EACCES:
    case EFAULT:
    case EISDIR:
    case EINVAL:
    case EMFILE:
    case EFBIG:
    case EROFS:
    case EDEADLK:
    case ESTALE:
    case EOVERFLOW: return true;
    default: return false;
  }
}

void archive_lock(int fd, int operation) {
  if (flock(fd, operation | LOCK_NB) == -1 && lock_error_is_fatal(errno))
    fail_with_path(archive_path);
}

void archive_lock_for(int fd, int mode) {
  archive_lock(fd, (mode & O_ACCMODE) == O_RDONLY ? LOCK_SH : LOCK_EX);
}

void archive_directory_of(const char* path, char* directory, size_t size) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(directory, size, ".");
  } else if (slash == path) {
    snprintf(directory, size, "/");
  } else {
    snprintf(directory, size, "%.*s", static_cast<int>(slash - path), path);
  }
}

[[noreturn]] static void fail_name_too_long() {
  errno = ENAMETOOLONG;
  fail_with_path(archive_path);
}

// The rule the kernel applies to the links it follows when
// fs.protected_symlinks is on, kept here whatever that setting, since these
// links are resolved by hand: in a sticky directory that others may write,
// only a link of the running user or of the directory's owner is followed.
// Someone else's link there may point where they want this user to write.
// False with errno set when the link is not to be followed.
static bool link_may_be_followed(const char* link_path, const struct stat& link) {
  char directory[PATH_MAX];
  archive_directory_of(link_path, directory, sizeof directory);
  struct stat parent;
  if (stat(directory, &parent) == -1) return false;
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((parent.st_mode & kShared) != kShared) return true;
  if (link.st_uid == geteuid() || link.st_uid == parent.st_uid) return true;
  errno = EACCES;
  return false;
}

bool archive_link_target(char (&path)[PATH_MAX]) {
  constexpr int kMaxLinks = 40;
  if (snprintf(path, sizeof path, "%s", archive_path) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  for (int links = 0;; links++) {
    struct stat status;
    if (lstat(path, &status) == -1 || !S_ISLNK(status.st_mode)) return true;
    if (links == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    if (!link_may_be_followed(path, status)) return false;
    char target[PATH_MAX];
    ssize_t length = readlink(path, target, sizeof target);
    if (length == -1) return false;
    if (length == PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    target[length] = '\0';
    const char* slash = strrchr(path, '/');
    int kept =
        target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
    char next[PATH_MAX];
    if (snprintf(next, sizeof next, "%.*s%s", kept, path, target) >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    memcpy(path, next, sizeof next);
  }
}

// Where a missing archive is to be created: archive_path itself or, when
// that is a symbolic link to nothing, the name its chain of links ends in.
static void creation_path(char (&path)[PATH_MAX]) {
  if (!archive_link_target(path)) fail_with_path(archive_path);
}

// The new archive's signature and lock, on its still nameless file. Under
// AR_SYNC the signature is on the device before the name can be: a power
// cut never leaves an empty file of the archive's name.
static bool prepare_new_archive(int fd) {
  return fchmod(fd, 0666 & ~current_umask()) == 0 &&
         (flock(fd, LOCK_EX | LOCK_NB) == 0 || !lock_error_is_fatal(errno)) &&
         write_all(fd, ARCHIVE_MAGIC, ARCHIVE_MAGIC_LENGTH) &&
         (!sync_updates || sync_data(fd));
}

// The archive made without any name and linked into place, where the file
// system allows: then not even a killed run leaves a file behind. Returns
// the descriptor, -1 when another process created the archive first, or -2
// when this way is closed (the caller then takes the named one, which
// meets and reports the same faults).
static int create_nameless(const char* directory, const char* path) {
  int fd = open_nameless_file(directory, 0600, true);
  if (fd == -1) return -2;
  if (prepare_new_archive(fd) && link_nameless_file(fd, path)) return fd;
  int saved_errno = errno;
  close(fd);
  return saved_errno == EEXIST ? -1 : -2;
}

// Makes a missing archive appear with its signature in one step: it is
// written without a name, or under a unique name beside the archive, and
// linked into place. Returns the locked descriptor, or -1 when another
// process created the archive first.
static int create_archive() {
  char path[PATH_MAX];
  creation_path(path);
  char directory[PATH_MAX];
  archive_directory_of(path, directory, sizeof directory);
  char name[PATH_MAX];
  if (snprintf(name, sizeof name, "%s/ar.XXXXXX", directory) >=
      static_cast<int>(sizeof name))
    fail_name_too_long();

  sigset_t previous;
  block_terminating_signals(&previous);
  int fd = create_nameless(directory, path);
  if (fd != -2) {
    restore_signal_mask(&previous);
    return fd;
  }
  fd = mkostemp(name, O_CLOEXEC);
  if (fd == -1) fail_with_path(archive_path);
  bool written = prepare_new_archive(fd);
  int link_result = written ? link(name, path) : -1;
  int saved_errno = errno;
  unlink_retrying(name);
  restore_signal_mask(&previous);

  if (link_result == 0) return fd;
  close(fd);
  if (written && saved_errno == EEXIST) return -1;
  errno = saved_errno;
  fail_with_path(archive_path);
}

// The big-endian magic number of a fat (multi-architecture) file.
static bool starts_with_fat_magic(const unsigned char* bytes) {
  uint32_t first_word = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                        uint32_t{bytes[2]} << 8 | bytes[3];
  return first_word == FAT_MAGIC;
}

void archive_check_signature(int fd) {
  unsigned char magic[ARCHIVE_MAGIC_LENGTH];
  ssize_t got = retry_interrupted([&] { return read(fd, magic, sizeof magic); });
  if (got < 0) fail_with_path(archive_path);
  if (got < ARCHIVE_MAGIC_LENGTH) fail_bad_format();
  if (memcmp(magic, ARCHIVE_MAGIC, ARCHIVE_MAGIC_LENGTH) != 0) {
    if (starts_with_fat_magic(magic))
      report_with_fixed_prefix(
          "%s is a fat file (use pelmark(1) or vusk(1) and ar(1) on it)",
          shown_text(stderr, archive_path));
    fail_bad_format();
  }
}

int archive_create() {
  int fd = create_archive();
  if (fd == -1) return -1;
  archive_note_changed();
  if (!(option_flags & OPT_QUIET_CREATE))
    warnx("creating archive %s", shown_text(stderr, archive_path));
  return fd;
}

void archive_attach(int fd, int mode) {
  if ((mode & O_ACCMODE) == O_RDWR) archive_opened_for_update = true;
  reader_attach(fd);
}

void archive_close(int fd) {
  reader_attach(-1);
  close(fd);
}
