// What the program puts right about the process it was started in, before
// it opens anything.
#pragma once
#include <sys/types.h>

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that no archive or temporary file can get one of them and receive the
// program's output (read-only: a write to it still fails with EBADF); sets SIGCHLD back
// to its default, so that the index tool can be waited for; and ignores SIGXFSZ, so that
// a file-size limit fails a write with EFBIG, which every writer reports and rolls back,
// instead of killing the run half-way. Ends the process with status 1 when
// /dev/null cannot be opened.
void prepare_process();

// Whether descriptor fd (0, 1 or 2) was closed when the program started.
bool standard_stream_was_closed(int fd);

// In a child before exec: gives back the SIGXFSZ disposition that the
// program inherited, so the child meets a file-size limit as its caller
// meant it to.
void restore_inherited_signals();

// The process's umask, read without changing it for good. Not for threads
// that create files meanwhile: it is 0 for a moment.
mode_t current_umask();
