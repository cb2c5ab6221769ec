// Reading a range of a file in order, chunk by chunk, with the chunks after
// the one the caller has read ahead on helper threads.
#pragma once
#include <cstddef>
#include <cstdint>

// One range at a time, with its chunk size and its most helpers; made once
// and never freed (a fatal report may end the process while helpers read).
struct ReadAhead;
ReadAhead* read_ahead_make(size_t chunk_size, int most_helpers);

// Starts reading [offset, offset + length) of fd. Helpers read ahead where
// the caller allows them and the range spans more than two chunks, as many
// as helper_threads (support/thread_counts.h) gives for forced_threads with
// most_helpers as both bounds and two CPUs at the fewest (and as many of
// those as the system gives); otherwise each chunk is read when it is asked
// for. Either way the caller gets the same chunks, faults included. False
// (errno ENOMEM) when not even one chunk's memory can be had: nothing is
// read then.
bool read_ahead_begin(ReadAhead* ahead, int fd, int64_t offset, int64_t length,
                      bool helpers = true);
// The next chunk of the range (valid until the next call): 1 with its
// bytes, 0 past the end of the range, or -1 with errno. As with pread, a
// chunk that the file's end or a failing read cuts short comes with the
// bytes before the cut, and the next call fails: errno 0 for the end, else
// the read's. Every call after that fails with errno 0.
int read_ahead_next(ReadAhead* ahead, const char** bytes, size_t* count);
// Ends the reading and joins the helpers: before the caller reports or
// returns, and before fd is closed. Harmless when nothing is read.
void read_ahead_end(ReadAhead* ahead);
