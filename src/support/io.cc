// Whole and positioned reads and writes, the copy loop (kernel copy, then
// a buffer per thread), the copies of large members' data, and regular
// files opened.
#include "support/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <memory>

ssize_t (*io_write)(int fd, const void* buffer, size_t count) = ::write;

static constexpr size_t kCopyChunk = size_t{128} * 1024;
// A member's data of at least kLargeCopy bytes whose two sides lie at
// different offsets within a page go through a buffer of kLargeChunk bytes
// (see copy_member_sequential).
static constexpr int64_t kLargeCopy = int64_t{1} << 20;
static constexpr size_t kLargeChunk = size_t{512} * 1024;

bool write_all(int fd, const void* buffer, size_t count) {
  const char* bytes = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t written = retry_interrupted([&] { return io_write(fd, bytes, count); });
    if (written < 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

size_t read_at_most(int fd, void* data, size_t count, int64_t offset) {
  auto* bytes = static_cast<char*>(data);
  size_t done = 0;
  while (done < count) {
    ssize_t got = retry_interrupted([&] {
      return pread(fd, bytes + done, count - done, offset + static_cast<int64_t>(done));
    });
    if (got <= 0) {
      if (got == 0) errno = 0;
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

bool read_all_at(int fd, void* data, size_t count, int64_t offset) {
  return read_at_most(fd, data, count, offset) == count;
}

bool write_all_at(int fd, const void* data, size_t count, int64_t offset) {
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t written = retry_interrupted([&] { return pwrite(fd, bytes, count, offset); });
    if (written < 0) return false;
    bytes += written;
    offset += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// Copies through a buffer. A side with an offset is read or written there
// (pread, pwrite) and the offset advanced; a side without one is used at its
// descriptor's position. One buffer per thread (x copies members in several
// threads at once), made on first use: a thread's static storage is cleared
// when the thread starts, which would make every thread pay for it.
struct FreeBuffer {
  void operator()(char* buffer) const { free(buffer); }
};
static thread_local std::unique_ptr<char, FreeBuffer> copy_buffer;

// malloc, not new: a failed new calls the new handler, nothrow or not, and
// that one ends the run.
bool copy_buffer_ready() {
  if (!copy_buffer) copy_buffer.reset(static_cast<char*>(malloc(kCopyChunk)));
  return copy_buffer != nullptr;
}

// The copy through one of this thread's buffers, chunk bytes at a time.
static int64_t copy_through(char* buffer, size_t chunk, int src, int64_t* src_offset,
                            int dst, int64_t* dst_offset, int64_t count,
                            bool* failed_on_read) {
  int64_t done = 0;
  while (done < count) {
    size_t want = static_cast<size_t>(
        count - done < static_cast<int64_t>(chunk) ? count - done : chunk);
    ssize_t got = retry_interrupted([&] {
      return src_offset ? pread(src, buffer, want, *src_offset) : read(src, buffer, want);
    });
    if (got < 0) {
      *failed_on_read = true;
      return -1;
    }
    if (got == 0) break;
    bool written = dst_offset
                       ? write_all_at(dst, buffer, static_cast<size_t>(got), *dst_offset)
                       : write_all(dst, buffer, static_cast<size_t>(got));
    if (!written) {
      *failed_on_read = false;
      return -1;
    }
    if (src_offset) *src_offset += got;
    if (dst_offset) *dst_offset += got;
    done += got;
  }
  return done;
}

static int64_t copy_through_buffer(int src, int64_t* src_offset, int dst,
                                   int64_t* dst_offset, int64_t count,
                                   bool* failed_on_read) {
  if (!copy_buffer_ready()) {
    errno = ENOMEM;
    *failed_on_read = true;
    return -1;
  }
  return copy_through(copy_buffer.get(), kCopyChunk, src, src_offset, dst, dst_offset,
                      count, failed_on_read);
}

// Copies in the kernel as far as it goes. Stops at the end of the source or
// at the first refusal or error, which the buffered copy then takes over, so
// that errors are reported by the call that really failed. Into a
// positioned destination (the copy back of a rewrite, from a file of known
// length) a kernel copy of nothing is taken for a refusal, not for the end:
// the buffered reads tell.
static int64_t copy_in_kernel(int src, int64_t* src_offset, int dst, int64_t* dst_offset,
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
    loff_t in = src_offset ? *src_offset : 0;
    loff_t out = dst_offset ? *dst_offset : 0;
    ssize_t moved = retry_interrupted([&] {
      return copy_file_range(src, src_offset ? &in : nullptr, dst,
                             dst_offset ? &out : nullptr, want, 0);
    });
    if (moved < 0) {
      // Only a refusal of this kind of copy is remembered: a full disk or
      // a size limit says nothing about the next file on that descriptor.
      bool refused = errno == EINVAL || errno == EXDEV || errno == EOPNOTSUPP ||
                     errno == ENOSYS || errno == EBADF;
      if (done == 0 && refused) refused_destination = dst;
      break;
    }
    if (moved == 0) {
      *reached_end = dst_offset == nullptr;
      break;
    }
    if (src_offset) *src_offset += moved;
    if (dst_offset) *dst_offset += moved;
    done += moved;
  }
  return done;
}

// The one copy loop: in the kernel first, through the buffer for the rest.
static int64_t copy_bytes(int src, int64_t* src_offset, int dst, int64_t* dst_offset,
                          int64_t count, bool* failed_on_read) {
  bool reached_end;
  int64_t done = copy_in_kernel(src, src_offset, dst, dst_offset, count, &reached_end);
  if (done == count || reached_end) return done;
  int64_t rest =
      copy_through_buffer(src, src_offset, dst, dst_offset, count - done, failed_on_read);
  return rest < 0 ? -1 : done + rest;
}

int64_t copy_from_offset(int src, int64_t src_offset, int dst, int64_t count,
                         bool* failed_on_read) {
  return copy_bytes(src, &src_offset, dst, nullptr, count, failed_on_read);
}

int64_t kernel_copy_from_offset(int src, int64_t src_offset, int dst, int64_t count,
                                bool* reached_end) {
  return copy_in_kernel(src, &src_offset, dst, nullptr, count, reached_end);
}

int64_t copy_sequential(int src, int dst, int64_t count, bool* failed_on_read) {
  return copy_bytes(src, nullptr, dst, nullptr, count, failed_on_read);
}

// The buffer of the large copies, made on first use like the one above; a
// thread without it leaves them to copy_bytes.
static thread_local std::unique_ptr<char, FreeBuffer> large_buffer;

static bool large_buffer_ready() {
  if (!large_buffer) large_buffer.reset(static_cast<char*>(malloc(kLargeChunk)));
  return large_buffer != nullptr;
}

// Where the next byte of fd is read or written: at *offset when given,
// otherwise at its position (-1 where it has none, as on a pipe).
static int64_t next_byte_of(int fd, const int64_t* offset) {
  return offset != nullptr ? *offset : lseek(fd, 0, SEEK_CUR);
}

// Whether count bytes are a large copy between offsets that differ within
// a page. Such blocks cannot be shared, and the kernel's copy then moves the
// data page by page through a pipe, writing each page in two parts: about
// 1.4 times the time of a read and a write through a buffer that still fits
// the CPU's cache. Between offsets alike, the kernel's copy is as fast and
// may share the blocks.
static bool large_copy_across_pages(int src, const int64_t* src_offset, int dst,
                                    const int64_t* dst_offset, int64_t count) {
  static const int64_t page = sysconf(_SC_PAGESIZE);
  if (count < kLargeCopy) return false;
  int64_t from = next_byte_of(src, src_offset);
  int64_t to = next_byte_of(dst, dst_offset);
  return from >= 0 && to >= 0 && (from - to) % page != 0;
}

static int64_t copy_large_bytes(int src, int64_t* src_offset, int dst,
                                int64_t* dst_offset, int64_t count,
                                bool* failed_on_read) {
  if (large_copy_across_pages(src, src_offset, dst, dst_offset, count) &&
      large_buffer_ready())
    return copy_through(large_buffer.get(), kLargeChunk, src, src_offset, dst, dst_offset,
                        count, failed_on_read);
  return copy_bytes(src, src_offset, dst, dst_offset, count, failed_on_read);
}

int64_t copy_member_sequential(int src, int dst, int64_t count, bool* failed_on_read) {
  return copy_large_bytes(src, nullptr, dst, nullptr, count, failed_on_read);
}

int64_t copy_member_from_offset(int src, int64_t src_offset, int dst, int64_t count,
                                bool* failed_on_read) {
  return copy_large_bytes(src, &src_offset, dst, nullptr, count, failed_on_read);
}

int64_t copy_member_positioned(int src, int64_t src_offset, int dst, int64_t dst_offset,
                               int64_t count, bool* failed_on_read) {
  return copy_large_bytes(src, &src_offset, dst, &dst_offset, count, failed_on_read);
}

bool copy_positioned(int src, int64_t src_offset, int dst, int64_t dst_offset,
                     int64_t count) {
  bool failed_on_read;
  int64_t copied =
      copy_large_bytes(src, &src_offset, dst, &dst_offset, count, &failed_on_read);
  if (copied < 0) return false;
  if (copied < count) {
    errno = 0;
    return false;
  }
  return true;
}

bool sync_data(int fd) {
  return retry_interrupted([fd] { return fdatasync(fd); }) == 0;
}

bool sync_directory(const char* directory) {
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return false;
  bool synced = retry_interrupted([fd] { return fsync(fd); }) == 0;
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return synced;
}

bool unlink_retrying(const char* name) {
  return call_retrying(kTries, [name] { return unlink(name) == 0 || errno == ENOENT; });
}

// The error that open_regular_file gives a path of another kind of file.
static int refusal_for(mode_t mode) { return S_ISDIR(mode) ? EISDIR : 0; }

int open_regular_file(const char* path, int flags, struct stat* status_out) {
  int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  struct stat status;
  if (fd == -1) {
    // A socket, or a device without a driver, cannot be opened at all; it
    // is refused for what it is.
    int saved_errno = errno;
    errno = stat(path, &status) == 0 && !S_ISREG(status.st_mode)
                ? refusal_for(status.st_mode)
                : saved_errno;
    return -1;
  }
  int failure = 0;
  if (fstat(fd, &status) == -1) {
    failure = errno;
  } else if (!S_ISREG(status.st_mode)) {
    failure = refusal_for(status.st_mode);
  } else {
    if (status_out != nullptr) *status_out = status;
    return fd;
  }
  close(fd);
  errno = failure;
  return -1;
}
