#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "archive/archive.h"
#include "archive/member_writer.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "driver/options.h"
#include "support/terminal_text.h"

// A stored name comes from the archive: it may name nothing but a file in
// the current directory.
static bool stored_name_is_safe(const char* name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strchr(name, '/') == nullptr;
}

static bool target_is_newer(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && status.st_mtime > current_member.date;
}

// Writes the current member into path; false when it could not be written.
static bool extract_member(copy_spec* transfer, const char* path) {
  int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0200);
  if (out == -1) {
    warn("%s", shown_text(stderr, path));
    member_skip(transfer->source_fd);
    return false;
  }
  if (option_flags & OPT_VERBOSE) printf("x - %s\n", shown_text(stdout, path));
  transfer->dest_fd = out;
  transfer->dest_name = path;
  member_copy_data(*transfer, current_member.size);
  if (fchmod(out, current_member.mode) == -1) warn("chmod: %s", shown_text(stderr, path));
  if (option_flags & OPT_KEEP_DATE) {
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(current_member.date);
    times[0].tv_usec = times[1].tv_usec = 0;
    if (utimes(path, times) == -1) warn("utimes: %s", shown_text(stderr, path));
  }
  close(out);
  return true;
}

int cmd_extract(char** operands) {
  int fd = archive_open(O_RDONLY);
  copy_spec transfer{fd, archive_path, -1, nullptr, PAD_ON_READ};
  bool extract_all = operands[0] == nullptr;
  int status = 0;
  while (member_read_header(fd)) {
    const char* path = current_member.name;
    if (!extract_all) {
      path = take_matching_operand(operands);
      if (path == nullptr) {
        member_skip(fd);
        continue;
      }
    } else if (!stored_name_is_safe(path)) {
      warnx("%s: unsafe member name, not extracted", shown_text(stderr, path));
      status = 1;
      member_skip(fd);
      continue;
    }
    if ((option_flags & OPT_NEWER_ONLY) && target_is_newer(path)) {
      member_skip(fd);
      continue;
    }
    if (!extract_member(&transfer, path)) {
      status = 1;
      continue;
    }
    if (!extract_all && operand_list_empty(operands)) break;
  }
  archive_close(fd);
  if (!operand_list_empty(operands)) {
    report_unmatched_operands(operands);
    return 1;
  }
  return status;
}
