// Whether a file system has room for a file to grow, for the file systems
// that cannot reserve room without changing the file's length.
#pragma once
#include <cstdint>

// Room the file system must have free for a file to grow by growth bytes:
// the bytes themselves plus a margin for the blocks that map them.
uint64_t free_space_needed(int64_t growth);

// Whether available_bytes leave room for growth bytes more.
bool free_space_suffices(int64_t growth, uint64_t available_bytes);

// Whether the file system of fd has room (for an unprivileged writer) for
// the file to grow by growth bytes. True when the system cannot tell.
bool free_space_allows(int fd, int64_t growth);
