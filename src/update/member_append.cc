// The appender: headers and small files gathered into large writes, and
// each member's reports kept until its bytes are written.
#include "update/member_append.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "archive/format.h"
#include "archive/member_writer.h"
#include "archive/reader.h"
#include "archive/reports.h"
#include "archive/reproducible.h"
#include "archive/run_flags.h"
#include "options/run_options.h"
#include "support/alloc.h"
#include "support/io.h"
#include "support/signals.h"
#include "support/strings.h"
#include "support/terminal_text.h"
#include "update/append_rollback.h"
#include "update/journal.h"

namespace {

constexpr size_t kGatherCapacity = size_t{512} * 1024;
constexpr size_t kMaxHead = HEADER_SIZE + MAX_NAME_AREA + 4;
constexpr int kMaxWaiting = 2048;
constexpr int64_t kUnknownEnd = INT64_MAX;
constexpr int kMaxPieces = 512;
static_assert(append_small_file_limit + kMaxHead + 1 <= kGatherCapacity);

enum : uint8_t {
  kVerboseLine = 1,
  kOpenWarning = 2,
  kTruncationWarning = 4,
  kMember = 8,  // start and end say where its bytes go
};

// The reports of one operand, made once its bytes are in the archive.
struct Waiting {
  const char* operand;
  int64_t start;  // of the member's header in the archive
  int64_t end;    // behind its pad byte; kUnknownEnd while it is gathered
  int open_errno;
  uint8_t what;
};

struct Appender {
  int archive_fd = -1;
  AppendStyle style;
  char* gather = nullptr;
  size_t gathered = 0;              // bytes used in gather
  struct iovec pieces[kMaxPieces];  // what the next write takes, in order:
  int piece_count = 0;              // parts of gather and prepared data
  size_t pending = 0;               // bytes in the pieces
  int64_t gather_start = 0;         // archive offset of the first piece
  Waiting waiting[kMaxWaiting];
  int waiting_count = 0;
  bool signals_blocked = false;
  sigset_t signals_before;
};

Appender appender;

}  // namespace

void append_open(AppendFile* file, const char* path) {
  file->path = path;
  file->fd = open_regular_file(path, O_RDONLY, &file->status);
  file->opened = file->fd != -1;
  file->open_errno = file->opened ? 0 : errno;
}

void append_read(AppendFile* file, char* buffer) {
  int64_t size = file->status.st_size;
  int64_t done = 0;
  while (done < size) {
    ssize_t got = retry_interrupted(
        [&] { return read(file->fd, buffer + done, static_cast<size_t>(size - done)); });
    if (got < 0) {
      file->read_errno = errno;
      break;
    }
    if (got == 0) break;
    done += got;
  }
  file->data = buffer;
  file->data_read = done;
  close(file->fd);
  file->fd = -1;
}

static void report(const Waiting& entry) {
  if (entry.what & kVerboseLine)
    printf("%s - %s\n", appender.style.verb, shown_text(stdout, entry.operand));
  if (entry.what & kOpenWarning) warn_open_failed(entry.operand, entry.open_errno);
  if (entry.what & kTruncationWarning) warn_name_truncated(path_basename(entry.operand));
}

// Makes the reports of the first count waiting entries.
static void report_first(int count) {
  for (int i = 0; i < count; i++) report(appender.waiting[i]);
  memmove(appender.waiting, appender.waiting + count,
          static_cast<size_t>(appender.waiting_count - count) * sizeof(Waiting));
  appender.waiting_count -= count;
}

static bool complete(const Waiting& entry) {
  return !(entry.what & kMember) || entry.end <= appender.gather_start;
}

// The run ends for the waiting member at index: the reports up to it, the
// archive cut back to before it (q), then the report of the fault, which
// errno and the arguments give.
[[noreturn]] static void fail_member(int index, const char* path, const char* text) {
  int saved_errno = errno;
  if (appender.style.cut_back_on_fault)
    append_rollback_move(appender.waiting[index].start);
  report_first(index + 1);
  errno = saved_errno;
  if (text != nullptr) fail_with_text(path, text);
  fail_with_path(path);
}

// The waiting member whose bytes include the archive offset.
static int member_at(int64_t offset) {
  for (int i = 0; i < appender.waiting_count; i++) {
    const Waiting& entry = appender.waiting[i];
    if ((entry.what & kMember) && entry.end > offset) return i;
  }
  return appender.waiting_count - 1;
}

