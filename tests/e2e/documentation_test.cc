// The help text, the README and the manual page against the programs and
// the rows: the synopsis and the modifiers' commands against what the
// parser accepts, the sentences that name modifiers against the rows, the
// three texts against each other, and the manual's examples run as written;
// the files HACKING.md names against the tree.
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
#include "e2e/table_letters.h"

namespace e2e {
namespace {

const std::string kCommands = command_letters();
const std::string kModifiers = modifier_letters();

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

// From the line that heading, "\n## Modifiers" say, begins up to the next
// heading of its level or above, which next begins ("\n## ", "\n.S").
std::string section(const std::string& text, const std::string& heading,
                    const std::string& next) {
  const size_t start = text.find(heading);
  if (start == std::string::npos) return "";
  return text.substr(start + 1, text.find(next, start + 1) - start - 1);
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

// The modifiers that the help's synopsis lines show with each command, in
// the table's order, with those that no synopsis shows and the help says go
// with every command.
TEST(Documentation, HelpSynopsisShowsWhatTheParserAccepts) {
  std::map<char, std::set<char>> shown;
  for (const std::string& line : help_synopsis()) {
    std::smatch match;
    if (!std::regex_search(line, match,
                           std::regex("^-([" + kCommands + "]) \\[-([A-Za-z]+)\\]")))
      continue;
    const std::string unshown = modifiers_shown(Shown::kNowhere);
    shown[match[1].str()[0]].insert(unshown.begin(), unshown.end());
    for (char letter : match[2].str()) shown[match[1].str()[0]].insert(letter);
  }
  for (const auto& [command, taken] : modifiers_the_parser_takes()) {
    const std::string shown_in_help = in_order(shown[command], kModifiers);
    EXPECT_EQ(shown_in_help, taken)
        << "-" << command << ": the modifiers --help shows (those no synopsis shows "
        << "included) and those the parser takes: fix the rows' commands and shown in "
        << kTableFile;
  }
  const std::vector<std::string> synopsis = help_synopsis();
  for (const char* line : {"-s [-V] archive", "--help", "--version"})
    EXPECT_NE(std::find(synopsis.begin(), synopsis.end(), line), synopsis.end()) << line;
}

// The commands that each modifier's description names ("(q, r)", "With q
// and r:"), or all of them when it names none, as a map from the letter
// that begins the description; pattern's first group is that letter, its
// second the description.
std::map<char, std::string> documented_commands(const std::vector<std::string>& rows,
                                                const std::regex& row_pattern,
                                                const std::regex& names) {
  std::map<char, std::string> documented;
  for (const std::string& row : rows) {
    std::smatch match;
    if (!std::regex_search(row, match, row_pattern)) continue;
    const std::string text = std::regex_replace(match[2].str(), std::regex("`"), "");
    std::set<char> commands;
    std::smatch group;
    for (std::string rest = text; std::regex_search(rest, group, names);
         rest = group.suffix())
      for (char c : std::regex_replace(group[1].str(), std::regex(" and "), ", "))
        if (kCommands.find(c) != std::string::npos) commands.insert(c);
    documented[match[1].str()[0]] =
        commands.empty() ? kCommands : in_order(commands, kCommands);
  }
  return documented;
}

// Each modifier that where describes names the commands that take it; s is
// described with the commands, and a letter whose row has no help text with
// another letter (b's row tells i).
void expect_descriptions(const std::string& where,
                         std::map<char, std::string> documented) {
  std::map<char, std::string> expected = commands_the_parser_takes();
  for (const ModifierRow& row : modifier_rows()) {
    if (row.with_commands || row.help == nullptr) {
      expected.erase(row.letter);
      documented.erase(row.letter);
    }
  }
  for (const auto& [letter, commands] : expected) {
    if (!documented.contains(letter)) {
      ADD_FAILURE() << where << " does not describe " << letter
                    << ", which the parser takes with " << commands;
      continue;
    }
    const std::string& described_with = documented[letter];
    const std::string& taken_by = commands;
    EXPECT_EQ(described_with, taken_by)
        << where << ": the commands that the description of " << letter << " names";
  }
  for (const auto& [letter, commands] : documented)
    if (!expected.contains(letter))
      ADD_FAILURE() << where << " describes " << letter << ", which is no modifier (or "
                    << "one described elsewhere: see its row in " << kTableFile << ")";
}

// The manual's lines as they read: roff's font changes and escapes gone.
std::string plain_roff(std::string line) {
  line = std::regex_replace(line, std::regex("\\\\f[BIRP]"), "");
  line = std::regex_replace(line, std::regex("\\\\-"), "-");
  line = std::regex_replace(line, std::regex("\\\\\\(dq"), "\"");
  return std::regex_replace(line, std::regex("@AR_PROGRAM_ROFF@ "), "");
}

// A run of manual lines as the text they set, joined by spaces: the words
// of a font macro (.B, .BR, ...) as it sets them, the font's alternation
// joining them without space; another request (.PP, .TP, ...) is left out.
std::string roff_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    std::string words = line;
    std::smatch macro;
    if (std::regex_match(line, macro, std::regex("^\\.([BI]) (.*)$"))) {
      words = std::regex_replace(macro[2].str(), std::regex("\""), "");
    } else if (std::regex_match(line, macro, std::regex("^\\.([BIR][BIR]) (.*)$"))) {
      words.clear();
      std::string rest = macro[2].str();
      std::smatch word;
      for (; std::regex_search(rest, word, std::regex("\"([^\"]*)\"|(\\S+)"));
           rest = word.suffix())
        words += word[1].matched ? word[1].str() : word[2].str();
    } else if (!line.empty() && line[0] == '.') {
      continue;
    }
    if (!text.empty()) text += " ";
    text += plain_roff(words);
  }
  return text;
}

TEST(Documentation, ModifierDescriptionsNameTheCommandsThatTakeThem) {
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
  const std::regex parenthesised("\\(([a-z](, [a-z])*)\\)");
  expect_descriptions(
      std::string("--help (the rows' help texts in ") + kTableFile + ")",
      documented_commands(help_rows, std::regex("^  ([A-Za-z])  (.*)$"), parenthesised));
  // "| `b`, `i` |" describes b (and i with it).
  expect_descriptions(
      "README.md, its table under ## Modifiers",
      documented_commands(
          lines_of(section(source_file("README.md"), "\n## Modifiers", "\n## ")),
          std::regex("^\\| `([A-Za-z])`(?:, `[a-z]`)? \\| (.*)\\|$"), parenthesised));
  // One row per .TP entry: its tag, then its text.
  std::vector<std::string> entries;
  std::vector<std::string> entry;
  const std::string modifiers =
      section(source_file("doc/ar.1.in"), "\n.SS Modifiers", "\n.S");
  for (const std::string& line : lines_of(modifiers + "\n.TP")) {
    if (line != ".TP") {
      entry.push_back(line);
      continue;
    }
    if (entry.size() > 1)
      entries.push_back(roff_text({entry[0]}) + " | " +
                        roff_text({entry.begin() + 1, entry.end()}));
    entry.clear();
  }
  expect_descriptions(
      "doc/ar.1.in, its entries under .SS Modifiers",
      documented_commands(entries, std::regex("^([A-Za-z])(?:, [a-z])? \\| (.*)$"),
                          std::regex("With ([a-z](?:, [a-z])*(?: and [a-z])?):")));
}

// The sentences after the synopses that name the modifiers no synopsis
// shows, and those that the usage text leaves out but --help shows.
TEST(Documentation, ReadmeAndManualNameTheModifiersTheSynopsesLeaveOut) {
  struct Sentence {
    std::string where;
    std::string text;
    std::string quote;
  };
  const std::string readme = source_file("README.md");
  const std::string readme_text = std::regex_replace(
      section(readme, "\n## Synopsis", "\n## "), std::regex("\n"), " ");
  const std::string page = source_file("doc/ar.1.in");
  const std::string page_text =
      roff_text(lines_of(section(page, "\n.SH SYNOPSIS", "\n.SH ")));
  for (const Sentence& s : {Sentence{"README.md, under ## Synopsis", readme_text, "`"},
                            Sentence{"doc/ar.1.in, under .SH SYNOPSIS", page_text, ""}}) {
    const std::string nowhere = "The modifiers " +
                                letter_list(modifiers_shown(Shown::kNowhere), s.quote) +
                                " are accepted with every command.";
    if (s.text.find(nowhere) == std::string::npos)
      ADD_FAILURE() << s.where << " should say: " << nowhere << " (the rows of "
                    << kTableFile << " that are Shown::kNowhere)";
    const std::string help_only =
        "does not show " + letter_list(modifiers_shown(Shown::kHelpOnly), s.quote) + ";";
    if (s.text.find(help_only) == std::string::npos)
      ADD_FAILURE() << s.where << " should say that the usage text " << help_only
                    << " (the rows of " << kTableFile << " that are Shown::kHelpOnly)";
  }
}

TEST(Documentation, ReadmeAndManualSynopsisAreTheHelpSynopsis) {
  const std::vector<std::string> help = help_synopsis();
  const std::string readme = source_file("README.md");
  const size_t block = readme.find("```\n", readme.find("## Synopsis")) + 4;
  std::vector<std::string> readme_lines;
  for (const std::string& line :
       lines_of(readme.substr(block, readme.find("```", block) - block)))
    readme_lines.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(readme_lines, help)
      << "README.md: the block under ## Synopsis against --help";

  const std::string page = source_file("doc/ar.1.in");
  const size_t start = page.find(".nf\n", page.find(".SH SYNOPSIS")) + 4;
  std::vector<std::string> page_lines;
  for (const std::string& line :
       lines_of(page.substr(start, page.find(".fi", start) - start)))
    page_lines.push_back(plain_roff(line));
  EXPECT_EQ(page_lines, help)
      << "doc/ar.1.in: the lines under .SH SYNOPSIS against --help";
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
