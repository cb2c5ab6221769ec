#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "archive/archive.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "driver/options.h"

void format_mode_string(unsigned short /*mode*/, char* buffer) {
  memset(buffer, 'x', 10);
  buffer[10] = '\0';
}

static void print_verbose_line(const char* text) {
  char buffer[25];
  format_mode_string(current_member.mode, buffer);
  printf("%s %6d/%-6d %8lld ", buffer + 1, current_member.uid,
         current_member.gid, static_cast<long long>(current_member.size));
  time_t date = static_cast<time_t>(current_member.date);
  // localtime_r: plain localtime looks at the zone file again for every line.
  struct tm local;
  if (localtime_r(&date, &local) == nullptr ||
      strftime(buffer, sizeof buffer, "%b %e %H:%M %Y", &local) == 0)
    buffer[0] = '\0';
  printf("%s %s\n", buffer, text);
}

int cmd_list(char** operands) {
  int fd = archive_open(O_RDONLY);
  bool list_all = operands[0] == nullptr;
  while (member_read_header(fd)) {
    const char* text = current_member.name;
    if (!list_all) {
      text = take_matching_operand(operands);
      if (text == nullptr) {
        member_skip(fd);
        continue;
      }
    }
    if (option_flags & OPT_VERBOSE)
      print_verbose_line(text);
    else
      puts(text);
    if (!list_all && operand_list_empty(operands)) break;
    member_skip(fd);
  }
  archive_close(fd);
  if (!operand_list_empty(operands)) {
    report_unmatched_operands(operands);
    return 1;
  }
  return 0;
}
