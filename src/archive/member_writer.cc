// The header formatter, member files opened for adding, and member data
// copied with the pad byte.
#include "archive/member_writer.h"

#include <err.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/format.h"
#include "archive/reader.h"
#include "archive/reports.h"
#include "archive/reproducible.h"
#include "archive/variant.h"
#include "options/run_options.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/terminal_text.h"

static constexpr int64_t kMaxStoredSize = 9999999999LL;
static const char kTerminator[] = "`\n";
static constexpr unsigned kMaxStoredId = 999999;

// An id that does not fit its 6-character field keeps its low 16 bits.
static unsigned stored_id(unsigned id) { return id <= kMaxStoredId ? id : id & 0xffff; }

static bool header_form_is_long(const char* name, size_t length) {
  return length > 16 || strchr(name, ' ') != nullptr;
}

int format_header_checked(const char* name, const struct stat& status,
                          bool* truncation_warned) {
  size_t length = strlen(name);
  int64_t date = status.st_mtime;
  unsigned owner = stored_id(static_cast<unsigned>(status.st_uid));
  unsigned group = stored_id(static_cast<unsigned>(status.st_gid));
  unsigned mode = static_cast<unsigned>(status.st_mode);
  int64_t size = status.st_size;

  // Under T every name takes the short form, but for one that begins with a
  // space: no reader could read that header back.
  bool long_form = (option_flags & OPT_TRUNCATE_NAMES)
                       ? name[0] == ' '
                       : header_form_is_long(name, length);
  bool truncated = (option_flags & OPT_TRUNCATE_NAMES) && !long_form;
  // An archive of the System V variant has no name areas: a long name goes
  // into its name table, which ends every name with a newline.
  bool variant = variant_form_active();
  if (variant) {
    long_form = variant_name_needs_table(name);
    truncated = (option_flags & OPT_TRUNCATE_NAMES) && !long_form;
    if (long_form && strchr(name, '\n') != nullptr) {
      errno = EINVAL;
      return -1;
    }
  }
  int name_area = long_form && !variant ? static_cast<int>((length + 3) & ~size_t{3}) : 0;
  *truncation_warned = false;

  if (size > kMaxStoredSize - name_area) {
    errno = EFBIG;
    return -1;
  }
  if (date > HEADER_MAX_DATE || date < HEADER_MIN_DATE) {
    errno = EOVERFLOW;
    return -1;
  }

  long long stored_size = static_cast<long long>(size) + name_area;
  // The values were checked above, so every form is exactly 60 characters;
  // the wider scratch buffer only keeps the formatter's bound obvious. The
  // forms differ in the name field only, which is 16 characters in each.
  const HeaderLayout& layout = HEADER_LAYOUT;
  char formatted[128];
  *truncation_warned = truncated && length > 15;
  if (variant) {
    // A name in the table gets its reference once the table is laid out.
    variant_format_name_field(name, long_form ? 0 : -1, formatted);
  } else if (truncated) {
    snprintf(formatted, sizeof formatted, "%-*.*s", layout.name.width,
             layout.name.width - 1, name);
  } else if (long_form) {
    snprintf(formatted, sizeof formatted, "%s%-*d", LONG_NAME_PREFIX,
             layout.name.width - LONG_NAME_PREFIX_LENGTH, name_area);
  } else {
    snprintf(formatted, sizeof formatted, "%-*.*s", layout.name.width, layout.name.width,
             name);
  }
  snprintf(formatted + layout.date.offset, sizeof formatted - layout.date.offset,
           "%-*lld%-*u%-*u%-*o%-*lld%*s", layout.date.width, static_cast<long long>(date),
           layout.uid.width, owner, layout.gid.width, group, layout.mode.width, mode,
           layout.size.width, stored_size, layout.terminator.width, kTerminator);
  memcpy(header_buffer, formatted, HEADER_SIZE);
  header_buffer[HEADER_SIZE] = '\0';
  return name_area;
}

void warn_name_truncated(const char* name) {
  fflush(stdout);
  char kept[16];
  snprintf(kept, sizeof kept, "%.15s", name);
  warnx("warning: %s truncated to %s", shown_text(stderr, name),
        shown_text(stderr, kept));
  fflush(stderr);
}

