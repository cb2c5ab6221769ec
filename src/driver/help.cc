#include "driver/help.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifndef AR_VERSION
#error "AR_VERSION (the project version) must be defined by the build"
#endif

namespace {

// Each program is named after its target, like its index tool:
// <triple>-ar starts <triple>-ranlib.
std::string program_of(const char* tool_name) {
  std::string name = tool_name;
  const std::string suffix = "-ranlib";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return name.substr(0, name.size() - suffix.size()) + "-ar";
  return "ar";
}

void print_help(const std::string& program, const std::string& tool) {
  const char* p = program.c_str();
  const char* pad = "      ";
  printf("usage: %s -d [-TLsv] archive file ...\n", p);
  printf("%s %s -m [-TLsv] archive file ...\n", pad, p);
  printf("%s %s -m [-abiTLsv] position archive file ...\n", pad, p);
  printf("%s %s -p [-TLsv] archive [file ...]\n", pad, p);
  printf("%s %s -q [-cDTLsUv] archive file ...\n", pad, p);
  printf("%s %s -r [-cDuTLsUv] archive file ...\n", pad, p);
  printf("%s %s -r [-abciDuTLsUv] position archive file ...\n", pad, p);
  printf("%s %s -t [-TLsv] archive [file ...]\n", pad, p);
  printf("%s %s -x [-ouTLsv] archive [file ...]\n", pad, p);
  printf("%s %s -s [-V] archive\n", pad, p);
  printf("%s %s --help\n", pad, p);
  printf("%s %s --version\n", pad, p);
  fputs(
      "\n"
      "Commands:\n"
      "  d  delete the named members\n"
      "  m  move the named members to the end, or next to the position member\n"
      "  p  write the members' data to standard output\n"
      "  q  append the files, without reading the members\n"
      "  r  replace the members that the files name; add the other files\n"
      "  t  list the members\n"
      "  x  extract the members into files\n"
      "  s  run the index tool with -f (alone, or after the command)\n"
      "\n"
      "Modifiers (l, S and V go with every command):\n"
      "  a  (r, m) place after the position member\n"
      "  b  (r, m) place before the position member; i is the same\n"
      "  c  (q, r) create a missing archive without the notice\n"
      "  D  (q, r) deterministic: new members get date 0, owner 0, group 0, mode 644\n"
      "  l  make temporary files in the current directory\n"
      "  L  store and compare whole names; cancels T\n"
      "  o  (x) give extracted files the member's date\n"
      "  S  do not run the index tool\n"
      "  T  store new names cut to 15 characters, compare 15 characters\n"
      "  u  (r) replace only by a newer file; (x) keep a newer file\n"
      "  U  (q, r) not deterministic, the default: new members get the file's date,\n"
      "     owner, group and mode; cancels an earlier D\n"
      "  v  verbose: progress lines, long listing\n"
      "  V  echo the index tool's command line on standard error\n"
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

bool answer_help_or_version(int argc, char** argv, const char* tool_directory,
                            const char* tool_name) {
  if (argc < 2) return false;
  bool help = strcmp(argv[1], "--help") == 0;
  bool version = strcmp(argv[1], "--version") == 0;
  if (!help && !version) return false;
  std::string program = program_of(tool_name);
  std::string tool = std::string(tool_directory) + "/" + tool_name;
  if (help) {
    print_help(program, tool);
  } else {
    printf("%s %s\n", program.c_str(), AR_VERSION);
    printf("index tool: %s\n", tool.c_str());
  }
  return true;
}
