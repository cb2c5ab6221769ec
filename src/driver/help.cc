// The texts of --help and --version, made from the rows and naming the
// program and its index tool.
#include "driver/help.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/command_table.h"

#ifndef AR_VERSION
#error "AR_VERSION (the project version) must be defined by the build"
#endif

namespace {

// Each program is named after its target, like its index tool:
// <triple>-ar starts <triple>-ranlib.
std::string program_of(const char* tool_name) {
  std::string name = tool_name;
  const std::string suffix = "-ranlib";
  // The name must be longer than the suffix, which also keeps the unsigned subtraction from
  // wrapping. "x-ranlib" gives "x-ar", while "ranlib" and "-ranlib" both give "ar".
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return name.substr(0, name.size() - suffix.size()) + "-ar";
  return "ar";
}

// Lowercase before uppercase of the same letter: a, b, c, D, l, L, ...
bool alphabetically(const ModifierRow* left, const ModifierRow* right) {
  int a = tolower(left->letter), b = tolower(right->letter);
  if (a != b) return a < b;
  // A letter compared with itself gives false, as std::sort requires of its order.
  return islower(left->letter) && !islower(right->letter);
}

// "l, S and V": the modifiers that no synopsis shows, in the table's order.
std::string unlisted_modifiers() {
  // The letters are collected first because the joining below must know which one is last. With
  // three, i = 1 puts a comma and i = 2 puts " and ".
  std::string letters;
  for (const ModifierRow& modifier : modifier_rows())
    if (modifier.shown == Shown::kNowhere) letters += modifier.letter;
  std::string text;
  for (size_t i = 0; i < letters.size(); i++) {
    if (i > 0) text += i + 1 == letters.size() ? " and " : ", ";
    text += letters[i];
  }
  return text;
}

void print_help(const std::string& program, const std::string& tool) {
  const char* p = program.c_str();
  // After the first line the lead becomes six spaces, as wide as "usage:", so the program names
  // line up.
  const char* lead = "usage:";
  for (const std::string& line : synopsis_lines(true)) {
    printf("%s %s %s\n", lead, p, line.c_str());
    lead = "      ";
  }
  // s without a command has no row in the command table, so synopsis_lines() cannot supply this
  // form.
  printf("%s %s -s [-V] archive\n", lead, p);
  printf("%s %s --help\n", lead, p);
  printf("%s %s --version\n", lead, p);

  // Holds pointers to the rows, so that sorting leaves the table's own order, which the synopses
  // follow, as it is.
  std::vector<const ModifierRow*> modifiers;
  fputs("\nCommands:\n", stdout);
  for (const CommandRow& command : command_rows())
    printf("  %c  %s\n", command.letter, command.help);
  for (const ModifierRow& modifier : modifier_rows()) {
    if (modifier.help == nullptr) continue;
    // Prints s at once, below the last command; the others wait until they are sorted.
    if (modifier.with_commands)
      printf("  %c  %s\n", modifier.letter, modifier.help);
    else
      modifiers.push_back(&modifier);
  }
  std::sort(modifiers.begin(), modifiers.end(), alphabetically);
  printf("\nModifiers (%s go with every command):\n", unlisted_modifiers().c_str());
  for (const ModifierRow* modifier : modifiers)
    printf("  %c  %s\n", modifier->letter, modifier->help);
  fputs(
      "\n"
      "Environment:\n"
      "  TMPDIR             directory for temporary files (default /tmp)\n"
      "  COMMAND_MODE       \"legacy\": run the index tool only when s asks for it\n"
      "  SOURCE_DATE_EPOCH  (q, r) latest date of a new member, in seconds since 1970\n"
      "\n",
      stdout);
  printf("Index tool: %s\n", tool.c_str());
}

}  // namespace

// Looks at argv[1] alone and wants an exact match, so --help behind another argument is left to
// the parser.
bool answer_help_or_version(int argc, char** argv, const char* tool_directory,
                            const char* tool_name) {
  if (argc < 2) return false;
  bool help = strcmp(argv[1], "--help") == 0;
  bool version = strcmp(argv[1], "--version") == 0;
  if (!help && !version) return false;
  std::string program = program_of(tool_name);
  // Joined in the same way as in run_index_step, so the path shown is the one a run would start.
  std::string tool = std::string(tool_directory) + "/" + tool_name;
  if (help) {
    print_help(program, tool);
  } else {
    printf("%s %s\n", program.c_str(), AR_VERSION);
    printf("index tool: %s\n", tool.c_str());
  }
  return true;
}
