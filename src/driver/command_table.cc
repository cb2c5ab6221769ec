#include "driver/command_table.h"

#include <cstdlib>

namespace {

struct CommandEntry {
  char letter;
  command_fn handler;
};

constexpr CommandEntry kCommands[] = {
    {'d', cmd_delete},  {'m', cmd_move}, {'p', cmd_print},   {'q', cmd_quick_append},
    {'r', cmd_replace}, {'t', cmd_list}, {'x', cmd_extract},
};

}  // namespace

command_fn handler_for_command(char letter) {
  for (const CommandEntry& entry : kCommands)
    if (entry.letter == letter) return entry.handler;
  abort();  // the parser returns no other letter
}
