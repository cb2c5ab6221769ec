#include "archive/temp_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "archive/archive.h"
#include "options/run_options.h"
#include "support/io.h"

// TMPDIR, read once, and only while l has chosen no directory.
static const char* looked_up_dir = nullptr;
static bool looked_up = false;

void temp_file_reset_for_testing() {
  looked_up = false;
  looked_up_dir = nullptr;
}

static const char* chosen_directory() {
  if (temp_dir != nullptr) return temp_dir;
  if (!looked_up) {
    looked_up_dir = getenv("TMPDIR");
    looked_up = true;
  }
  return looked_up_dir;
}

static void build_template(char* name, size_t size) {
  const char* directory = chosen_directory();
  if (directory == nullptr) {
    snprintf(name, size, "/tmp/ar.XXXXXX");
    return;
  }
  if (snprintf(name, size, "%s/%s", directory, "ar.XXXXXX") >= static_cast<int>(size)) {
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
