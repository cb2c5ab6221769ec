// A library the end-to-end tests preload into the program to meet faults
// that strace cannot place by their offset in a file or by a count over
// all threads, and to record what the program writes, syncs and names for
// the crash-state simulator. Each is set by an environment variable:
//   AR_FAULT_FILE         the file whose reads are disturbed (the archive)
//   AR_FAULT_READ_AT=N    every read of it that covers byte N fails (EIO)
//   AR_FAULT_END_AT=N     it reads as if it ended at byte N, as it does when
//                         another program cuts it while it is read
//   AR_FAULT_LOG=PATH     each read of it is logged as "offset length"
//   AR_FAULT_THREADS=N    thread starts after the first N fail with EAGAIN
//   AR_FAULT_SIGNAL=S     the process sends itself signal S at the
//   AR_FAULT_SIGNAL_AT=N  N-th write-like call (write, writev, pwrite,
//                         copy_file_range, ftruncate) on a descriptor above 2
//   AR_FAULT_WORKER_MALLOC=1  allocations of 64 KiB or more fail (ENOMEM)
//                         in every thread but the main one
//   AR_FAULT_MALLOC_OF=N  allocations of exactly N bytes (64 KiB or more)
//                         fail (ENOMEM) in every thread
//   AR_FAULT_NO_KERNEL_COPY=1  copy_file_range is refused (EXDEV), as
//                         between file systems that cannot share it
//   AR_FAULT_NO_TMPFILE=1 open with O_TMPFILE is refused (EOPNOTSUPP), as
//                         on a file system without nameless files
//   AR_FAULT_EIO_FROM=N   every write-like call from the N-th on fails with
//                         EIO, as on a device that fails from there on
//   AR_FAULT_EIO_DEVICE_OF=PATH  that, and a device failed by the journal's
//                         last write, only on the device PATH is on (calls
//                         to files elsewhere are not counted)
//   AR_FAULT_JOURNAL=create|last  the undo journal's create (a linkable
//                         O_TMPFILE or an open of "*.ar-journal" with
//                         O_CREAT), or its last write (the one that ends in
//                         its completion mark), fails with
//   AR_FAULT_JOURNAL_ERRNO=E  errno E (default EIO); after a last write
//                         failed with EIO every write-like call fails too
//   AR_FAULT_OPEN_NOTICE=NAME  before each open of a path that ends in
//   AR_FAULT_NOTICE_FD=N  NAME, one byte is written to descriptor N, so
//                         that a test may act once the program is there
//   AR_FAULT_PAUSE_AT=N   before the N-th write-like call (counted as for
//   AR_FAULT_RESUME_FD=M  AR_FAULT_SIGNAL_AT), one byte is written to
//                         AR_FAULT_NOTICE_FD and the call waits until
//                         descriptor M gives a byte or its end, so that a
//                         test may act while the program stands there
//   AR_FAULT_TRACE=PATH   every call that can change what a power cut
//                         leaves is appended to PATH, one line each, in the
//                         order the calls complete (each call is made and
//                         logged under one lock, so threads are serialized),
//                         for tests/faults/crash_states.py to replay and for
//                         the end-to-end tests to see the names a run made.
//                         copy_file_range is refused (EXDEV), so the
//                         program's bytes pass through writes. A file is
//                         ID, "device:inode" of a regular file or directory
//                         (calls on anything else are not logged); paths
//                         are absolute and, like data, in hex:
//                           create ID MODE PATH   open O_CREAT that made it,
//                                                 or mkostemp
//                           tmpfile ID MODE DIR   open with O_TMPFILE
//                           write ID OFFSET DATA  write, pwrite, writev,
//                                                 pwritev: the bytes written
//                           truncate ID LENGTH    ftruncate, open O_TRUNC
//                           fallocate ID MODE OFFSET LENGTH
//                           fsync ID, fdatasync ID   (a directory's too)
//                           sync_file_range ID OFFSET LENGTH FLAGS
//                           syncfs DEVICE, sync
//                           link ID NEWPATH       link, linkat (the
//                                                 /proc/self/fd/N form too)
//                           unlink ID PATH        unlink, unlinkat
//                           rename ID OLD NEW FLAGS  rename, renameat(2)
//                           chmod ID MODE         fchmod
//                         The failing and signalling settings above keep
//                         counting only the calls they name.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void* __libc_malloc(size_t size);

