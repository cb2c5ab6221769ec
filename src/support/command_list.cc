// The child command: its argument list, the V echo, fork and exec without
// a shell, and the wait.
#include "support/command_list.h"

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "support/alloc.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/process_start.h"
#include "support/terminal_text.h"

CommandList command_list;

void command_list_reset() { command_list.count = 0; }

void command_list_add(const char* arg) {
  CommandList& list = command_list;
  if (list.args == nullptr) {
    list.count = 0;
    list.capacity = 128;
    list.args = static_cast<char**>(xalloc(sizeof(char*) * list.capacity));
  }
  if (list.count + 1 >= list.capacity) {
    list.args =
        static_cast<char**>(xrealloc(list.args, sizeof(char*) * list.capacity * 2));
    list.capacity *= 2;
  }
  list.args[list.count] = const_cast<char*>(arg);
  list.args[list.count + 1] = nullptr;
  list.count++;
}

int command_list_run(bool verbose) { return run_command(command_list.args, verbose); }

static void echo_command(char* const* argv) {
  fprintf(stderr, "+ %s ", shown_text(stderr, argv[0]));
  for (int i = 1; argv[i] != nullptr; i++)
    fprintf(stderr, "%s ", shown_text(stderr, argv[i]));
  fputs("\n", stderr);
}

int run_command(char* const* argv, bool verbose) {
  if (verbose) echo_command(argv);
  // Whatever is buffered must not be written a second time by a child that
  // fails to start and leaves through exit.
  fflush(stdout);
  pid_t child = fork();
  if (child == -1) die_with_errno("can't fork a new process to execute: %s", argv[0]);
  if (child == 0) {
    // No search and no shell: a file the system cannot execute is a
    // failure, not a shell script.
    restore_inherited_signals();
    fatal_forget_rollbacks();
    execv(argv[0], argv);
    die_with_errno("can't find or exec: %s", argv[0]);
  }
  // Only this child: the process may have inherited others from whoever
  // started it.
  int status;
  pid_t waited = retry_interrupted([&] { return waitpid(child, &status, 0); });
  if (waited == -1)
    die_with_errno("wait on forked process %d failed", static_cast<int>(child));
  if (WIFSIGNALED(status) && WTERMSIG(status) != SIGINT)
    die("fatal error in %s", argv[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
