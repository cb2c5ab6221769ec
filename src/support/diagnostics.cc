/*
 * Prints a report on standard error, prefixed with program_name, then leaves with status 1 through
 * the replaceable fatal_exit pointer, which calls exit by default.
 */
#include "support/diagnostics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* program_name = "ar";

__attribute__((noreturn)) static void exit_process(int status) { exit(status); }

void (*fatal_exit)(int status) __attribute__((noreturn)) = exit_process;

void die(const char* format, ...) {
  fprintf(stderr, "%s: ", program_name);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputs("\n", stderr);
  fatal_exit(1);
}

void die_with_errno(const char* format, ...) {
  // Taken before any output, since the fprintf calls may change errno.
  int saved_errno = errno;
  fprintf(stderr, "%s: ", program_name);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, " (%s)\n", strerror(saved_errno));
  fatal_exit(1);
}
