// Many small pieces of a few files read at scattered offsets: each piece
// comes from a window of its file read ahead from where a piece was first
// asked for, so that neighbouring pieces cost one read. For the copy back
// of a rewrite, whose pieces come from the archive, the journal and the
// staging file in any order. A stream read front to back in large chunks
// (the reader of a large archive) is support/read_ahead.h's instead.
#pragma once
#include <cstddef>
#include <cstdint>

// A piece longer than this is read alone, never through a window.
constexpr size_t kWindowPieceLimit = size_t{64} * 1024;

// Reads count bytes of fd at offset into bytes, through a window where
// count is at most kWindowPieceLimit. False when they cannot be read, with
// errno set, or 0 when the file ends first: they are then read alone, so
// that only the bytes asked for count.
bool read_through_window(int fd, int64_t offset, char* bytes, size_t count);

// Forgets every window: their files changed or will be closed. The memory
// stays for the next run.
void read_windows_forget();
