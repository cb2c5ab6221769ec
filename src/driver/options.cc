#include "driver/options.h"

#include <err.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/reproducible.h"
#include "archive/selection.h"
#include "support/fatal.h"
#include "support/terminal_text.h"

void print_usage_and_exit() {
  fputs(
      "usage:  ar -d [-TLsv] archive file ...\n"
      "\tar -m [-TLsv] archive file ...\n"
      "\tar -m [-abiTLsv] position archive file ...\n"
      "\tar -p [-TLsv] archive [file ...]\n"
      "\tar -q [-cTLsv] archive file ...\n"
      "\tar -r [-cuTLsv] archive file ...\n"
      "\tar -r [-abciuTLsv] position archive file ...\n"
      "\tar -t [-TLsv] archive [file ...]\n"
      "\tar -x [-ouTLsv] archive [file ...]\n",
      stderr);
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

struct CommandRule {
  uint32_t bit;
  uint32_t allowed;
  const char* text;
};

// In the fixed order in which combinations are tested.
constexpr CommandRule kCommandRules[] = {
    {OPT_DELETE, OPT_ALLOWED_WITH_DELETE, "-d"},
    {OPT_MOVE, OPT_ALLOWED_WITH_MOVE, "-m"},
    {OPT_PRINT, OPT_ALLOWED_WITH_PRINT, "-p"},
    {OPT_QUICK_APPEND, OPT_ALLOWED_WITH_QUICK_APPEND, "-q"},
    {OPT_REPLACE, OPT_ALLOWED_WITH_REPLACE, "-r"},
    {OPT_LIST, OPT_ALLOWED_WITH_LIST, "-t"},
    {OPT_EXTRACT, OPT_ALLOWED_WITH_EXTRACT, "-x"},
};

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

// Read by q and r, the commands that write members from files.
void read_source_date_epoch() {
  const char* text = getenv("SOURCE_DATE_EPOCH");
  // Build wrappers often leave it set but empty: that means not set.
  if (text == nullptr || *text == '\0') return;
  if (!parse_source_date_epoch(text, &source_date_epoch)) {
    warnx("SOURCE_DATE_EPOCH: not a date in seconds: '%s'", shown_text(stderr, text));
    print_usage_and_exit();
  }
  source_date_epoch_set = true;
}

void apply_letter(int letter, ParsedCommandLine* line) {
  switch (letter) {
    case 'a': option_flags |= OPT_AFTER; break;
    case 'b':
    case 'i': option_flags |= OPT_BEFORE; break;
    case 'c': option_flags |= OPT_QUIET_CREATE; break;
    case 'd':
      option_flags |= OPT_DELETE;
      line->command = 'd';
      break;
    case 'D':
      option_flags = (option_flags | OPT_DETERMINISTIC) & ~OPT_NOT_DETERMINISTIC;
      break;
    case 'l': temp_dir = "."; break;
    case 'L': option_flags &= ~OPT_TRUNCATE_NAMES; break;
    case 'm':
      option_flags |= OPT_MOVE;
      line->command = 'm';
      break;
    case 'o': option_flags |= OPT_KEEP_DATE; break;
    case 'p':
      option_flags |= OPT_PRINT;
      line->command = 'p';
      break;
    case 'q':
      option_flags |= OPT_QUICK_APPEND;
      line->command = 'q';
      break;
    case 'r':
      option_flags |= OPT_REPLACE;
      line->command = 'r';
      break;
    case 'S':
      option_flags &= ~OPT_INDEX;
      line->run_index_tool = false;
      break;
    case 's': option_flags |= OPT_INDEX; break;
    case 'T': option_flags |= OPT_TRUNCATE_NAMES; break;
    case 't':
      option_flags |= OPT_LIST;
      line->command = 't';
      break;
    case 'u': option_flags |= OPT_NEWER_ONLY; break;
    case 'U':
      option_flags = (option_flags | OPT_NOT_DETERMINISTIC) & ~OPT_DETERMINISTIC;
      break;
    case 'V': line->echo_index_command = true; break;
    case 'v': option_flags |= OPT_VERBOSE; break;
    case 'x':
      option_flags |= OPT_EXTRACT;
      line->command = 'x';
      break;
    default: print_usage_and_exit();
  }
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
  while ((letter = getopt(argc, argv, "+abcdDilLmopqrSsTtuUVvx")) != -1) {
    if (letter == '?') reject_invalid_letter(optopt);
    apply_letter(letter, &line);
  }
  char** operands = argv + optind;

  if (!(option_flags & OPT_COMMAND_OR_INDEX))
    usage_error("one of options -dmpqrtsx is required");
  if ((option_flags & OPT_AFTER) && (option_flags & OPT_BEFORE))
    usage_error("only one of -a and -[bi] options allowed");
  if (option_flags & (OPT_AFTER | OPT_BEFORE)) {
    if (*operands == nullptr) usage_error("no position operand specified");
    position_operand = *operands++;
    position_name = path_basename(position_operand);
  }
  for (const CommandRule& rule : kCommandRules)
    if ((option_flags & rule.bit) && (option_flags & ~rule.allowed))
      reject_option_combination(rule.text);
  if (*operands == nullptr) usage_error("no archive specified");
  archive_path = *operands++;
  if ((option_flags & OPT_NEEDS_MEMBERS) && *operands == nullptr)
    usage_error("no archive members specified");
  if (option_flags & (OPT_QUICK_APPEND | OPT_REPLACE)) read_source_date_epoch();

  line.operands = operands;
  return line;
}