namespace {

struct Settings {
  bool loaded = false;
  bool have_file = false;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t read_at = -1;
  int64_t end_at = -1;
  const char* log = nullptr;
  long threads = -1;
  int signal_number = 0;
  long signal_at = 0;
  bool worker_malloc_fails = false;
  int64_t malloc_of = -1;
  bool no_kernel_copy = false;
  bool no_tmpfile = false;
  long eio_from = 0;
  bool eio_device_only = false;
  dev_t eio_device = 0;
  int journal_fault = 0;  // 1 the create, 2 the last write
  int journal_errno = 0;
  const char* open_notice = nullptr;
  int notice_fd = -1;
  long pause_at = 0;
  int resume_fd = -1;
  const char* trace = nullptr;
};

Settings settings;
long thread_starts = 0;
long write_calls = 0;

int64_t number(const char* name, int64_t fallback) {
  const char* text = getenv(name);
  return text != nullptr ? strtoll(text, nullptr, 10) : fallback;
}

const Settings& load() {
  if (__atomic_load_n(&settings.loaded, __ATOMIC_ACQUIRE)) return settings;
  static pthread_mutex_t once = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&once);
  if (!settings.loaded) {
    const char* file = getenv("AR_FAULT_FILE");
    struct stat status;
    if (file != nullptr && stat(file, &status) == 0) {
      settings.have_file = true;
      settings.device = status.st_dev;
      settings.inode = status.st_ino;
    }
    settings.read_at = number("AR_FAULT_READ_AT", -1);
    settings.end_at = number("AR_FAULT_END_AT", -1);
    settings.log = getenv("AR_FAULT_LOG");
    settings.threads = static_cast<long>(number("AR_FAULT_THREADS", -1));
    settings.signal_number = static_cast<int>(number("AR_FAULT_SIGNAL", 0));
    settings.signal_at = static_cast<long>(number("AR_FAULT_SIGNAL_AT", 0));
    settings.worker_malloc_fails = number("AR_FAULT_WORKER_MALLOC", 0) != 0;
    settings.malloc_of = number("AR_FAULT_MALLOC_OF", -1);
    settings.no_kernel_copy = number("AR_FAULT_NO_KERNEL_COPY", 0) != 0;
    settings.no_tmpfile = number("AR_FAULT_NO_TMPFILE", 0) != 0;
    settings.eio_from = static_cast<long>(number("AR_FAULT_EIO_FROM", 0));
    struct stat device_of;
    const char* device_path = getenv("AR_FAULT_EIO_DEVICE_OF");
    if (device_path != nullptr && stat(device_path, &device_of) == 0) {
      settings.eio_device_only = true;
      settings.eio_device = device_of.st_dev;
    }
    const char* journal = getenv("AR_FAULT_JOURNAL");
    if (journal != nullptr)
      settings.journal_fault = strcmp(journal, "create") == 0 ? 1 : 2;
    settings.journal_errno = static_cast<int>(number("AR_FAULT_JOURNAL_ERRNO", EIO));
    settings.open_notice = getenv("AR_FAULT_OPEN_NOTICE");
    settings.notice_fd = static_cast<int>(number("AR_FAULT_NOTICE_FD", -1));
    settings.pause_at = static_cast<long>(number("AR_FAULT_PAUSE_AT", 0));
    settings.resume_fd = static_cast<int>(number("AR_FAULT_RESUME_FD", -1));
    settings.trace = getenv("AR_FAULT_TRACE");
    __atomic_store_n(&settings.loaded, true, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&once);
  return settings;
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool is_the_file(int fd) {
  const Settings& s = load();
  struct stat status;
  return s.have_file && fstat(fd, &status) == 0 && status.st_dev == s.device &&
         status.st_ino == s.inode;
}

// How a read of count bytes at offset of the file goes: -1 fails it, else
// the count it may read.
ssize_t allowed(int fd, int64_t offset, size_t count) {
  if (!is_the_file(fd)) return static_cast<ssize_t>(count);
  const Settings& s = load();
  if (s.log != nullptr) {
    int saved = errno;
    if (FILE* log = fopen(s.log, "a")) {
      fprintf(log, "%lld %zu\n", static_cast<long long>(offset), count);
      fclose(log);
    }
    errno = saved;
  }
  if (s.read_at >= offset && s.read_at < offset + static_cast<int64_t>(count)) {
    errno = EIO;
    return -1;
  }
  if (s.end_at >= 0) {
    if (offset >= s.end_at) return 0;
    if (offset + static_cast<int64_t>(count) > s.end_at)
      return static_cast<ssize_t>(s.end_at - offset);
  }
  return static_cast<ssize_t>(count);
}

int journal_fd = -1;
int failing_errno = 0;  // set once the device has failed: every write fails

// Tells the test that the program stands before a write-like call, and
// waits until the test lets it go on.
void pause_here() {
  const Settings& s = load();
  int saved = errno;
  static auto write_to = real<ssize_t (*)(int, const void*, size_t)>("write");
  static auto read_from = real<ssize_t (*)(int, void*, size_t)>("read");
  if (write_to(s.notice_fd, "!", 1) != 1) abort();
  char byte;
  while (read_from(s.resume_fd, &byte, 1) == -1 && errno == EINTR) {
  }
  errno = saved;
}

// Counts a write-like call; false (errno set) when it is to fail.
bool count_write(int fd) {
  const Settings& s = load();
  if (fd <= 2) return true;
  struct stat status;
  if (s.eio_device_only && (fstat(fd, &status) != 0 || status.st_dev != s.eio_device))
    return true;
  if (failing_errno != 0) {
    errno = failing_errno;
    return false;
  }
  if (s.signal_number == 0 && s.eio_from == 0 && s.pause_at == 0) return true;
  long call = __atomic_add_fetch(&write_calls, 1, __ATOMIC_RELAXED);
  if (s.pause_at != 0 && call == s.pause_at) pause_here();
  if (s.signal_number != 0 && call == s.signal_at) kill(getpid(), s.signal_number);
  if (s.eio_from != 0 && call >= s.eio_from) {
    errno = EIO;
    return false;
  }
  return true;
}

bool ends_in(const char* path, const char* name) {
  size_t length = strlen(path);
  size_t name_length = strlen(name);
  return length >= name_length && strcmp(path + length - name_length, name) == 0;
}

// Tells the test that the program is about to open path.
void notice_open(const char* path) {
  const Settings& s = load();
  if (s.open_notice == nullptr || s.notice_fd < 0 || !ends_in(path, s.open_notice))
    return;
  int saved = errno;
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (next(s.notice_fd, "!", 1) != 1) abort();
  errno = saved;
}

bool is_journal_create(const char* path, int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE) return (flags & O_EXCL) == 0;
  size_t length = strlen(path);
  return (flags & O_CREAT) != 0 && length > 11 &&
         strcmp(path + length - 11, ".ar-journal") == 0;
}

// The journal's last write fails, and the device with it.
bool journal_write_fails(int fd, const void* buffer, size_t count) {
  const Settings& s = load();
  if (s.journal_fault != 2 || fd != journal_fd || count < 8 ||
      memcmp(static_cast<const char*>(buffer) + count - 8, "complete", 8) != 0)
    return false;
  if (s.journal_errno == EIO) failing_errno = EIO;
  errno = s.journal_errno;
  return true;
}

// The recording (AR_FAULT_TRACE). A call is made and logged under
// trace_lock, so the log has the calls in the order they completed.
pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;
int trace_fd = -1;

bool tracing() { return load().trace != nullptr; }

// One line of the log, gathered in a buffer and written in pieces.
class TraceLine {
 public:
  explicit TraceLine(const char* word) { text(word); }
  TraceLine(const TraceLine&) = delete;
  TraceLine& operator=(const TraceLine&) = delete;
  ~TraceLine() {
    put('\n');
    flush();
  }
  TraceLine& text(const char* word) {
    while (*word != '\0') put(*word++);
    return *this;
  }
  TraceLine& number(unsigned long long value) {
    char digits[24];
    snprintf(digits, sizeof digits, "%llu", value);
    return space().text(digits);
  }
  TraceLine& id(const struct stat& status) {
    char digits[48];
    snprintf(digits, sizeof digits, "%llu:%llu",
             static_cast<unsigned long long>(status.st_dev),
             static_cast<unsigned long long>(status.st_ino));
    return space().text(digits);
  }
  TraceLine& hex(const void* data, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    space();
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < count; i++) {
      put(kDigits[bytes[i] >> 4]);
      put(kDigits[bytes[i] & 15]);
    }
    if (count == 0) put('-');
    return *this;
  }
  TraceLine& path(const char* path) { return hex(path, strlen(path)); }

