#include "support/io.h"

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <new>
#include <unistd.h>

ssize_t (*io_write)(int fd, const void* buffer, size_t count) = ::write;

static constexpr size_t kCopyChunk = 128 * 1024;

bool write_all(int fd, const void* buffer, size_t count) {
  const char* bytes = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t written = io_write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// Copies through a buffer, reading with pread when src_offset is given.
// One buffer per thread (x copies members in several threads at once),
// made on first use: a thread's static storage is cleared when the thread
// starts, which would make every thread pay for it.
static int64_t copy_through_buffer(int src, int64_t* src_offset, int dst,
                                   int64_t count, bool* failed_on_read) {
  static thread_local std::unique_ptr<char[]> owned;
  if (!owned) owned.reset(new (std::nothrow) char[kCopyChunk]);
  if (!owned) {
    errno = ENOMEM;
    *failed_on_read = true;
    return -1;
  }
  char* buffer = owned.get();
  int64_t done = 0;
  while (done < count) {
    size_t want = static_cast<size_t>(
        count - done < static_cast<int64_t>(kCopyChunk) ? count - done
                                                        : kCopyChunk);
    ssize_t got = src_offset ? pread(src, buffer, want, *src_offset)
                             : read(src, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      *failed_on_read = true;
      return -1;
    }
    if (got == 0) break;
    if (!write_all(dst, buffer, static_cast<size_t>(got))) {
      *failed_on_read = false;
      return -1;
    }
    if (src_offset) *src_offset += got;
    done += got;
  }
  return done;
}

// Copies in the kernel as far as it goes. Stops at the end of the source or
// at the first refusal or error, which the buffered copy then takes over, so
// that errors are reported by the call that really failed.
static int64_t copy_in_kernel(int src, int64_t* src_offset, int dst,
                              int64_t count, bool* reached_end) {
  // A destination that refused once (a pipe, a terminal, another
  // filesystem) is not asked again.
  static thread_local int refused_destination = -1;
  *reached_end = false;
  if (io_write != ::write || dst == refused_destination) return 0;
  int64_t done = 0;
  while (done < count) {
    size_t want = static_cast<size_t>(
        count - done < (int64_t{1} << 30) ? count - done : (int64_t{1} << 30));
    loff_t offset = src_offset ? *src_offset : 0;
    ssize_t moved = copy_file_range(src, src_offset ? &offset : nullptr, dst,
                                    nullptr, want, 0);
    if (moved < 0) {
      if (errno == EINTR) continue;
      if (done == 0) refused_destination = dst;
      break;
    }
    if (moved == 0) {
      *reached_end = true;
      break;
    }
    if (src_offset) *src_offset += moved;
    done += moved;
  }
  return done;
}

static int64_t copy_bytes(int src, int64_t* src_offset, int dst, int64_t count,
                          bool* failed_on_read) {
  bool reached_end;
  int64_t done = copy_in_kernel(src, src_offset, dst, count, &reached_end);
  if (done == count || reached_end) return done;
  int64_t rest = copy_through_buffer(src, src_offset, dst, count - done,
                                     failed_on_read);
  return rest < 0 ? -1 : done + rest;
}

int64_t copy_from_offset(int src, int64_t src_offset, int dst, int64_t count,
                         bool* failed_on_read) {
  return copy_bytes(src, &src_offset, dst, count, failed_on_read);
}

int64_t kernel_copy_from_offset(int src, int64_t src_offset, int dst,
                                int64_t count, bool* reached_end) {
  return copy_in_kernel(src, &src_offset, dst, count, reached_end);
}

int64_t copy_sequential(int src, int dst, int64_t count, bool* failed_on_read) {
  return copy_bytes(src, nullptr, dst, count, failed_on_read);
}

void block_terminating_signals(sigset_t* previous) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP})
    sigaddset(&set, signal_number);
  sigprocmask(SIG_BLOCK, &set, previous);
}

void restore_signal_mask(const sigset_t* previous) {
  sigprocmask(SIG_SETMASK, previous, nullptr);
}

bool copy_positioned(int src, int64_t src_offset, int dst, int64_t dst_offset,
                     int64_t count) {
  static char buffer[kCopyChunk];
  bool kernel = io_write == ::write;
  while (count > 0) {
    size_t want = static_cast<size_t>(count < (int64_t{1} << 30) ? count : (int64_t{1} << 30));
    if (kernel) {
      loff_t in = src_offset, out = dst_offset;
      ssize_t moved = copy_file_range(src, &in, dst, &out, want, 0);
      if (moved > 0) {
        src_offset += moved;
        dst_offset += moved;
        count -= moved;
        continue;
      }
      if (moved < 0 && errno == EINTR) continue;
      kernel = false;  // refused or failed: the plain calls say which
    }
    if (want > kCopyChunk) want = kCopyChunk;
    ssize_t got = pread(src, buffer, want, src_offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      errno = 0;
      return false;
    }
    for (ssize_t put = 0; put < got;) {
      ssize_t written = pwrite(dst, buffer + put, static_cast<size_t>(got - put),
                               dst_offset + put);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return false;
      put += written;
    }
    src_offset += got;
    dst_offset += got;
    count -= got;
  }
  return true;
}

bool unlink_retrying(const char* name) {
  for (int attempt = 0; attempt < 4; attempt++) {
    if (unlink(name) == 0 || errno == ENOENT) return true;
  }
  return false;
}
