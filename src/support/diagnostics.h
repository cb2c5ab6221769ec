// Reporters that print a diagnostic prefixed with program_name and end the
// process with status 1.
#pragma once

extern const char* program_name;

[[noreturn]] void die(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
[[noreturn]] void die_with_errno(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// How a fatal report ends the run: exit, unless a harness that runs many
// commands in one process (the fuzzer) puts its own way out here.
extern void (*fatal_exit)(int status) __attribute__((noreturn));
