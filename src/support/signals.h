// Terminating signals that a command must not obey half-way: while they are
// caught, such a signal is only noted, the command finishes or undoes the
// step it is in, and then the signal acts as it would have.
#pragma once

// Catches INT, TERM, HUP, QUIT, PIPE, USR1, USR2, ALRM, XCPU, VTALRM and PROF
// where the process inherited their default action (an ignored one stays
// ignored). Interrupted system calls are restarted.
void catch_terminating_signals();
// The first signal caught since then, or 0. Safe from any thread.
int caught_terminating_signal();
// Unblocks, in the calling thread, the signals that the last
// catch_terminating_signals caught (for threads that block all others).
void unblock_caught_terminating_signals();
// Gives back the inherited actions; when a signal was caught, raises it
// again, so that it ends the process with its own exit status.
void release_terminating_signals();
