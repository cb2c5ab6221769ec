#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "archive/member_writer.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "options/run_options.h"
#include "support/terminal_text.h"

// A stored name comes from the archive: it may name nothing but a file in
// the current directory.
static bool stored_name_is_safe(const char* name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strchr(name, '/') == nullptr;
}

static bool target_is_newer(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && status.st_mtime > current_member.date;
}

// The archive being read: x never writes over it, under whatever name.
static struct stat archive_status;

// Reports an existing target that x must not write into: anything but a
// regular file (a symbolic link is never followed), or the archive itself.
static bool target_is_refused(const char* path, const struct stat& status) {
  if (S_ISLNK(status.st_mode)) {
    warnx("%s: is a symbolic link, not extracted", shown_text(stderr, path));
  } else if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    warn("%s", shown_text(stderr, path));
  } else if (!S_ISREG(status.st_mode)) {
    warnx("%s: is not a regular file, not extracted", shown_text(stderr, path));
  } else if (status.st_dev == archive_status.st_dev &&
             status.st_ino == archive_status.st_ino) {
    warnx("%s: is the archive, not extracted", shown_text(stderr, path));
  } else {
    return false;
  }
  return true;
}

// An existing file is checked on the open descriptor before it is cut, so
// that neither a link swapped in meanwhile nor a FIFO (which cannot block
// the open) is written.
static int open_existing_target(const char* path) {
  struct stat status;
  if (lstat(path, &status) == -1) {
    warn("%s", shown_text(stderr, path));
    return -1;
  }
  if (target_is_refused(path, status)) return -1;
  int out = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (out == -1) {
    warn("%s", shown_text(stderr, path));
    return -1;
  }
  bool refused = fstat(out, &status) == 0 && target_is_refused(path, status);
  if (!refused && ftruncate(out, 0) == -1) {
    warn("%s", shown_text(stderr, path));
    refused = true;
  }
  if (refused) {
    close(out);
    return -1;
  }
  return out;
}

// Opens path for the member's data; *created tells that no file was there
// before. Returns -1 once the reason is reported.
static int open_target(const char* path, bool* created) {
  int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0200);
  *created = out != -1;
  if (out != -1) return out;
  if (errno != EEXIST) {
    warn("%s", shown_text(stderr, path));
    return -1;
  }
  return open_existing_target(path);
}

static void set_times(int out, const char* path) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(current_member.date);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (futimens(out, times) == -1) warn("utimes: %s", shown_text(stderr, path));
}

// Writes the current member into path; false when it was not written. A
// failed write is reported for path, and a file that the write created is
// removed again, also when a fault of the archive ends the run.
static bool extract_member(copy_spec* transfer, const char* path) {
  bool created;
  int out = open_target(path, &created);
  if (out == -1) {
    member_skip();
    return false;
  }
  if (option_flags & OPT_VERBOSE) printf("x - %s\n", shown_text(stdout, path));
  transfer->dest_fd = out;
  transfer->dest_name = path;
  if (created) archive_fatal_unlink_path = path;
  bool written = member_copy_data_out(*transfer, current_member.size);
  archive_fatal_unlink_path = nullptr;
  if (!written) {
    warn("%s", shown_text(stderr, path));
  } else {
    // Permission bits only: a set-id or sticky bit from an archive is not
    // given to a file.
    if (fchmod(out, current_member.mode & 0777) == -1) warn("chmod: %s", shown_text(stderr, path));
    if (option_flags & OPT_KEEP_DATE) set_times(out, path);
  }
  if (close(out) == -1 && written && errno != EINTR) {
    warn("%s", shown_text(stderr, path));
    written = false;
  }
  if (!written && created) unlink(path);
  return written;
}

int cmd_extract(char** operands) {
  int fd = archive_open(O_RDONLY);
  if (fstat(fd, &archive_status) == -1) fail_with_path(archive_path);
  copy_spec transfer{fd, archive_path, -1, nullptr, PAD_ON_READ};
  bool extract_all = operands[0] == nullptr;
  int status = 0;
  const char* path;
  while (next_selected_member(operands, &path)) {
    if (extract_all && !stored_name_is_safe(path)) {
      warnx("%s: unsafe member name, not extracted", shown_text(stderr, path));
      status = 1;
      member_skip();
      continue;
    }
    if ((option_flags & OPT_NEWER_ONLY) && target_is_newer(path)) {
      member_skip();
      continue;
    }
    if (!extract_member(&transfer, path)) {
      status = 1;
      continue;
    }
    if (!extract_all && operand_list_empty(operands)) break;
  }
  archive_close(fd);
  return finish_with_unmatched_operands(operands, status);
}