int format_new_header(const char* name, const struct stat& status, const char* path) {
  bool truncation_warned;
  int name_area = format_header_checked(name, status, &truncation_warned);
  if (name_area < 0 && errno == EINVAL)
    fail_with_text(path, "a name with a newline cannot go into the archive's name table");
  if (name_area < 0) fail_with_path(path);
  if (truncation_warned) warn_name_truncated(name);
  return name_area;
}

int member_file_open(const char* path, struct stat* status) {
  int fd = open_regular_file(path, O_RDONLY, status);
  if (fd != -1) return fd;
  warn_open_failed(path, errno);
  return -1;
}

void warn_open_failed(const char* path, int error) {
  if (error == 0) {
    warnx("%s: not a regular file", shown_text(stderr, path));
  } else {
    errno = error;
    warn("%s", shown_text(stderr, path));
  }
}

static void write_or_fail(const copy_spec& transfer, const void* bytes, size_t count) {
  if (!write_all(transfer.dest_fd, bytes, count)) fail_with_path(transfer.dest_name);
}

static bool copy_data(const copy_spec& transfer, int64_t size, int name_area_written);

void member_write_new(const copy_spec& transfer, const struct stat& status) {
  int name_area = member_write_new_header(transfer, status);
  if (!copy_data(transfer, status.st_size, name_area)) fail_with_path(transfer.dest_name);
}

int member_write_new_header(const copy_spec& transfer, const struct stat& status) {
  // Header and name area go out in one write.
  char head[HEADER_SIZE + MAX_NAME_AREA + 4];
  const char* name = path_basename(transfer.source_name);
  int name_area =
      format_new_header(name, stored_member_status(status), transfer.source_name);
  memcpy(head, header_buffer, HEADER_SIZE);
  size_t length = strlen(name);
  if (name_area > 0) {
    // The name area holds the name without its NUL, then the fill.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    memcpy(head + HEADER_SIZE, name, length);
    memset(head + HEADER_SIZE + length, 0, static_cast<size_t>(name_area) - length);
  }
  write_or_fail(transfer, head, HEADER_SIZE + static_cast<size_t>(name_area));
  return name_area;
}

static bool source_is_archive(const copy_spec& transfer) {
  return transfer.source_fd == reader_fd();
}

static bool pad_byte_follows(const copy_spec& transfer, int64_t size) {
  return (transfer.pad_flags & PAD_ON_READ) &&
         member_pad_length(current_member.name_area_length, size) != 0;
}

// Copies the data behind a header and, for PAD_ON_WRITE, a name area of
// name_area_written bytes that went out with it; the pad byte goes by their
// sum. Returns false with errno set when a write to the destination failed;
// every other failure ends the process.
static bool copy_data(const copy_spec& transfer, int64_t size, int name_area_written) {
  int64_t copied;
  bool failed_on_read = false;
  if (source_is_archive(transfer)) {
    copied = archive_copy_out(transfer.dest_fd, size);
  } else {
    copied = copy_member_sequential(transfer.source_fd, transfer.dest_fd, size,
                                    &failed_on_read);
  }
  if (copied < 0) {
    if (failed_on_read) fail_with_path(transfer.source_name);
    return false;
  }
  if (copied < size) {
    if (source_is_archive(transfer)) fail_bad_format();
    fail_with_text(transfer.source_name, "file shrank while being read");
  }

  // The parity of the stored length decides, also for empty data.
  if (pad_byte_follows(transfer, size)) {
    char pad;
    if (source_is_archive(transfer)) {
      if (!archive_byte_at(member_position(), &pad)) fail_bad_format();
      reader_advance(1);
    } else {
      ssize_t got = read(transfer.source_fd, &pad, 1);
      if (got < 0) fail_with_path(transfer.source_name);
      if (got == 0) fail_bad_format();
    }
  }
  if ((transfer.pad_flags & PAD_ON_WRITE) &&
      member_pad_length(name_area_written, size) != 0)
    return write_all(transfer.dest_fd, &PAD_BYTE, 1);
  return true;
}

void member_copy_data(const copy_spec& transfer, int64_t size) {
  if (!copy_data(transfer, size, 0)) fail_with_path(transfer.dest_name);
}
