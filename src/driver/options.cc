// The command line read: --plugin dropped, the letters read and checked
// against the rows, the option state filled, the usage report.
#include "driver/options.h"

#include <err.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/command_table.h"
#include "driver/environment.h"
#include "options/run_options.h"
#include "support/fatal.h"
#include "support/strings.h"
#include "support/terminal_text.h"

// Written in one piece; it always says "ar", whatever argv[0] is.
static void write_usage() {
  std::string text;
  for (const std::string& line : synopsis_lines(false))
    text += (text.empty() ? "usage:  ar " : "\tar ") + line + "\n";
  fputs(text.c_str(), stderr);
}

void print_usage_and_exit() {
  write_usage();
  fatal_end(1);
}

void reject_option_combination(const char* command) {
  warnx("illegal option combination for %s", command);
  print_usage_and_exit();
}

[[noreturn]] static void usage_error(const char* message) {
  warnx("%s", message);
  print_usage_and_exit();
}

namespace {

// "rv" is read as "-rv": only the first argument gets the prefix.
void prefix_first_argument(char** argv) {
  if (argv[1][0] == '-') return;
  size_t length = strlen(argv[1]);
  char* prefixed = static_cast<char*>(malloc(length + 2));
  if (prefixed == nullptr) fatal_with_errno(nullptr);
  prefixed[0] = '-';
  memcpy(prefixed + 1, argv[1], length + 1);
  argv[1] = prefixed;
}

// getopt would read "--plugin" as the letters "-", "p", ...: a long option,
// up to the first operand, is named as typed instead. "--" keeps its meaning.
void reject_long_options(char** argv) {
  for (char** word = argv + 1; *word != nullptr; word++) {
    const char* text = *word;
    if (text[0] != '-' || text[1] == '\0' || strcmp(text, "--") == 0) return;
    if (text[1] == '-') {
      warnx("unrecognized option '%s'", shown_text(stderr, text));
      print_usage_and_exit();
    }
  }
}

void apply_letter(int letter, ParsedCommandLine* line) {
  if (const CommandRow* command = find_command(static_cast<char>(letter))) {
    option_flags |= command->bit;
    line->command = command;
    return;
  }
  const ModifierRow* modifier = find_modifier(static_cast<char>(letter));
  if (modifier == nullptr) print_usage_and_exit();
  option_flags = (option_flags | modifier->sets) & ~modifier->clears;
  if (modifier->also != nullptr) modifier->also(line);
}

// getopt's own report would name argv[0] in full and print the letter raw.
[[noreturn]] void reject_invalid_letter(int letter) {
  const char text[2] = {static_cast<char>(letter), '\0'};
  warnx("invalid option -- '%s'", shown_text(stderr, text));
  print_usage_and_exit();
}

}  // namespace

int drop_plugin_options(int argc, char** argv) {
  int kept = 1;
  bool first_argument_seen = false;
  bool in_options = true;
  for (int index = 1; index < argc; index++) {
    const char* word = argv[index];
    if (in_options && strcmp(word, "--plugin") == 0) {
      if (index + 1 == argc) usage_error("option '--plugin' requires an argument");
      index++;
      continue;
    }
    if (in_options && strncmp(word, "--plugin=", 9) == 0) continue;
    // The first argument holds letters even without its "-"; after it, the
    // options end at the first operand. "--" ends them anywhere.
    if (strcmp(word, "--") == 0 ||
        (first_argument_seen && (word[0] != '-' || word[1] == '\0')))
      in_options = false;
    first_argument_seen = true;
    argv[kept++] = argv[index];
  }
  argv[kept] = nullptr;
  return kept;
}

ParsedCommandLine parse_command_line(int argc, char** argv) {
  ParsedCommandLine line;
  program_name = argv[0];
  if (argc < 3) print_usage_and_exit();
  prefix_first_argument(argv);
  reject_long_options(argv);

  // "+": option letters end at the first operand.
  int letter;
  opterr = 0;
  while ((letter = getopt(argc, argv, option_letters())) != -1) {
    if (letter == '?') reject_invalid_letter(optopt);
    apply_letter(letter, &line);
  }
  char** operands = argv + optind;

  // s alone will do.
  if (!(option_flags & (command_bits() | OPT_INDEX)))
    usage_error("one of options -dmpqrtsx is required");
  if ((option_flags & OPT_AFTER) && (option_flags & OPT_BEFORE))
    usage_error("only one of -a and -[bi] options allowed");
  if (option_flags & OPT_POSITIONS) {
    if (*operands == nullptr) usage_error("no position operand specified");
    position_operand = *operands++;
    position_name = path_basename(position_operand);
  }
  // In the table's order, whatever the order on the command line.
  for (const CommandRow& command : command_rows()) {
    if ((option_flags & command.bit) && (option_flags & ~allowed_with(command))) {
      const char text[3] = {'-', command.letter, '\0'};
      reject_option_combination(text);
    }
  }
  if (*operands == nullptr) usage_error("no archive specified");
  archive_path = *operands++;
  if ((option_flags & commands_needing_members()) && *operands == nullptr)
    usage_error("no archive members specified");
  // Read by q and r, the commands that write members from files.
  if ((option_flags & (OPT_QUICK_APPEND | OPT_REPLACE)) && !read_source_date_epoch())
    print_usage_and_exit();
  // Read by every command: a reader that puts a journal back syncs too.
  read_sync_request();
  read_thread_counts();

  line.operands = operands;
  return line;
}
