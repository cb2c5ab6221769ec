// Reading a range of a file in order, chunk by chunk, with the next chunk
// read on a helper thread while the caller works on the one it has.
#pragma once
#include <cstddef>
#include <cstdint>

// The largest chunk handed out.
inline constexpr size_t READ_AHEAD_CHUNK = size_t{256} * 1024;

// Starts reading [offset, offset + length) of fd. A helper thread reads one
// chunk ahead where second_thread_allowed() and the range spans more than
// two chunks; otherwise each chunk is read when it is asked for. Either way
// the caller gets what read_all_at gives, chunk by chunk, with the same
// errors at the same chunk.
void read_ahead_begin(int fd, int64_t offset, int64_t length);
// The next chunk of the range (at most READ_AHEAD_CHUNK bytes, valid until
// the next call): 1 with its bytes, 0 past the end of the range, or -1 with
// errno as read_all_at left it (0: the file ends before the range does),
// after which no chunk follows.
int read_ahead_next(const char** bytes, size_t* count);
// Ends the reading and joins the helper: before the caller reports or
// returns, and before fd is closed.
void read_ahead_end();
