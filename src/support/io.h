// Plain descriptor I/O used by the archive code: whole writes, positioned
// copies between descriptors, and the rule for calls that are tried again.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>

// The rule for calls made again. A call that a signal interrupted (EINTR)
// did nothing and is made again, however often. A call that failed
// otherwise is made again only where giving up would leave what the run
// cannot take back: a cleanup (a name removed, an archive cut or put back),
// a copy back that already writes over the archive, or a step that lost a
// race with another process. Such a call is made up to kTries times in all.
// close is the exception: the descriptor is gone whatever it returns, so it
// is never made again.
inline constexpr int kTries = 4;
// Where any failure but EINTR stands at once.
inline constexpr int kOnlyWhenInterrupted = 1;

// Makes call() (true when it succeeded, false with errno set) until it
// succeeds: again after every EINTR, and after any other failure until
// tries calls have failed so. False, with the last errno, when they have.
template <typename Call>
bool call_retrying(int tries, Call call) {
  for (int failed = 0; failed < tries;) {
    if (call()) return true;
    if (errno != EINTR) failed++;
  }
  return false;
}

// A system call's result (-1 with errno set on a failure), with the call
// made again while a signal interrupts it.
template <typename Call>
auto retry_interrupted(Call call) {
  decltype(call()) result;
  call_retrying(kOnlyWhenInterrupted, [&] {
    result = call();
    return result != -1;
  });
  return result;
}

// The write call used for member bytes; unit tests replace it to simulate
// short writes.
extern ssize_t (*io_write)(int fd, const void* buffer, size_t count);

// Writes all count bytes at the descriptor's position, going on after short
// writes. Returns false (errno set) on an error.
bool write_all(int fd, const void* buffer, size_t count);

// Reads count bytes at offset, going on after short reads. False when the
// file ends first (errno 0) or a read fails (errno set).
bool read_all_at(int fd, void* data, size_t count, int64_t offset);
// The same, but returns the bytes read before the end or the failure
// (errno then as above).
size_t read_at_most(int fd, void* data, size_t count, int64_t offset);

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

// The copies of a member's data between a member file and the archive or
// a staging file (q, r and x): the results of copy_sequential and
// copy_from_offset, but a copy of 1 MiB or more whose two sides lie at
// different offsets within a page, as a member's data after its header
// mostly do, goes through a buffer of this thread's own, where the kernel's
// copy is slow (falling back to the copies above when that buffer cannot
// be had). Safe to call from several threads at once.
int64_t copy_member_sequential(int src, int dst, int64_t count, bool* failed_on_read);
int64_t copy_member_from_offset(int src, int64_t src_offset, int dst, int64_t count,
                                bool* failed_on_read);
// The same between offsets of both, leaving both positions alone.
int64_t copy_member_positioned(int src, int64_t src_offset, int dst, int64_t dst_offset,
                               int64_t count, bool* failed_on_read);

// Copies count bytes from src at src_offset to dst at dst_offset, leaving
// both descriptors' positions alone, a large copy across pages through the
// buffer as above; src and dst may be one file when the two ranges do not
// overlap. Returns false with errno set on an error, and with errno 0 when
// src ended early.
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

// Forces a file's data (and the length that reaching it needs) to its
// device, and a directory's entries to its device. False (errno set) when
// that fails.
bool sync_data(int fd);
bool sync_directory(const char* directory);

// Removes a name, trying again after a failure, since a name left behind is
// a temporary file that outlives the run. Returns false when it stays.
bool unlink_retrying(const char* name);
