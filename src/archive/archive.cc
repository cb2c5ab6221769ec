#include "archive/archive.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/reader_state.h"
#include "archive/temp_file.h"
#include "driver/options.h"
#include "support/diagnostics.h"
#include "support/io.h"

int archive_opened_for_update = 0;
const char* archive_path = nullptr;
bool archive_was_created = false;
int64_t archive_rollback_length = -1;
int archive_rollback_fd = -1;
const char* archive_fatal_unlink_path = nullptr;
void (*archive_fatal_hook)() = nullptr;

void fail_with_path(const char* path) {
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
  warn("%s", path);
  fatal_exit(1);
}

void fail_bad_format() {
  errno = EINVAL;
  fail_with_path(archive_path);
}

static bool lock_error_is_fatal(int error) {
  switch (error) {
    case ESRCH: case EINTR: case EBADF: case EAGAIN: case EACCES:
    case EFAULT: case EISDIR: case EINVAL: case EMFILE: case EFBIG:
    case EROFS: case EDEADLK: case ESTALE: case EOVERFLOW:
      return true;
    default:
      return false;
  }
}

static void lock_archive(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == -1 && lock_error_is_fatal(errno))
    fail_with_path(archive_path);
}

// The directory part of archive_path, for the new archive's temporary name.
static void archive_directory(char* directory, size_t size) {
  const char* slash = strrchr(archive_path, '/');
  if (slash == nullptr) {
    snprintf(directory, size, ".");
  } else if (slash == archive_path) {
    snprintf(directory, size, "/");
  } else {
    snprintf(directory, size, "%.*s", static_cast<int>(slash - archive_path),
             archive_path);
  }
}

// Makes a missing archive appear with its signature in one step: it is
// written under a unique name beside the archive and linked into place.
// Returns the locked descriptor, or -1 when another process created the
// archive first.
static int create_archive() {
  char directory[PATH_MAX];
  archive_directory(directory, sizeof directory);
  char name[PATH_MAX];
  if (snprintf(name, sizeof name, "%s/ar.XXXXXX", directory) >=
      static_cast<int>(sizeof name)) {
    errno = ENAMETOOLONG;
    fail_with_path(archive_path);
  }

  sigset_t previous;
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous);
  int fd = mkstemp(name);
  if (fd == -1) fail_with_path(archive_path);
  mode_t mask = umask(0);
  umask(mask);
  bool written = fchmod(fd, 0666 & ~mask) == 0 &&
                 (flock(fd, LOCK_EX | LOCK_NB) == 0 || !lock_error_is_fatal(errno)) &&
                 write_all(fd, ARCHIVE_MAGIC, ARCHIVE_MAGIC_LENGTH);
  int link_result = written ? link(name, archive_path) : -1;
  int saved_errno = errno;
  unlink_retrying(name);
  sigprocmask(SIG_SETMASK, &previous, nullptr);

  if (link_result == 0) return fd;
  close(fd);
  if (written && saved_errno == EEXIST) return -1;
  errno = saved_errno;
  fail_with_path(archive_path);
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
    if (magic[0] == 0xca && magic[1] == 0xfe && magic[2] == 0xba &&
        magic[3] == 0xbe)
      fprintf(stderr,
              "ar: %s is a fat file (use pelmark(1) or vusk(1) and ar(1) on "
              "it)\n",
              archive_path);
    fail_bad_format();
  }
}

int archive_open(int mode) {
  int fd = -1;
  archive_was_created = false;
  if (mode & O_CREAT) {
    int access_mode = mode & ~O_CREAT;
    // Another process may create or remove the archive between the tries.
    for (int attempt = 0; fd == -1; attempt++) {
      fd = open(archive_path, access_mode);
      if (fd != -1) break;
      if (errno != ENOENT || attempt == 8) fail_with_path(archive_path);
      fd = create_archive();
      if (fd != -1) {
        archive_was_created = true;
        if (!(option_flags & OPT_QUIET_CREATE))
          warnx("creating archive %s", archive_path);
      }
    }
  } else {
    fd = open(archive_path, mode, 0666);
    if (fd == -1) fail_with_path(archive_path);
  }
  if (!archive_was_created) {
    lock_archive(fd);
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
