// Plain descriptor I/O used by the archive code: whole writes, positioned
// copies between descriptors, and the blocking of terminating signals.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <csignal>
#include <cstddef>
#include <cstdint>

// The write call used for member bytes; unit tests replace it to simulate
// short writes.
extern ssize_t (*io_write)(int fd, const void* buffer, size_t count);

// Writes all count bytes at the descriptor's position, going on after short
// writes. Returns false (errno set) on an error.
bool write_all(int fd, const void* buffer, size_t count);

// Reads count bytes at offset, going on after short reads. False when the
// file ends first (errno 0) or a read fails (errno set).
bool read_all_at(int fd, void* data, size_t count, int64_t offset);

// Writes all count bytes at offset, going on after short writes; the
// descriptor's position stays. Returns false (errno set) on an error.
bool write_all_at(int fd, const void* data, size_t count, int64_t offset);

// Copies count bytes from src at src_offset to dst at its current position.
// Uses kernel-side copies where the kernel allows, otherwise read and write.
// Safe to call from several threads at once.
// Returns the number of bytes copied: less than count when src ended early,
// -1 with errno set on an error; *failed_on_read tells which side failed.
int64_t copy_from_offset(int src, int64_t src_offset, int dst, int64_t count,
                         bool* failed_on_read);

// Makes this thread's copy buffer (the copies above take it on first use).
// False when memory is short: a worker thread that cannot have it ends
// before it takes a job, so that no copy of it fails for want of memory.
bool copy_buffer_ready();

// The kernel-side part of copy_from_offset alone: copies as far as the
// kernel takes it and returns the count copied (0 when it refuses, also for
// an error, which the caller's own reads and writes then meet and report).
// *reached_end tells that src ended before count bytes.
int64_t kernel_copy_from_offset(int src, int64_t src_offset, int dst, int64_t count,
                                bool* reached_end);

// Copies count bytes from src at its current position to dst at its current
// position; the same results as copy_from_offset.
int64_t copy_sequential(int src, int dst, int64_t count, bool* failed_on_read);

// Blocks every signal that can be blocked (those that end or stop the
// process among them: SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGPIPE, the
// real-time signals, ...) but SIGSEGV, SIGBUS, SIGFPE and SIGILL, keeping
// the old mask. A signal that arrives meanwhile waits for the restore.
void block_terminating_signals(sigset_t* previous);
void restore_signal_mask(const sigset_t* previous);

// Copies count bytes from src at src_offset to dst at dst_offset, leaving
// both descriptors' positions alone. Returns false with errno set on an
// error, and with errno 0 when src ended early.
bool copy_positioned(int src, int64_t src_offset, int dst, int64_t dst_offset,
                     int64_t count);

// Opens path with flags, adding O_NONBLOCK, O_NOCTTY and O_CLOEXEC so that
// neither a FIFO nor a terminal can hold up the open or the program, and
// accepts a regular file only. Returns the descriptor (O_NONBLOCK stays set:
// it means nothing for a regular file, and clearing it would cost two calls
// per member); -1 when the open failed (errno set), or when path names a
// file of another kind: errno is then EISDIR for a directory and 0 for any
// other.
// When status is given, it receives the fstat of the opened file.
int open_regular_file(const char* path, int flags, struct stat* status = nullptr);

// Removes a name, trying again after a failure, since a name left behind is
// a temporary file that outlives the run. Returns false when it stays.
bool unlink_retrying(const char* name);
