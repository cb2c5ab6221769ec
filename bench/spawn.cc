// Runs one command as a child process and reports its wall time and peak
// memory. The kernel counts a child's memory before exec in its peak, so this
// runner stays small (built static, C library only) instead of forking from a
// large interpreter.
//
// Usage: bench-spawn STDOUT_FILE w|a -- PROGRAM [ARG...]
// Prints: nanoseconds, child's peak RSS in KB, exit status (or -signal),
// and this runner's own peak RSS in KB, on one line.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

long long now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

int open_output(const char* path, const char* mode) {
  int flags = O_WRONLY | O_CREAT | (std::strcmp(mode, "a") == 0 ? O_APPEND : O_TRUNC);
  return open(path, flags, 0644);
}

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: bench-spawn STDOUT_FILE w|a -- PROGRAM [ARG...]\n");
    return 2;
  }
  int out = open_output(argv[1], argv[2]);
  if (out < 0) {
    std::perror(argv[1]);
    return 2;
  }
  long long start = now_ns();
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    dup2(out, STDOUT_FILENO);
    close(out);
    execvp(argv[4], argv + 4);
    std::perror(argv[4]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("wait4");
    return 2;
  }
  long long elapsed = now_ns() - start;
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("%lld %ld %d %ld\n", elapsed, usage.ru_maxrss, exit_code(status),
              self.ru_maxrss);
  return 0;
}
