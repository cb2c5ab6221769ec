// "@FILE" arguments end to end: a run given its words through a response
// file is the run given the same words on the command line, for every
// command; a bad response file stops the run before the archive is touched.
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Files = std::map<std::string, std::string>;

// Every file of the sandbox with its bytes.
Files snapshot(const Sandbox& box) {
  Files files;
  for (const std::string& name : box.list()) files[name] = box.read(name);
  return files;
}

// Member files on disk, an archive holding members of the same names with
// other data, and a file whose name begins with "@".
void fill(const Sandbox& box, const Files& response_files) {
  for (const char* name : {"a.o", "b.o", "sp ace.o", "@x.o", "x.o"})
    box.write(name, std::string("file ") + name + "\n");
  box.write("lib.a",
            archive({short_member("a.o", "member a\n"), short_member("b.o", "member b\n"),
                     long_member("sp ace.o", "member sp ace\n"),
                     short_member("@x.o", "member @x\n")}));
  for (const auto& [name, text] : response_files) box.write(name, text);
}

struct ResponseCase {
  std::string label;
  Files response_files;
  std::string argument;            // the word on the command line
  std::vector<std::string> words;  // what it stands for
};

const std::vector<ResponseCase>& expanding_cases() {
  static const std::vector<ResponseCase> cases = {
      {.label = "flat",
       .response_files = {{"objs.rsp", "a.o b.o\n"}},
       .argument = "@objs.rsp",
       .words = {"a.o", "b.o"}},
      {.label = "nested",
       .response_files = {{"objs.rsp", "a.o\n@more.rsp\n"}, {"more.rsp", "b.o"}},
       .argument = "@objs.rsp",
       .words = {"a.o", "b.o"}},
      {.label = "quotes",
       .response_files = {{"objs.rsp", "'sp ace.o' \"b.o\""}},
       .argument = "@objs.rsp",
       .words = {"sp ace.o", "b.o"}},
      {.label = "backslashes",
       .response_files = {{"objs.rsp", "sp\\ ace.o \\a.o"}},
       .argument = "@objs.rsp",
       .words = {"sp ace.o", "a.o"}},
      // A file named "@x.o" is the operand, whatever x.o holds.
      {.label = "an existing @ file",
       .response_files = {},
       .argument = "@x.o",
       .words = {"@x.o"}},
      {.label = "a missing file",
       .response_files = {},
       .argument = "@gone.o",
       .words = {"@gone.o"}},
  };
  return cases;
}

// The command words before the archive, one set per command.
const std::vector<std::vector<std::string>>& commands() {
  static const std::vector<std::vector<std::string>> all = {{"qv"}, {"rv"}, {"tv"},
                                                            {"xv"}, {"dv"}, {"mv"}};
  return all;
}

TEST(ResponseFiles, AResponseFileGivesTheRunOfItsWords) {
  for (const ResponseCase& c : expanding_cases()) {
    for (const std::vector<std::string>& command : commands()) {
      std::string shown = command[0] + " " + c.label;
      Sandbox by_file;
      Sandbox by_words;
      fill(by_file, c.response_files);
      fill(by_words, c.response_files);
      std::vector<std::string> file_args = command;
      file_args.insert(file_args.end(), {"lib.a", c.argument});
      std::vector<std::string> word_args = command;
      word_args.push_back("lib.a");
      word_args.insert(word_args.end(), c.words.begin(), c.words.end());

      Result from_file = by_file.ar(file_args);
      Result from_words = by_words.ar(word_args);
      EXPECT_EQ(from_file.exit_code, from_words.exit_code) << shown;
      EXPECT_EQ(from_file.out, from_words.out) << shown;
      EXPECT_EQ(from_file.err, from_words.err) << shown;
      EXPECT_EQ(snapshot(by_file), snapshot(by_words)) << shown;
      EXPECT_EQ(by_file.tool_log(), by_words.tool_log()) << shown;
      // The cases are chosen so that every command does or says something.
      EXPECT_NE(from_words.out + from_words.err, "") << shown;
    }
  }
}

struct BadCase {
  std::string label;
  Files response_files;
  std::string message;
};

TEST(ResponseFiles, ABadResponseFileStopsTheRunBeforeTheArchiveIsOpened) {
  const std::vector<BadCase> cases = {
      {.label = "a loop",
       .response_files = {{"objs.rsp", "a.o @again.rsp"}, {"again.rsp", "b.o @objs.rsp"}},
       .message = "ar: objs.rsp: response file includes itself\n"},
      {.label = "an unterminated quote",
       .response_files = {{"objs.rsp", "a.o \"b.o\n"}},
       .message = "ar: objs.rsp: unterminated quote in response file\n"},
  };
  for (const BadCase& c : cases) {
    for (const std::vector<std::string>& command : commands()) {
      std::string shown = command[0] + " " + c.label;
      Sandbox box;
      fill(box, c.response_files);
      Files before = snapshot(box);
      std::vector<std::string> args = command;
      args.insert(args.end(), {"lib.a", "@objs.rsp"});
      Result r = box.ar(args);
      EXPECT_EQ(r.exit_code, 1) << shown;
      EXPECT_EQ(r.out, "") << shown;
      EXPECT_EQ(r.err, c.message) << shown;
      EXPECT_EQ(snapshot(box), before) << shown;
      EXPECT_EQ(box.tool_log(), "") << shown;
    }
  }
  // Nor is a missing archive created.
  Sandbox box;
  box.write("objs.rsp", "'a.o");
  box.write("a.o", "1");
  EXPECT_EQ(box.ar({"qc", "new.a", "@objs.rsp"}).exit_code, 1);
  EXPECT_FALSE(box.exists("new.a"));
}

// Every word after the program's name may come from a file: the command
// letters, the archive and the operands; nested files are named from the
// current directory.
TEST(ResponseFiles, TheWholeCommandLineMayComeFromFiles) {
  Sandbox box;
  fill(box, {{"all.rsp", "rcv new.a @sub/objs.rsp"}, {"sub/objs.rsp", "b.o a.o"}});
  Result r = box.ar({"@all.rsp"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a - b.o\na - a.o\n");
  EXPECT_EQ(box.read("new.a"), archive({fresh(box, "b.o"), fresh(box, "a.o")}));
  EXPECT_EQ(box.tool_log(), index_run("-q", "new.a"));
  // A list on a pipe.
  r = box.run_program(ar_program(), {"ar", "t", "new.a", "@/dev/stdin"}, {}, "a.o\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a.o\n");
}

}  // namespace
}  // namespace e2e
