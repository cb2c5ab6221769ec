// The rows of the command and modifier letters, and what is made from them:
// the allowed sets, the getopt string, the synopsis lines.
#include "driver/command_table.h"

#include <cstring>

namespace {

// Two constant tables hold one row per command letter and one per modifier letter, and the
// functions below work by walking them. Lookups hand out pointers to the rows, and spans expose
// both tables. The masks and synopsis lines join the tables through takes(), which looks for the
// command's letter in the modifier's row. Letters that do more than change option bits carry a
// small function that writes to the ParsedCommandLine or, for l, to temp_dir. A new command must
// also be added to this string, or the modifiers that use it would not go with that command.
constexpr const char* kEveryCommand = "dmpqrtx";

void make_temporary_files_here(ParsedCommandLine*) { temp_dir = "."; }
// Clearing OPT_INDEX would not be enough, since run_index_step also runs the tool after an update.
// It returns early on this flag, so an s after S does not bring the tool back.
void run_no_index_tool(ParsedCommandLine* line) { line->run_index_tool = false; }
void echo_index_command(ParsedCommandLine* line) { line->echo_index_command = true; }

// A letter may stand only once across both tables, case included, because option_letters() joins
// them into one string. The initializers must keep the order of the struct's fields.
constexpr CommandRow kCommands[] = {
    {.letter = 'd',
     .bit = OPT_DELETE,
     .handler = cmd_delete,
     .needs_members = true,
     .help = "delete the named members"},
    {.letter = 'm',
     .bit = OPT_MOVE,
     .handler = cmd_move,
     .needs_members = true,
     .help = "move the named members to the end, or next to the position member"},
    {.letter = 'p',
     .bit = OPT_PRINT,
     .handler = cmd_print,
     .needs_members = false,
     .help = "write the members' data to standard output"},
    {.letter = 'q',
     .bit = OPT_QUICK_APPEND,
     .handler = cmd_quick_append,
     .needs_members = true,
     .help = "append the files, without reading the members"},
    {.letter = 'r',
     .bit = OPT_REPLACE,
     .handler = cmd_replace,
     .needs_members = true,
     .help = "replace the members that the files name; add the other files"},
    {.letter = 't',
     .bit = OPT_LIST,
     .handler = cmd_list,
     .needs_members = false,
     .help = "list the members"},
    {.letter = 'x',
     .bit = OPT_EXTRACT,
     .handler = cmd_extract,
     .needs_members = false,
     .help = "extract the members into files"},
};

// D and U clear each other's bit, so the later one wins. The i row has no help because b's text
// covers it, and l, S and V keep the default Shown::kNowhere, which leaves them out of the
// synopses. The break in U's help is followed by five spaces, the width that print_help puts
// before a text.
constexpr ModifierRow kModifiers[] = {
    {.letter = 'a',
     .sets = OPT_AFTER,
     .commands = "mr",
     .shown = Shown::kUsageAndHelp,
     .help = "(r, m) place after the position member"},
    {.letter = 'b',
     .sets = OPT_BEFORE,
     .commands = "mr",
     .shown = Shown::kUsageAndHelp,
     .help = "(r, m) place before the position member; i is the same"},
    {.letter = 'c',
     .sets = OPT_QUIET_CREATE,
     .commands = "qr",
     .shown = Shown::kUsageAndHelp,
     .help = "(q, r) create a missing archive without the notice"},
    {.letter = 'i', .sets = OPT_BEFORE, .commands = "mr", .shown = Shown::kUsageAndHelp},
    {.letter = 'D',
     .sets = OPT_DETERMINISTIC,
     .clears = OPT_NOT_DETERMINISTIC,
     .commands = "qr",
     .shown = Shown::kHelpOnly,
     .help = "(q, r) deterministic: new members get date 0, owner 0, group 0, mode 644"},
    {.letter = 'o',
     .sets = OPT_KEEP_DATE,
     .commands = "x",
     .shown = Shown::kUsageAndHelp,
     .help = "(x) give extracted files the member's date"},
    {.letter = 'u',
     .sets = OPT_NEWER_ONLY,
     .commands = "rx",
     .shown = Shown::kUsageAndHelp,
     .help = "(r) replace only by a newer file; (x) keep a newer file"},
    {.letter = 'T',
     .sets = OPT_TRUNCATE_NAMES,
     .commands = kEveryCommand,
     .shown = Shown::kUsageAndHelp,
     .help = "store new names cut to 15 characters, compare 15 characters"},
    {.letter = 'L',
     .clears = OPT_TRUNCATE_NAMES,
     .commands = kEveryCommand,
     .shown = Shown::kUsageAndHelp,
     .help = "store and compare whole names; cancels T"},
    {.letter = 's',
     .sets = OPT_INDEX,
     .commands = kEveryCommand,
     .shown = Shown::kUsageAndHelp,
     .help = "run the index tool with -f (alone, or after the command)",
     .with_commands = true},
    {.letter = 'U',
     .sets = OPT_NOT_DETERMINISTIC,
     .clears = OPT_DETERMINISTIC,
     .commands = "qr",
     .shown = Shown::kHelpOnly,
     .help = "(q, r) not deterministic, the default: new members get the file's date,\n"
             "     owner, group and mode; cancels an earlier D"},
    {.letter = 'v',
     .sets = OPT_VERBOSE,
     .commands = kEveryCommand,
     .shown = Shown::kUsageAndHelp,
     .help = "verbose: progress lines, long listing"},
    {.letter = 'l',
     .also = make_temporary_files_here,
     .commands = kEveryCommand,
     .help = "make temporary files in the current directory"},
    {.letter = 'S',
     .clears = OPT_INDEX,
     .also = run_no_index_tool,
     .commands = kEveryCommand,
     .help = "do not run the index tool"},
    {.letter = 'V',
     .also = echo_index_command,
     .commands = kEveryCommand,
     .help = "echo the index tool's command line on standard error"},
};

// Each row must set commands, whose default is null, which strchr does not accept.
bool takes(const ModifierRow& modifier, const CommandRow& command) {
  return strchr(modifier.commands, command.letter) != nullptr;
}

}  // namespace

