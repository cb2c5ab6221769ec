#include "archive/temp_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "archive/archive.h"
#include "driver/options.h"
#include "support/io.h"

static int temp_dir_looked_up = 0;

void temp_file_reset_for_testing() {
  temp_dir_looked_up = 0;
  temp_dir = nullptr;
}

static void build_template(char* name, size_t size) {
  if (!temp_dir_looked_up && temp_dir == nullptr) {
    temp_dir = getenv("TMPDIR");
    temp_dir_looked_up = 1;
  }
  if (temp_dir == nullptr) {
    snprintf(name, size, "/tmp/ar.XXXXXX");
    return;
  }
  if (snprintf(name, size, "%s/%s", temp_dir, "ar.XXXXXX") >=
      static_cast<int>(size)) {
    errno = ENAMETOOLONG;
    fail_with_path("temporary file");
  }
}

int temp_file_create() {
  char name[PATH_MAX];
  build_template(name, sizeof name);

  sigset_t all, previous;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous);
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd == -1) fail_with_path("temporary file");
  unlink_retrying(name);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return fd;
}
