#include "archive/archive.h"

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

#include "archive/reader_state.h"
#include "archive/temp_file.h"
#include "options/run_options.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/process_start.h"
#include "support/terminal_text.h"

int archive_opened_for_update = 0;
bool archive_was_created = false;
bool archive_changed = false;
int64_t archive_rollback_length = -1;
int archive_rollback_fd = -1;
const char* archive_fatal_unlink_path = nullptr;
void (*archive_fatal_hook)() = nullptr;

// Registered with the fatal reports by archive_open, before anything can
// arm it.
static void roll_back() {
  int saved_errno = errno;
  if (archive_fatal_hook != nullptr) {
    void (*hook)() = archive_fatal_hook;
    archive_fatal_hook = nullptr;
    hook();
  }
  if (archive_rollback_length >= 0) {
    ftruncate(archive_rollback_fd, archive_rollback_length);
    archive_rollback_length = -1;
  }
  if (archive_fatal_unlink_path != nullptr) {
    unlink(archive_fatal_unlink_path);
    archive_fatal_unlink_path = nullptr;
  }
  errno = saved_errno;
}

void fail_with_path(const char* path) {
  fatal_with_errno("%s", shown_text(stderr, path));
}

void fail_with_text(const char* path, const char* text) {
  fatal_with_text("%s: %s", shown_text(stderr, path), text);
}

void fail_to_open(const char* path) {
  if (errno == 0) fail_with_text(path, "not a regular file");
  fail_with_path(path);
}

void fail_bad_format() {
  errno = EINVAL;
  fail_with_path(archive_path);
}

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

// Readers share the archive; an update holds it alone.
static void lock_archive(int fd, int mode) {
  int operation = (mode & O_ACCMODE) == O_RDONLY ? LOCK_SH : LOCK_EX;
  if (flock(fd, operation | LOCK_NB) == -1 && lock_error_is_fatal(errno))
    fail_with_path(archive_path);
}

// The directory part of path, for the new archive's temporary name.
static void directory_of(const char* path, char* directory, size_t size) {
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

// Where a missing archive is to be created: archive_path itself or, when
// that is a symbolic link to nothing, the name its chain of links ends in.
// A relative target counts from the directory of its link.
static void creation_path(char (&path)[PATH_MAX]) {
  constexpr int kMaxLinks = 40;
  if (snprintf(path, sizeof path, "%s", archive_path) >= PATH_MAX) fail_name_too_long();
  for (int links = 0;; links++) {
    struct stat status;
    if (lstat(path, &status) == -1 || !S_ISLNK(status.st_mode)) return;
    if (links == kMaxLinks) {
      errno = ELOOP;
      fail_with_path(archive_path);
    }
    char target[PATH_MAX];
    ssize_t length = readlink(path, target, sizeof target);
    if (length == -1) fail_with_path(archive_path);
    if (length == PATH_MAX) fail_name_too_long();
    target[length] = '\0';
    const char* slash = strrchr(path, '/');
    int kept =
        target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
    char next[PATH_MAX];
    if (snprintf(next, sizeof next, "%.*s%s", kept, path, target) >= PATH_MAX)
      fail_name_too_long();
    memcpy(path, next, sizeof next);
  }
}

// Makes a missing archive appear with its signature in one step: it is
// written under a unique name beside the archive and linked into place.
// Returns the locked descriptor, or -1 when another process created the
// archive first.
static int create_archive() {
  char path[PATH_MAX];
  creation_path(path);
  char directory[PATH_MAX];
  directory_of(path, directory, sizeof directory);
  char name[PATH_MAX];
  if (snprintf(name, sizeof name, "%s/ar.XXXXXX", directory) >=
      static_cast<int>(sizeof name))
    fail_name_too_long();

  sigset_t previous;
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous);
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd == -1) fail_with_path(archive_path);
  bool written = fchmod(fd, 0666 & ~current_umask()) == 0 &&
                 (flock(fd, LOCK_EX | LOCK_NB) == 0 || !lock_error_is_fatal(errno)) &&
                 write_all(fd, ARCHIVE_MAGIC, ARCHIVE_MAGIC_LENGTH);
  int link_result = written ? link(name, path) : -1;
  int saved_errno = errno;
  unlink_retrying(name);
  sigprocmask(SIG_SETMASK, &previous, nullptr);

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

static void check_signature(int fd) {
  unsigned char magic[ARCHIVE_MAGIC_LENGTH];
  ssize_t got;
  do {
    got = read(fd, magic, sizeof magic);
  } while (got < 0 && errno == EINTR);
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

int archive_open(int mode) {
  fatal_add_rollback(roll_back);
  int fd = -1;
  archive_was_created = false;
  if (mode & O_CREAT) {
    int access_mode = mode & ~O_CREAT;
    // Another process may create or remove the archive between the tries.
    for (int attempt = 0; fd == -1; attempt++) {
      fd = open_regular_file(archive_path, access_mode);
      if (fd != -1) break;
      if (errno != ENOENT || attempt == 8) fail_to_open(archive_path);
      fd = create_archive();
      if (fd != -1) {
        archive_was_created = true;
        archive_changed = true;
        if (!(option_flags & OPT_QUIET_CREATE))
          warnx("creating archive %s", shown_text(stderr, archive_path));
      }
    }
  } else {
    fd = open_regular_file(archive_path, mode);
    if (fd == -1) fail_to_open(archive_path);
  }
  if (!archive_was_created) {
    lock_archive(fd, mode);
    check_signature(fd);
  }
  if ((mode & O_ACCMODE) == O_RDWR) archive_opened_for_update = 1;
  reader_attach(fd);
  return fd;
}

void archive_close(int fd) {
  reader_attach(-1);
  close(fd);
}
