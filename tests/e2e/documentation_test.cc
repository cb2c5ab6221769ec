// The help text, the README and the manual page against the programs: the
// synopsis and the modifiers' commands against what the parser accepts,
// the three texts against each other, and the manual's examples run as
// written; the files HACKING.md names against the tree.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/command_table.h"
#include "e2e/harness.h"

namespace e2e {
namespace {

std::string letters_of(auto rows) {
  std::string letters;
  for (const auto& row : rows) letters += row.letter;
  return letters;
}

const std::string kCommands = letters_of(command_rows());
// Every letter of the parser that is not a command letter.
const std::string kModifiers = letters_of(modifier_rows());

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(AR_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The modifiers that the parser takes with each command: those that draw
// no "illegal option combination".
const std::map<char, std::set<char>>& accepted_modifiers() {
  static const std::map<char, std::set<char>> accepted = [] {
    std::map<char, std::set<char>> result;
    for (char command : kCommands) {
      Sandbox box;
      box.write("lib.a", archive({short_member("a.o", "1")}));
      box.write("a.o", "1");
      for (char letter : kModifiers) {
        std::vector<std::string> args = {std::string("-") + command + letter};
        if (find_modifier(letter)->sets & OPT_POSITIONS) args.push_back("a.o");
        args.insert(args.end(), {"lib.a", "a.o"});
        Result r = box.ar(args);
        if (r.err.find("illegal option combination") == std::string::npos)
          result[command].insert(letter);
      }
    }
    return result;
  }();
  return accepted;
}

std::string help_text() {
  Sandbox box;
  return box.run_program(ar_program(), {"ar", "--help"}).out;
}

// "-q [-cDTLsUv] archive file ..." from each synopsis line of the help
// text, without the program's name.
std::vector<std::string> help_synopsis() {
  std::vector<std::string> synopsis;
  for (const std::string& line : lines_of(help_text())) {
    if (line.empty()) break;
    synopsis.push_back(line.substr(line.find(" -") + 1));
  }
  return synopsis;
}

TEST(Documentation, HelpSynopsisShowsWhatTheParserAccepts) {
  std::map<char, std::set<char>> shown;
  for (const std::string& line : help_synopsis()) {
    std::smatch match;
    if (!std::regex_search(line, match,
                           std::regex("^-([" + kCommands + "]) \\[-([A-Za-z]+)\\]")))
      continue;
    // l, S and V go with every command and are left out by custom.
    shown[match[1].str()[0]].insert({'l', 'S', 'V'});
    for (char letter : match[2].str()) shown[match[1].str()[0]].insert(letter);
  }
  EXPECT_EQ(shown, accepted_modifiers());
  const std::vector<std::string> synopsis = help_synopsis();
  for (const char* line : {"-s [-V] archive", "--help", "--version"})
    EXPECT_NE(std::find(synopsis.begin(), synopsis.end(), line), synopsis.end()) << line;
}

// The commands that a modifier's description names ("(q, r)"), or all of
// them when it names none.
std::map<char, std::set<char>> documented_commands(const std::vector<std::string>& rows,
                                                   const std::regex& row_pattern) {
  std::map<char, std::set<char>> documented;
  for (const std::string& row : rows) {
    std::smatch match;
    if (!std::regex_search(row, match, row_pattern)) continue;
    char letter = match[1].str()[0];
    std::string text = std::regex_replace(match[2].str(), std::regex("`"), "");
    std::set<char> commands;
    std::smatch group;
    for (std::string rest = text;
         std::regex_search(rest, group, std::regex("\\(([a-z](, [a-z])*)\\)"));
         rest = group.suffix())
      for (char c : group[1].str())
        if (kCommands.find(c) != std::string::npos) commands.insert(c);
    documented[letter] =
        commands.empty() ? std::set<char>(kCommands.begin(), kCommands.end()) : commands;
  }
  return documented;
}

std::map<char, std::set<char>> commands_accepting() {
  std::map<char, std::set<char>> by_letter;
  for (const auto& [command, letters] : accepted_modifiers())
    for (char letter : letters) by_letter[letter].insert(command);
  return by_letter;
}

TEST(Documentation, ModifierDescriptionsNameTheCommandsThatTakeThem) {
  std::map<char, std::set<char>> expected = commands_accepting();
  expected.erase('s');  // a command of its own in both texts
  expected.erase('i');  // described with b
  std::vector<std::string> help_rows;
  bool in_modifiers = false;
  for (const std::string& line : lines_of(help_text())) {
    if (line.rfind("Modifiers", 0) == 0)
      in_modifiers = true;
    else if (line.empty())
      in_modifiers = false;
    else if (in_modifiers)
      help_rows.push_back(line);
  }
  EXPECT_EQ(documented_commands(help_rows, std::regex("^  ([A-Za-z])  (.*)$")), expected);
  std::vector<std::string> readme_rows;
  const std::string readme = source_file("README.md");
  const size_t modifiers = readme.find("## Modifiers");
  for (const std::string& line : lines_of(
           readme.substr(modifiers, readme.find("\n## ", modifiers + 1) - modifiers)))
    readme_rows.push_back(line);
  // "| `b`, `i` |" describes b (and i with it).
  EXPECT_EQ(documented_commands(
                readme_rows, std::regex("^\\| `([A-Za-z])`(?:, `[a-z]`)? \\| (.*)\\|$")),
            expected);
}

// The manual's lines as they read: roff's font changes and escapes gone.
std::string plain_roff(std::string line) {
  line = std::regex_replace(line, std::regex("\\\\f[BIRP]"), "");
  line = std::regex_replace(line, std::regex("\\\\-"), "-");
  return std::regex_replace(line, std::regex("@AR_PROGRAM_ROFF@ "), "");
}

TEST(Documentation, ReadmeAndManualSynopsisAreTheHelpSynopsis) {
  const std::vector<std::string> help = help_synopsis();
  const std::string readme = source_file("README.md");
  const size_t block = readme.find("```\n", readme.find("## Synopsis")) + 4;
  std::vector<std::string> readme_lines;
  for (const std::string& line :
       lines_of(readme.substr(block, readme.find("```", block) - block)))
    readme_lines.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(readme_lines, help);

  const std::string page = source_file("doc/ar.1.in");
  const size_t start = page.find(".nf\n", page.find(".SH SYNOPSIS")) + 4;
  std::vector<std::string> page_lines;
  for (const std::string& line :
       lines_of(page.substr(start, page.find(".fi", start) - start)))
    page_lines.push_back(plain_roff(line));
  EXPECT_EQ(page_lines, help);
}

// Each example of the manual, in order in one directory, with the program
// under test (whose index tool is installed) in the program's place.
TEST(Documentation, ManualExamplesRunAsWritten) {
  const std::string page = source_file("doc/ar.1.in");
  const size_t section = page.find(".SH EXAMPLES");
  const std::string examples =
      page.substr(section, page.find(".SH", section + 1) - section);
  Sandbox box;
  for (const char* file : {"foo.o", "bar.o", "new.o"}) box.write(file, file);
  bool in_example = false;
  int run = 0;
  for (const std::string& line : lines_of(examples)) {
    if (line == ".EX" || line == ".EE") {
      in_example = line == ".EX";
      continue;
    }
    if (!in_example) continue;
    std::string command =
        std::regex_replace(std::regex_replace(line, std::regex("\\\\-"), "-"),
                           std::regex("@AR_PROGRAM_ROFF@"), "\"$AR\"");
    SCOPED_TRACE(command);
    Result r =
        box.run_program("/bin/sh", {"sh", "-c", command},
                        {{"AR", ar_program()}, {"FAKE_RANLIB_LOG", box.path("log")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    run++;
  }
  EXPECT_GE(run, 6);
  Result listed = box.ar({"-t", "libfoo.a"});
  EXPECT_EQ(listed.out, "new.o\nfoo.o\nbar.o\n");
  EXPECT_EQ(box.read("out/foo.o"), "foo.o");
}

// Every file HACKING.md names (a path in backquotes, from the top of the
// tree or from src/) is there, so that the guide follows the files it
// points to when they move.
TEST(Documentation, HackingNamesOnlyFilesThatExist) {
  const std::filesystem::path root(AR_SOURCE_DIR);
  const std::regex path("`([A-Za-z0-9_.-]+/[A-Za-z0-9_./-]*[A-Za-z0-9_])`");
  const std::string hacking = source_file("HACKING.md");
  int named = 0;
  for (std::sregex_iterator it(hacking.begin(), hacking.end(), path), end; it != end;
       ++it, named++) {
    const std::string file = (*it)[1].str();
    EXPECT_TRUE(std::filesystem::exists(root / file) ||
                std::filesystem::exists(root / "src" / file))
        << "HACKING.md names " << file << ", which is not in the tree";
  }
  EXPECT_GT(named, 20);
}

}  // namespace
}  // namespace e2e
