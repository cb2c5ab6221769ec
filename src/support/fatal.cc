// The fatal reports, and the hook and the rollback list that each of them
// runs first.
#include "support/fatal.h"

#include <err.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* program_name = "ar";

__attribute__((noreturn)) static void exit_process(int status) { exit(status); }

void (*fatal_exit)(int status) __attribute__((noreturn)) = exit_process;
void (*fatal_hook)() = nullptr;

namespace {

constexpr int kMaxRollbacks = 4;
fatal_rollback_fn rollbacks[kMaxRollbacks];
int rollback_count = 0;

// The hook, then the rollbacks: the way in of every fatal report.
void run_hook_and_rollbacks() {
  int saved_errno = errno;
  if (fatal_hook != nullptr) {
    void (*hook)() = fatal_hook;
    fatal_hook = nullptr;
    hook();
    errno = saved_errno;
  }
  int count = rollback_count;
  rollback_count = 0;
  for (int i = 0; i < count; i++) rollbacks[i]();
  errno = saved_errno;
}

void print_with_program_name(const char* format, va_list args) {
  fprintf(stderr, "%s: ", program_name);
  vfprintf(stderr, format, args);
}

// "prefix: text" and the newline in one write, as one fprintf gives them;
// in pieces when there is no memory for the whole line.
void print_line(const char* prefix, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  char* text = nullptr;
  if (vasprintf(&text, format, args) == -1) {
    fprintf(stderr, "%s: ", prefix);
    vfprintf(stderr, format, again);
    fputs("\n", stderr);
  } else {
    fprintf(stderr, "%s: %s\n", prefix, text);
    free(text);
  }
  va_end(again);
}

}  // namespace

void fatal_add_rollback(fatal_rollback_fn rollback) {
  for (int i = 0; i < rollback_count; i++)
    if (rollbacks[i] == rollback) return;
  if (rollback_count == kMaxRollbacks) abort();  // a fixed few, known at build time
  rollbacks[rollback_count++] = rollback;
}

void fatal_forget_rollbacks() { rollback_count = 0; }

void fatal_end(int status) {
  run_hook_and_rollbacks();
  fatal_exit(status);
}

void die(const char* format, ...) {
  run_hook_and_rollbacks();
  va_list args;
  va_start(args, format);
  print_with_program_name(format, args);
  va_end(args);
  fputs("\n", stderr);
  fatal_exit(1);
}

void die_with_errno(const char* format, ...) {
  int saved_errno = errno;
  run_hook_and_rollbacks();
  va_list args;
  va_start(args, format);
  print_with_program_name(format, args);
  va_end(args);
  fprintf(stderr, " (%s)\n", strerror(saved_errno));
  fatal_exit(1);
}

void report_with_program_name(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_line(program_name, format, args);
  va_end(args);
}

void fatal_with_errno(const char* format, ...) {
  run_hook_and_rollbacks();
  va_list args;
  va_start(args, format);
  vwarn(format, args);
  va_end(args);
  fatal_exit(1);
}

void fatal_with_text(const char* format, ...) {
  run_hook_and_rollbacks();
  va_list args;
  va_start(args, format);
  vwarnx(format, args);
  va_end(args);
  fatal_exit(1);
}

void report_with_fixed_prefix(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_line("ar", format, args);
  va_end(args);
}
