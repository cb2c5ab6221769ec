// Signals during a command, in two ways that differ on purpose.
//
// Held (block_terminating_signals): every signal that can be blocked but the
// fault signals waits, across calls that must be done whole or not at all
// (a name made and registered for removal, a journal begun and written, the
// members of an append). Nothing is noted: a signal that came acts as soon
// as the old mask is restored.
//
// Caught (catch_terminating_signals): every signal whose default action
// ends the process, but SIGKILL and the fault signals, and only where that
// action was inherited, is noted instead, for a whole command that must not
// stop half-way; it finishes or undoes the step it is in, and
// release_terminating_signals then lets the signal act as it would have.
#pragma once
#include <csignal>

// Blocks every signal that can be blocked (those that end or stop the
// process among them: SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGPIPE, the
// real-time signals, ...) but SIGSEGV, SIGBUS, SIGFPE and SIGILL, keeping
// the old mask. A signal that arrives meanwhile waits for the restore.
void block_terminating_signals(sigset_t* previous);
void restore_signal_mask(const sigset_t* previous);

// Catches every signal whose default action (signal(7)) ends the process
// (INT, TERM, HUP, QUIT, PIPE, USR1, USR2, ALRM, XCPU, XFSZ, VTALRM, PROF,
// ABRT, TRAP, SYS, IO, PWR, STKFLT and SIGRTMIN to SIGRTMAX), but SIGKILL,
// which no program can catch, and SEGV, BUS, FPE and ILL, which a fault
// raises again as soon as a handler returns; only where the process
// inherited that default action (an ignored one stays ignored, as SIGXFSZ
// after prepare_process). Interrupted system calls are restarted.
void catch_terminating_signals();
// The first signal caught since then, or 0. Safe from any thread.
int caught_terminating_signal();
// Unblocks, in the calling thread, the signals that the last
// catch_terminating_signals caught (for threads that block all others).
void unblock_caught_terminating_signals();
// Gives back the inherited actions; when a signal was caught, raises it
// again, so that it ends the process with its own exit status.
void release_terminating_signals();
