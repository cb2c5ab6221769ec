// The one way a run ends early: every fatal report comes here. A report
// runs fatal_hook when one is set, then the registered rollbacks, prints one
// line on standard error, and ends the process through fatal_exit.
//
// The prefix of the line says who reports, and there are two on purpose:
// - die and die_with_errno, the support library's reports (memory, the
//   index tool's start and wait), begin with program_name: argv[0] as the
//   program was started, "./ar" included.
// - fatal_with_errno and fatal_with_text, the reports in the style of the
//   C library's err/errx (a file that cannot be read or written, a format
//   fault, a usage error), begin with the C library's short program name,
//   as warn and warnx print it: the last component of argv[0].
// The warnings that do not end the run use warn and warnx, and so the
// short name, too. One line is an exception: report_with_fixed_prefix
// prints "ar: " whatever the program's name, for the messages whose text
// is fixed byte for byte.
//
// fatal_exit may be swapped for a harness that runs many commands in one
// process (the fuzzer's siglongjmp). That is safe only under one rule: no
// frame between the harness's sigsetjmp and the fatal call may own an
// object with a non-trivial destructor or hold a lock, since the jump runs
// no destructors. The commands keep their state in process-wide records
// instead, which the harness resets before each command; a stack object
// with a destructor (a std::string, a std::vector, a lock guard) below a
// call that may end the run would leak or stay locked under the fuzzer.
#pragma once

extern const char* program_name;

// The one hook: while set, every fatal report calls it first, before any
// rollback runs or any line is printed. A command with work going on in
// other threads ends it there, having reported the work that comes before
// the fault as a serial run would have; it may end the run with an earlier
// fault of its own, a report that then runs no hook. The report clears the
// hook before the call and keeps errno.
extern void (*fatal_hook)();

// A rollback undoes a change that must not outlive a failed run (a member
// half appended, an archive half rewritten); it must do nothing when
// nothing is to be undone, and keep errno. A rollback never starts a fatal
// report: one that cannot finish warns (warn or warnx) and leaves what the
// next command needs, and the report that ran it goes on. Registering one
// twice keeps one; a report runs each at most once, since it takes the
// list before running it (a rollback registered again afterwards, by a
// harness's next command, runs at its next report).
using fatal_rollback_fn = void (*)();
void fatal_add_rollback(fatal_rollback_fn rollback);
// Drops every rollback: a child process between fork and exec ends through
// die_with_errno, and the parent's archive is none of its business.
void fatal_forget_rollbacks();

// How a fatal report ends the run: exit, unless a harness puts its own
// way out here.
extern void (*fatal_exit)(int status) __attribute__((noreturn));

// A fatal report without its line, for a caller that printed its own (the
// usage text) or can print none (a start whose standard error is lost):
// runs fatal_hook when one is set, then the rollbacks, and ends the process
// through fatal_exit with status.
[[noreturn]] void fatal_end(int status);

// "program_name: text"; die_with_errno adds " (system text)".
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die_with_errno(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// "program_name: text", without ending the run.
void report_with_program_name(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// "short-name: text: system text" (a null format leaves out "text: ") and
// "short-name: text", as err(1, ...) and errx(1, ...) print them.
[[noreturn]] void fatal_with_errno(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_with_text(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// "ar: text", without ending the run: the fixed lines.
void report_with_fixed_prefix(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