// Writes what is gathered; a failed write ends the run for the member whose
// byte did not go out. Then the reports of every complete member.
static void flush_gathered() {
  struct iovec* piece = appender.pieces;
  int left = appender.piece_count;
  size_t done = 0;
  while (left > 0) {
    ssize_t written = retry_interrupted([&] {
      return writev(appender.archive_fd, piece, left < IOV_MAX ? left : IOV_MAX);
    });
    if (written < 0) {
      appender.gathered = appender.pending = 0;
      appender.piece_count = 0;
      int64_t failed_at = appender.gather_start + static_cast<int64_t>(done);
      fail_member(member_at(failed_at), archive_path, nullptr);
    }
    done += static_cast<size_t>(written);
    archive_note_changed();
    for (auto rest = static_cast<size_t>(written); rest > 0;) {
      if (rest < piece->iov_len) {
        piece->iov_base = static_cast<char*>(piece->iov_base) + rest;
        piece->iov_len -= rest;
        break;
      }
      rest -= piece->iov_len;
      piece++;
      left--;
    }
    while (left > 0 && piece->iov_len == 0) {
      piece++;
      left--;
    }
  }
  appender.gather_start += static_cast<int64_t>(appender.pending);
  appender.gathered = appender.pending = 0;
  appender.piece_count = 0;
  int count = 0;
  while (count < appender.waiting_count && complete(appender.waiting[count])) count++;
  report_first(count);
  if (appender.style.cut_back_on_fault)
    append_rollback_move(appender.waiting_count > 0 ? appender.waiting[0].start
                                                    : appender.gather_start);
}

static int64_t gather_end() {
  return appender.gather_start + static_cast<int64_t>(appender.pending);
}

// Room for count more bytes of gather and the pieces of one member.
static void make_room(size_t count) {
  if (appender.gathered + count > kGatherCapacity ||
      appender.piece_count + 3 > kMaxPieces)
    flush_gathered();
}

// The count bytes just put at the end of gather go out next.
static void take_gathered(size_t count) {
  char* bytes = appender.gather + appender.gathered;
  struct iovec* last =
      appender.piece_count > 0 ? &appender.pieces[appender.piece_count - 1] : nullptr;
  if (last != nullptr && static_cast<char*>(last->iov_base) + last->iov_len == bytes)
    last->iov_len += count;
  else
    appender.pieces[appender.piece_count++] = iovec{bytes, count};
  appender.gathered += count;
  appender.pending += count;
}

// The count bytes at data (which stay until the next write) go out next.
static void take_data(const char* data, size_t count) {
  if (count == 0) return;
  appender.pieces[appender.piece_count++] = iovec{const_cast<char*>(data), count};
  appender.pending += count;
}

// A new waiting entry; the full list is written out first.
static Waiting* wait_for(const char* operand, uint8_t what) {
  // No member is incomplete here, so the write leaves none waiting.
  if (appender.waiting_count == kMaxWaiting) flush_gathered();
  Waiting* entry = &appender.waiting[appender.waiting_count++];
  *entry = Waiting{operand, -1, kUnknownEnd, 0, what};
  return entry;
}

void append_begin(int archive_fd, int64_t end, const AppendStyle& style) {
  appender.archive_fd = archive_fd;
  appender.style = style;
  appender.gathered = appender.pending = 0;
  appender.piece_count = 0;
  appender.gather_start = end;
  appender.waiting_count = 0;
  appender.signals_blocked = false;
  if (appender.gather == nullptr)
    appender.gather = static_cast<char*>(xalloc(kGatherCapacity));
  if (style.cut_back_on_fault) append_rollback_arm(archive_fd, end);
  // From here until the last member is whole signals wait, so that only
  // whole members are ever appended. A run killed from here on is undone as
  // a whole by the next command. The journal is begun before any member
  // file is opened, so that it holds its descriptor alike whether the files
  // are opened here or on workers.
  block_terminating_signals(&appender.signals_before);
  appender.signals_blocked = true;
  journal_begin_append(archive_fd, end);
}

// The entry of the member being appended: always the last one waiting.
static Waiting* current_entry() { return &appender.waiting[appender.waiting_count - 1]; }

