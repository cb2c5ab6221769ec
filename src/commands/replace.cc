// r: members replaced in place, new ones added by append or by rewrite.
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include "archive/member_writer.h"
#include "archive/open_steps.h"
#include "archive/reader.h"
#include "archive/run_flags.h"
#include "archive/selection.h"
#include "commands/append_files.h"
#include "commands/commands.h"
#include "commands/positioning.h"
#include "options/run_options.h"
#include "support/signals.h"
#include "support/terminal_text.h"
#include "update/archive_open.h"
#include "update/member_append.h"
#include "update/rewrite.h"

// Replaces current_member by the operand's file, or keeps it when the file
// cannot be opened, is no regular file or (under u) is not newer; either way
// in its place, and as the position member when it is one. Returns false
// when the file could not be taken.
static bool replace_member(const char* operand, Positioning* state) {
  RewriteList list = positioning_list_for_member(state);
  struct stat status;
  int file = member_file_open(operand, &status);
  if (file == -1) {
    rewrite_keep_member(list);
    return false;
  }
  if ((option_flags & OPT_NEWER_ONLY) && status.st_mtime <= current_member.date) {
    close(file);
    rewrite_keep_member(list);
    return true;
  }
  if (option_flags & OPT_VERBOSE) printf("r - %s\n", shown_text(stdout, operand));
  rewrite_add_file(list, file, operand, status);
  close(file);
  member_skip();
  return true;
}

static bool add_file(const char* operand, RewriteList list) {
  if (option_flags & OPT_VERBOSE) printf("a - %s\n", shown_text(stdout, operand));
  struct stat status;
  int file = member_file_open(operand, &status);
  if (file == -1) return false;
  rewrite_add_file(list, file, operand, status);
  close(file);
  return true;
}

// An r that only appends names each operand "a - PATH" before its open,
// whether the open succeeds or not; its own rollback cuts the archive back
// to its old length.
constexpr AppendStyle kReplaceAppend = {
    .verb = "a", .line_before_open = true, .cut_back_on_fault = false};

int cmd_replace(char** operands) {
  int fd = archive_open(O_RDWR | O_CREAT);
  rewrite_begin();
  int status = 0;
  Positioning state = positioning_start();
  bool positioned = state.pending;

  if (archive_was_created) {
    // Nothing to search: a position operand names no member of a new archive.
    if (!positioning_found(state)) {
      archive_close(fd);
      return 1;
    }
  } else {
    const char* operand;
    while (next_member_and_operand(operands, &operand)) {
      if (operand != nullptr) {
        if (!replace_member(operand, &state)) status = 1;
      } else {
        positioning_keep_member(&state);
      }
    }
    if (!positioning_found(state)) {
      archive_close(fd);
      return 1;
    }
  }

  // By now the front list ends at the insertion point.
  RewriteList added = positioned ? RewriteList::kFront : RewriteList::kBack;
  char** rest = remaining_operands(operands);
  if (!positioned && rewrite_prepare_append(fd)) {
    append_begin(fd, archive_length(), kReplaceAppend);
    status |= append_files(rest);
    append_finish();
  } else {
    for (char** operand = rest; *operand != nullptr; operand++)
      if (!add_file(*operand, added)) status = 1;
  }

  rewrite_finish(fd);
  archive_close(fd);
  release_terminating_signals();
  return status;
}