 private:
  TraceLine& space() {
    put(' ');
    return *this;
  }
  void put(char c) {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
  }
  void flush() {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    static auto open_file = real<int (*)(const char*, int, ...)>("open");
    if (trace_fd < 0)
      trace_fd = open_file(load().trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (trace_fd < 0 || next(trace_fd, buffer_, used_) != static_cast<ssize_t>(used_))
      abort();
    used_ = 0;
  }
  char buffer_[4096];
  size_t used_ = 0;
};

// The file fd refers to, when it is one a power cut can change.
bool traced_file(int fd, struct stat* status) {
  return fstat(fd, status) == 0 && (S_ISREG(status->st_mode) || S_ISDIR(status->st_mode));
}

// path made absolute against dirfd (AT_FDCWD: the working directory).
void absolute(int dirfd, const char* path, char* out) {
  char base[PATH_MAX] = "";
  if (path[0] != '/') {
    if (dirfd == AT_FDCWD) {
      if (getcwd(base, sizeof base) == nullptr) base[0] = '\0';
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      ssize_t length = readlink(link, base, sizeof base - 1);
      base[length < 0 ? 0 : length] = '\0';
    }
  }
  snprintf(out, PATH_MAX, "%s%s%s", base, base[0] != '\0' ? "/" : "", path);
}

// Runs call under the lock and logs a write of its result's count from
// offset on (-1: the descriptor's position after it, less the count).
template <typename Call>
ssize_t traced_write(int fd, int64_t offset, const struct iovec* pieces, int count,
                     Call call) {
  struct stat status;
  if (!tracing() || !traced_file(fd, &status)) return call();
  pthread_mutex_lock(&trace_lock);
  ssize_t done = call();
  int saved = errno;
  if (done > 0) {
    if (offset < 0) offset = lseek(fd, 0, SEEK_CUR) - done;
    TraceLine line("write");
    line.id(status).number(static_cast<unsigned long long>(offset)).text(" ");
    size_t left = static_cast<size_t>(done);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < count && left > 0; i++) {
      size_t piece = pieces[i].iov_len < left ? pieces[i].iov_len : left;
      const auto* bytes = static_cast<const unsigned char*>(pieces[i].iov_base);
      for (size_t j = 0; j < piece; j++) {
        char pair[3] = {kDigits[bytes[j] >> 4], kDigits[bytes[j] & 15], '\0'};
        line.text(pair);
      }
      left -= piece;
    }
  }
  pthread_mutex_unlock(&trace_lock);
  errno = saved;
  return done;
}

