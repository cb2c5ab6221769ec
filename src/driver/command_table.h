// The command letters and the modifiers, one row each: what a letter sets,
// which commands a modifier goes with, the handler, and the texts; what the
// letters leave besides the option state. The parser (driver/options.h),
// the usage text and --help are made from these rows; the documentation
// and command-line tests and the fuzzer read them too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "options/run_options.h"

struct CommandRow {
  char letter;
  uint32_t bit;  // set in option_flags; the combination test's key
  command_fn handler;
  // "no archive members specified" without one; shown as "archive file ..."
  // in the synopsis, and as "archive [file ...]" otherwise.
  bool needs_members;
  const char* help;  // its line under "Commands:" in --help
};

// What the letters leave for the driver besides the option state.
struct ParsedCommandLine {
  const CommandRow* command = nullptr;  // null for s alone
  bool run_index_tool = true;
  bool echo_index_command = false;
  char** operands = nullptr;  // behind the archive operand
};

// Which synopses show a modifier in their "[-...]" list.
enum class Shown { kNowhere, kUsageAndHelp, kHelpOnly };

struct ModifierRow {
  char letter;
  uint32_t sets = 0;    // bits set in option_flags
  uint32_t clears = 0;  // bits cleared, after those set
  // What the letter does besides option_flags; null when nothing.
  void (*also)(ParsedCommandLine* line) = nullptr;
  // The command letters that take it. For a letter that sets no bit this
  // is only what the texts say: the combination test sees bits alone.
  const char* commands = nullptr;
  // A modifier that sets OPT_AFTER or OPT_BEFORE is shown only in the
  // synopsis lines with a position operand.
  Shown shown = Shown::kNowhere;
  // Its text in --help: under "Modifiers", or under "Commands:" when
  // with_commands. Null: described in another letter's text.
  const char* help = nullptr;
  bool with_commands = false;
};

// In the order of the combination test and of the synopsis lines.
std::span<const CommandRow> command_rows();
// In the order in which the synopses list them; --help lists them
// alphabetically.
std::span<const ModifierRow> modifier_rows();

// The row of a letter, or null.
const CommandRow* find_command(char letter);
const ModifierRow* find_modifier(char letter);

// The command's own bit and those of the modifiers that go with it.
uint32_t allowed_with(const CommandRow& command);
// The bits of the command letters; of those that need member operands.
uint32_t command_bits();
uint32_t commands_needing_members();

// getopt's option string: "+" (the letters end at the first operand),
// then every letter of both tables.
const char* option_letters();

// The synopsis lines without the program's name, in the table's order: one
// per command, as "-r [-cuTLsv] archive file ...", and a second one for a
// command that takes a position, as "-r [-abciuTLsv] position archive file
// ...". The usage text and --help print them; for_help adds the modifiers
// that only --help shows.
std::vector<std::string> synopsis_lines(bool for_help);
