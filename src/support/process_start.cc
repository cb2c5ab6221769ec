// Closed standard descriptors occupied, SIGCHLD and SIGXFSZ set, the umask
// read, and the inherited actions given back to a child.
#include "support/process_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "support/fatal.h"

static bool closed_at_start[3];

static void occupy_if_closed(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  closed_at_start[fd] = true;
  // open takes the lowest free descriptor, which is fd: the ones below it
  // are open by now. Read-only: what is written to it was not delivered,
  // and fails with EBADF as it would have on the closed descriptor.
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd == fd) return;
  // Standard error can tell why, unless it is the one missing.
  if (fd != 2 && fcntl(2, F_GETFD) != -1) fatal_with_errno("/dev/null");
  fatal_end(1);
}

static struct sigaction inherited_file_size_action;
static bool file_size_action_recorded = false;

void prepare_process() {
  for (int fd = 0; fd <= 2; fd++) occupy_if_closed(fd);
  signal(SIGCHLD, SIG_DFL);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  file_size_action_recorded =
      sigaction(SIGXFSZ, &ignore, &inherited_file_size_action) == 0;
}

bool standard_stream_was_closed(int fd) {
  return fd >= 0 && fd <= 2 && closed_at_start[fd];
}

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

void restore_inherited_signals() {
  if (file_size_action_recorded) sigaction(SIGXFSZ, &inherited_file_size_action, nullptr);
}
