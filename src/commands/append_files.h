// The loop of q and of the appending r: every operand's file appended
// behind the archive (update/member_append.h, after append_begin), with
// the opening, the status and the reading of the files handed to worker
// threads when there are enough files. The main thread appends them in
// operand order; archive, output and status are those of a serial run.
#pragma once

// Returns 0, or 1 when a file was left out. With workers, the terminating
// signals are caught (support/signals.h): the caller releases them once the
// archive is whole, and a signal caught meanwhile then acts.
int append_files(char** operands);
