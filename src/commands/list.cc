// t: the member names, and under v the mode, owner and group, size and date.
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "archive/open_steps.h"
#include "archive/reader.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "options/run_options.h"
#include "support/terminal_text.h"
#include "update/archive_open.h"

void format_mode_string(char* buffer) {
  memset(buffer, 'x', 10);
  buffer[10] = '\0';
}

// The date text of the last line, since the members of a library mostly
// share a handful of dates.
static int64_t last_date;
static char last_date_text[25];
static bool last_date_valid = false;

static const char* date_text(int64_t date) {
  if (last_date_valid && date == last_date) return last_date_text;
  time_t seconds = static_cast<time_t>(date);
  // localtime_r: plain localtime looks at the zone file again for every line.
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr ||
      strftime(last_date_text, sizeof last_date_text, "%b %e %H:%M %Y", &local) == 0)
    last_date_text[0] = '\0';
  last_date = date;
  last_date_valid = true;
  return last_date_text;
}

static void print_verbose_line(const char* text) {
  char mode[11];
  format_mode_string(mode);
  printf("%s %6d/%-6d %8lld %s %s\n", mode + 1, current_member.uid, current_member.gid,
         static_cast<long long>(current_member.size), date_text(current_member.date),
         shown_text(stdout, text));
}

int cmd_list(char** operands) {
  int fd = archive_open(O_RDONLY);
  const char* text;
  while (next_selected_member(operands, &text)) {
    if (option_flags & OPT_VERBOSE)
      print_verbose_line(text);
    else
      puts(shown_text(stdout, text));
    if (every_operand_taken(operands)) break;
    member_skip();
  }
  archive_close(fd);
  return finish_with_unmatched_operands(operands, 0);
}
