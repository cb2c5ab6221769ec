// Index tool for the end-to-end tests. It appends its argument vector, one
// argument per line and a line "--" after them, to the file named by
// FAKE_RANLIB_LOG, then ends as FAKE_RANLIB_END asks: "exit:N", "signal:N",
// or by default with status 0. With FAKE_RANLIB_FDS set, it first appends
// to that file every descriptor it inherited beyond 0, 1 and 2, as
// "N -> what it refers to", and a line "--". With FAKE_RANLIB_SIGNALS set,
// it appends "SIGXFSZ ignored" or "SIGXFSZ default" to that file.
// With FAKE_RANLIB_STRAY set (the path of a FIFO), before it ends it writes
// a line to that FIFO and waits until the process whose number the file
// FAKE_RANLIB_STRAY_PID holds has ended: a child that its caller did not
// start, which reads that line and ends, so that the child has ended while
// the tool still runs.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void record_inherited_descriptors(const char* path) {
  DIR* fds = opendir("/proc/self/fd");
  FILE* file = fopen(path, "a");
  if (fds == nullptr || file == nullptr) return;
  while (struct dirent* entry = readdir(fds)) {
    int fd = atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(fds) || fd == fileno(file))
      continue;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    target[length < 0 ? 0 : length] = '\0';
    fprintf(file, "%d -> %s\n", fd, target);
  }
  fputs("--\n", file);
  fclose(file);
  closedir(fds);
}

static void record_file_size_signal(const char* path) {
  struct sigaction action;
  sigaction(SIGXFSZ, nullptr, &action);
  if (FILE* file = fopen(path, "a")) {
    fputs(action.sa_handler == SIG_IGN ? "SIGXFSZ ignored\n" : "SIGXFSZ default\n", file);
    fclose(file);
  }
}

// Lets the stray child end and waits until it has: its process descriptor
// becomes readable once it has ended, whether or not its parent reaped it.
static void end_stray_child(const char* fifo, const char* pid_path) {
  FILE* pid_file = pid_path != nullptr ? fopen(pid_path, "r") : nullptr;
  long pid = 0;
  if (pid_file == nullptr || fscanf(pid_file, "%ld", &pid) != 1) abort();
  fclose(pid_file);
  int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process == -1) abort();
  int go = open(fifo, O_WRONLY);
  if (go == -1 || write(go, "\n", 1) != 1) abort();
  close(go);
  struct pollfd ended = {.fd = process, .events = POLLIN, .revents = 0};
  while (poll(&ended, 1, -1) == -1) {
  }
  close(process);
}

int main(int argc, char** argv) {
  if (const char* path = getenv("FAKE_RANLIB_FDS")) record_inherited_descriptors(path);
  if (const char* path = getenv("FAKE_RANLIB_SIGNALS")) record_file_size_signal(path);
  if (const char* log = getenv("FAKE_RANLIB_LOG")) {
    if (FILE* file = fopen(log, "a")) {
      for (int i = 0; i < argc; i++) fprintf(file, "%s\n", argv[i]);
      fputs("--\n", file);
      fclose(file);
    }
  }
  if (const char* fifo = getenv("FAKE_RANLIB_STRAY"))
    end_stray_child(fifo, getenv("FAKE_RANLIB_STRAY_PID"));
  const char* end = getenv("FAKE_RANLIB_END");
  if (end != nullptr && strncmp(end, "exit:", 5) == 0) return atoi(end + 5);
  if (end != nullptr && strncmp(end, "signal:", 7) == 0) {
    int number = atoi(end + 7);
    signal(number, SIG_DFL);
    kill(getpid(), number);
    pause();
  }
  return 0;
}
