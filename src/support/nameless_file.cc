// Nameless files: opened with O_TMPFILE, linked into place through their
// /proc/self/fd entry.
#include "support/nameless_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>

int open_nameless_file(const char* directory, mode_t mode, bool linkable) {
  return open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC | (linkable ? 0 : O_EXCL), mode);
}

bool link_nameless_file(int fd, const char* path) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}