// Runs call (a call on fd that returns 0 on success) under the lock and, when
// it succeeds, lets log add the rest of its line to "word ID".
template <typename Call, typename Log>
int traced_on_fd(int fd, const char* word, Call call, Log log) {
  struct stat status;
  if (!tracing() || !traced_file(fd, &status)) return call();
  pthread_mutex_lock(&trace_lock);
  int result = call();
  int saved = errno;
  if (result == 0) {
    TraceLine line(word);
    line.id(status);
    log(line);
  }
  pthread_mutex_unlock(&trace_lock);
  errno = saved;
  return result;
}

// Runs call, a change of the name `path` (made absolute against dirfd), under
// the lock; before names the file there before the call, after after it.
// log gets the line, the file's status and the absolute path.
template <typename Call, typename Log>
int traced_name(int dirfd, const char* path, bool before, Call call, Log log) {
  if (!tracing()) return call();
  char full[PATH_MAX];
  absolute(dirfd, path, full);
  pthread_mutex_lock(&trace_lock);
  struct stat status;
  bool seen = before && lstat(full, &status) == 0;
  int result = call();
  int saved = errno;
  if (result == 0 && !before) seen = lstat(full, &status) == 0;
  if (result == 0 && seen) log(status, full);
  pthread_mutex_unlock(&trace_lock);
  errno = saved;
  return result;
}

}  // namespace