// Gathers the member's header and name area; false (errno set) when a value
// does not fit its field.
static bool gather_head(const AppendFile& file, int* name_area) {
  const char* name = path_basename(file.path);
  bool truncation_warned;
  *name_area =
      format_header_checked(name, stored_member_status(file.status), &truncation_warned);
  if (*name_area < 0) return false;
  if (truncation_warned) current_entry()->what |= kTruncationWarning;
  size_t head = HEADER_SIZE + static_cast<size_t>(*name_area);
  make_room(head);
  current_entry()->start = gather_end();
  char* to = appender.gather + appender.gathered;
  memcpy(to, header_buffer, HEADER_SIZE);
  if (*name_area > 0) {
    // The name area holds the name without its NUL, then the fill.
    size_t length = strlen(name);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    memcpy(to + HEADER_SIZE, name, length);
    memset(to + HEADER_SIZE + length, 0, static_cast<size_t>(*name_area) - length);
  }
  take_gathered(head);
  return true;
}

// Ends the run for the member being appended, after writing every byte
// gathered before (a failure there is that earlier member's).
[[noreturn]] static void fail_current(int error, const char* path, const char* text) {
  flush_gathered();
  errno = error;
  fail_member(0, path, text);
}

// The part of taking a member that follows its open: the header, then the
// data (read here when file.data is null and the file is small, copied from
// file.data when a preparer read it, or by the kernel), then the pad byte.
static void append_member(AppendFile* file) {
  if (!appender.style.line_before_open) {
    bool verbose = (option_flags & OPT_VERBOSE) != 0;
    wait_for(file->path, verbose ? kVerboseLine : 0);
  }
  current_entry()->what |= kMember;
  current_entry()->end = kUnknownEnd;
  int64_t size = file->status.st_size;
  bool small = append_reads_data(size);
  if (small)
    make_room(kMaxHead + 1 + (file->data == nullptr ? static_cast<size_t>(size) : 0));
  int name_area;
  if (!gather_head(*file, &name_area)) {
    current_entry()->start = gather_end();
    fail_current(errno, file->path, nullptr);
  }
  if (small) {
    // What was read goes out even when the file ended early, as a copy
    // would have written it before finding the end.
    if (file->data == nullptr) {
      append_read(file, appender.gather + appender.gathered);
      take_gathered(static_cast<size_t>(file->data_read));
    } else {
      take_data(file->data, static_cast<size_t>(file->data_read));
    }
    if (file->data_read < size)
      fail_current(file->read_errno, file->path,
                   file->read_errno == 0 ? "file shrank while being read" : nullptr);
  } else {
    flush_gathered();
    bool failed_on_read = false;
    int64_t copied =
        copy_member_sequential(file->fd, appender.archive_fd, size, &failed_on_read);
    int copy_errno = errno;
    close(file->fd);
    file->fd = -1;
    if (copied != 0) archive_note_changed();
    if (copied < 0)
      fail_current(copy_errno, failed_on_read ? file->path : archive_path, nullptr);
    if (copied < size) fail_current(0, file->path, "file shrank while being read");
    appender.gather_start += size;
  }
  if (member_pad_length(name_area, size) != 0) {
    appender.gather[appender.gathered] = PAD_BYTE;
    take_gathered(1);
  }
  current_entry()->end = gather_end();
}

bool append_prepared(AppendFile* file) {
  if (appender.style.line_before_open) {
    uint8_t verbose = (option_flags & OPT_VERBOSE) ? kVerboseLine : 0;
    wait_for(file->path, verbose);
  }
  if (!file->opened) {
    Waiting* entry = appender.style.line_before_open
                         ? &appender.waiting[appender.waiting_count - 1]
                         : wait_for(file->path, 0);
    entry->what |= kOpenWarning;
    entry->open_errno = file->open_errno;
    return false;
  }
  append_member(file);
  return true;
}

bool append_operand(const char* operand) {
  AppendFile file;
  append_open(&file, operand);
  return append_prepared(&file);
}

void append_flush() { flush_gathered(); }

void append_finish() {
  flush_gathered();
  report_first(appender.waiting_count);
  if (appender.style.cut_back_on_fault) append_rollback_disarm();
  journal_finish(appender.archive_fd);
  if (appender.signals_blocked) restore_signal_mask(&appender.signals_before);
  appender.signals_blocked = false;
}