// The tables have static storage, so spans and row pointers stay valid for the whole run.
std::span<const CommandRow> command_rows() { return kCommands; }
std::span<const ModifierRow> modifier_rows() { return kModifiers; }

const CommandRow* find_command(char letter) {
  for (const CommandRow& row : kCommands)
    if (row.letter == letter) return &row;
  return nullptr;
}

const ModifierRow* find_modifier(char letter) {
  for (const ModifierRow& row : kModifiers)
    if (row.letter == letter) return &row;
  return nullptr;
}

// For m this gives OPT_MOVE with OPT_AFTER, OPT_BEFORE, OPT_TRUNCATE_NAMES, OPT_INDEX and
// OPT_VERBOSE. L, l, S and V add nothing, as their sets is 0.
uint32_t allowed_with(const CommandRow& command) {
  uint32_t allowed = command.bit;
  for (const ModifierRow& modifier : kModifiers)
    if (takes(modifier, command)) allowed |= modifier.sets;
  return allowed;
}

uint32_t command_bits() {
  uint32_t bits = 0;
  for (const CommandRow& row : kCommands) bits |= row.bit;
  return bits;
}

// With the present rows these are the bits of d, m, q and r.
uint32_t commands_needing_members() {
  uint32_t bits = 0;
  for (const CommandRow& row : kCommands)
    if (row.needs_members) bits |= row.bit;
  return bits;
}

// The string is built on the first call and kept in a static, so the returned pointer stays valid.
// No letter is followed by a colon, so getopt takes none of them as having an argument.
const char* option_letters() {
  static const std::string letters = [] {
    std::string text = "+";
    for (const CommandRow& row : kCommands) text += row.letter;
    for (const ModifierRow& row : kModifiers) text += row.letter;
    return text;
  }();
  return letters.c_str();
}

namespace {

// True for m and r, the commands that a, b and i go with.
bool has_position_form(const CommandRow& command) {
  for (const ModifierRow& modifier : kModifiers)
    if ((modifier.sets & OPT_POSITIONS) && takes(modifier, command)) return true;
  return false;
}

// For r without position or help, a, b and i drop out as position modifiers, D and U as help-only
// ones, and o because r does not take it, which leaves "-r [-cuTLsv] archive file ...". With
// for_help the list becomes cDuTLsUv.
std::string synopsis(const CommandRow& command, bool position_form, bool for_help) {
  std::string line = std::string("-") + command.letter + " [-";
  for (const ModifierRow& modifier : kModifiers) {
    if (modifier.shown == Shown::kNowhere) continue;
    if (modifier.shown == Shown::kHelpOnly && !for_help) continue;
    if ((modifier.sets & OPT_POSITIONS) && !position_form) continue;
    if (takes(modifier, command)) line += modifier.letter;
  }
  line += position_form ? "] position archive " : "] archive ";
  line += command.needs_members ? "file ..." : "[file ...]";
  return line;
}

}  // namespace

// Seven commands, two of them with a position form, give nine lines.
std::vector<std::string> synopsis_lines(bool for_help) {
  std::vector<std::string> lines;
  for (const CommandRow& command : kCommands) {
    lines.push_back(synopsis(command, false, for_help));
    if (has_position_form(command)) lines.push_back(synopsis(command, true, for_help));
  }
  return lines;
}