extern "C" {

// The program opens through open alone (nm -D shows no open64 or openat).
int open(const char* path, int flags, ...) {
  static auto next = real<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && load().no_tmpfile) {
    errno = EOPNOTSUPP;
    return -1;
  }
  notice_open(path);
  bool journal = is_journal_create(path, flags);
  if (journal && load().journal_fault == 1) {
    errno = load().journal_errno;
    return -1;
  }
  if (!tracing()) {
    int fd = next(path, flags, mode);
    if (journal) journal_fd = fd;
    return fd;
  }
  char full[PATH_MAX];
  absolute(AT_FDCWD, path, full);
  pthread_mutex_lock(&trace_lock);
  struct stat status;
  bool existed = lstat(full, &status) == 0;
  int fd = next(path, flags, mode);
  int saved = errno;
  if (journal) journal_fd = fd;
  if (fd >= 0 && traced_file(fd, &status)) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      TraceLine("tmpfile").id(status).number(status.st_mode & 07777).path(full);
    } else if ((flags & O_CREAT) != 0 && !existed) {
      TraceLine("create").id(status).number(status.st_mode & 07777).path(full);
    } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY &&
               S_ISREG(status.st_mode)) {
      TraceLine("truncate").id(status).number(0);
    }
  }
  pthread_mutex_unlock(&trace_lock);
  errno = saved;
  return fd;
}

// mkostemp opens inside the C library, past the open above.
int mkostemp(char* name, int flags) {
  static auto next = real<int (*)(char*, int)>("mkostemp");
  if (!tracing()) return next(name, flags);
  pthread_mutex_lock(&trace_lock);
  int fd = next(name, flags);
  int saved = errno;
  struct stat status;
  if (fd >= 0 && traced_file(fd, &status)) {
    char full[PATH_MAX];
    absolute(AT_FDCWD, name, full);
    TraceLine("create").id(status).number(status.st_mode & 07777).path(full);
  }
  pthread_mutex_unlock(&trace_lock);
  errno = saved;
  return fd;
}

ssize_t read(int fd, void* buffer, size_t count) {
  static auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  if (fd > 2) {
    ssize_t may = allowed(fd, lseek(fd, 0, SEEK_CUR), count);
    if (may <= 0) return may;
    count = static_cast<size_t>(may);
  }
  return next(fd, buffer, count);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  static auto next = real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  ssize_t may = allowed(fd, offset, count);
  if (may <= 0) return may;
  return next(fd, buffer, static_cast<size_t>(may), offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return pread64(fd, buffer, count, offset);
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset,
                        size_t count, unsigned flags) {
  static auto next = real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>(
      "copy_file_range");
  if (!count_write(out)) return -1;
  if (load().no_kernel_copy || tracing()) {
    errno = EXDEV;
    return -1;
  }
  ssize_t may =
      allowed(in, in_offset != nullptr ? *in_offset : lseek(in, 0, SEEK_CUR), count);
  if (may <= 0) return may;
  return next(in, in_offset, out, out_offset, static_cast<size_t>(may), flags);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (!count_write(fd) || journal_write_fails(fd, buffer, count)) return -1;
  struct iovec piece = {const_cast<void*>(buffer), count};
  return traced_write(fd, -1, &piece, 1, [&] { return next(fd, buffer, count); });
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (!count_write(fd) || journal_write_fails(fd, buffer, count)) return -1;
  struct iovec piece = {const_cast<void*>(buffer), count};
  return traced_write(fd, offset, &piece, 1,
                      [&] { return next(fd, buffer, count, offset); });
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return pwrite64(fd, buffer, count, offset);
}

int ftruncate64(int fd, off64_t length) {
  static auto next = real<int (*)(int, off64_t)>("ftruncate64");
  if (!count_write(fd)) return -1;
  return traced_on_fd(
      fd, "truncate", [&] { return next(fd, length); },
      [&](TraceLine& line) { line.number(static_cast<unsigned long long>(length)); });
}

int ftruncate(int fd, off_t length) { return ftruncate64(fd, length); }

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  static auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (!count_write(fd)) return -1;
  return traced_write(fd, -1, pieces, count, [&] { return next(fd, pieces, count); });
}

ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off64_t offset) {
  static auto next =
      real<ssize_t (*)(int, const struct iovec*, int, off64_t)>("pwritev64");
  return traced_write(fd, offset, pieces, count,
                      [&] { return next(fd, pieces, count, offset); });
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  return pwritev64(fd, pieces, count, offset);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  static auto next = real<int (*)(int, int, off64_t, off64_t)>("fallocate64");
  return traced_on_fd(
      fd, "fallocate", [&] { return next(fd, mode, offset, length); },
      [&](TraceLine& line) {
        line.number(static_cast<unsigned>(mode))
            .number(static_cast<unsigned long long>(offset))
            .number(static_cast<unsigned long long>(length));
      });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  return fallocate64(fd, mode, offset, length);
}

