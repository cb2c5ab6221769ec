// The staging file: made in TMPDIR or the directory l chose, without a name.
#include "archive/temp_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/reports.h"
#include "options/run_options.h"
#include "support/io.h"
#include "support/nameless_file.h"
#include "support/signals.h"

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

// The last part of a temporary file's name, as mkostemp takes it.
static constexpr char kTemplateName[] = "ar.XXXXXX";

static void build_template(char* name, size_t size) {
  const char* directory = chosen_directory();
  if (directory == nullptr) {
    snprintf(name, size, "/tmp/%s", kTemplateName);
    return;
  }
  if (snprintf(name, size, "%s/%s", directory, kTemplateName) >= static_cast<int>(size)) {
    errno = ENAMETOOLONG;
    fail_with_path("temporary file");
  }
}

int temp_file_create() {
  char name[PATH_MAX];
  build_template(name, sizeof name);

  // The template's directory part, its slash included.
  char directory[PATH_MAX];
  size_t directory_length = strlen(name) - (sizeof kTemplateName - 1);
  memcpy(directory, name, directory_length);
  directory[directory_length] = '\0';

  sigset_t previous;
  block_terminating_signals(&previous);
  // A file without a name from the start, where the file system has them;
  // otherwise (and for every failure, which mkostemp then reports as it
  // finds it) one whose name lives only until the unlink.
  int fd = open_nameless_file(directory, 0600, false);
  if (fd == -1) {
    fd = mkostemp(name, O_CLOEXEC);
    if (fd == -1) fail_with_path("temporary file");
    unlink_retrying(name);
  }
  restore_signal_mask(&previous);
  return fd;
}