int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  return traced_on_fd(
      fd, "fsync", [&] { return next(fd); }, [](TraceLine&) {});
}

int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  return traced_on_fd(
      fd, "fdatasync", [&] { return next(fd); }, [](TraceLine&) {});
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned flags) {
  static auto next = real<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
  return traced_on_fd(
      fd, "sync_file_range", [&] { return next(fd, offset, length, flags); },
      [&](TraceLine& line) {
        line.number(static_cast<unsigned long long>(offset))
            .number(static_cast<unsigned long long>(length))
            .number(flags);
      });
}

int syncfs(int fd) {
  static auto next = real<int (*)(int)>("syncfs");
  if (!tracing()) return next(fd);
  pthread_mutex_lock(&trace_lock);
  int result = next(fd);
  int saved = errno;
  struct stat status;
  if (result == 0 && fstat(fd, &status) == 0)
    TraceLine("syncfs").number(static_cast<unsigned long long>(status.st_dev));
  pthread_mutex_unlock(&trace_lock);
  errno = saved;
  return result;
}

void sync() {
  static auto next = real<void (*)()>("sync");
  if (!tracing()) return next();
  pthread_mutex_lock(&trace_lock);
  next();
  { TraceLine line("sync"); }
  pthread_mutex_unlock(&trace_lock);
}

int fchmod(int fd, mode_t mode) {
  static auto next = real<int (*)(int, mode_t)>("fchmod");
  return traced_on_fd(
      fd, "chmod", [&] { return next(fd, mode); },
      [&](TraceLine& line) { line.number(mode & 07777); });
}

int linkat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path,
           int flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return traced_name(
      new_dirfd, new_path, false,
      [&] { return next(old_dirfd, old_path, new_dirfd, new_path, flags); },
      [](const struct stat& status, const char* full) {
        TraceLine("link").id(status).path(full);
      });
}

int link(const char* old_path, const char* new_path) {
  return linkat(AT_FDCWD, old_path, AT_FDCWD, new_path, 0);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto next = real<int (*)(int, const char*, int)>("unlinkat");
  return traced_name(
      dirfd, path, (flags & AT_REMOVEDIR) == 0, [&] { return next(dirfd, path, flags); },
      [](const struct stat& status, const char* full) {
        TraceLine("unlink").id(status).path(full);
      });
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

int renameat2(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path,
              unsigned flags) {
  static auto next =
      real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  char new_full[PATH_MAX];
  if (tracing()) absolute(new_dirfd, new_path, new_full);
  return traced_name(
      old_dirfd, old_path, true,
      [&] { return next(old_dirfd, old_path, new_dirfd, new_path, flags); },
      [&](const struct stat& status, const char* full) {
        TraceLine("rename").id(status).path(full).path(new_full).number(flags);
      });
}

int renameat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path) {
  return renameat2(old_dirfd, old_path, new_dirfd, new_path, 0);
}

int rename(const char* old_path, const char* new_path) {
  return renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, 0);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                   void* (*start)(void*), void* argument) {
  static auto next =
      real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
          "pthread_create");
  const Settings& s = load();
  if (s.threads >= 0 &&
      __atomic_add_fetch(&thread_starts, 1, __ATOMIC_RELAXED) > s.threads)
    return EAGAIN;
  return next(thread, attributes, start, argument);
}

// The settings take no memory to read, so they may be read before main.
void* malloc(size_t size) {
  if (size >= 64 * 1024) {
    const Settings& s = load();
    if (static_cast<int64_t>(size) == s.malloc_of ||
        (s.worker_malloc_fails && gettid() != getpid())) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  return __libc_malloc(size);
}

}  // extern "C"
