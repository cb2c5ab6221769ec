// "@FILE" arguments end to end: a run given its words through a response
// file is the run given the same words on the command line, for every
// command; a bad response file stops the run before the archive is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/sanitizer_build.h"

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

#if defined(AR_UNDER_ASAN) || defined(AR_UNDER_TSAN)
constexpr bool kUnderSanitizer = true;  // whose runtime needs the address space
#else
constexpr bool kUnderSanitizer = false;
#endif

// Makes a file of size bytes: text, then a hole (read as NUL bytes) up to
// size.
void make_file(const Sandbox& box, const std::string& name, const std::string& text,
               off_t size) {
  box.write(name, text);
  ASSERT_EQ(truncate(box.path(name).c_str(), size), 0);
}

// The response files of one run hold at most 8 MiB and give at most 1 Mi
// words; past either the run stops with status 1, naming the file that
// went past, before the archive is opened (q does not create it), and
// within a memory limit far below what reading without end would take.
TEST(ResponseFiles, BoundsStopAListWithoutEndBeforeTheArchiveIsOpened) {
  constexpr off_t kBytes = off_t{8} << 20;
  struct Row {
    std::string label;
    std::function<void(const Sandbox&)> make;
    std::string argument;
    std::string message;  // "" for a run that goes ahead
  };
  auto chain = [](const Sandbox& box) {  // each names the next four times
    for (int i = 1; i < 16; i++) {
      std::string next = "@c" + std::to_string(i + 1) + ".rsp ";
      box.write("c" + std::to_string(i) + ".rsp", next + next + next + next);
    }
    box.write("c16.rsp", "a.o");
  };
  const std::vector<Row> rows = {
      {.label = "a device without end",
       .make = nullptr,
       .argument = "@/dev/zero",
       .message = "ar: /dev/zero: response files hold more than 8388608 bytes\n"},
      {.label = "a large sparse file",
       .make =
           [](const Sandbox& box) { make_file(box, "big.rsp", "a.o ", off_t{4} << 30); },
       .argument = "@big.rsp",
       .message = "ar: big.rsp: response files hold more than 8388608 bytes\n"},
      {.label = "two files one byte over together",
       .make =
           [](const Sandbox& box) {
             box.write("one.rsp",
                       "a.o\n" + std::string(kBytes / 2 - 4, ' ') + "@two.rsp");
             box.write("two.rsp", std::string(kBytes / 2 - 10, ' ') + "a.o");
           },
       .argument = "@one.rsp",
       .message = "ar: two.rsp: response files hold more than 8388608 bytes\n"},
      {.label = "files that name each other again and again",
       .make = chain,
       .argument = "@c1.rsp",
       .message = "ar: c16.rsp: response files give more than 1048576 words\n"},
      {.label = "exactly 8 MiB",
       .make =
           [](const Sandbox& box) {
             box.write("one.rsp",
                       "a.o\n" + std::string(kBytes / 2 - 4, ' ') + "@two.rsp");
             box.write("two.rsp", std::string(kBytes / 2 - 11, ' ') + "a.o");
           },
       .argument = "@one.rsp",
       .message = ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Sandbox box;
    box.write("a.o", "a");
    if (row.make) row.make(box);
    Result r = ar_from_shell(box, kUnderSanitizer ? "" : "ulimit -v 262144 && ",
                             {"qcS", "new.a", row.argument});
    if (row.message.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(box.read("new.a"), archive({fresh(box, "a.o"), fresh(box, "a.o")}));
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.message);
    EXPECT_FALSE(box.exists("new.a"));
  }
}

// The report of memory that cannot be had while a response file is read
// names the program as argv[0] gives it, as the other reports of memory do.
TEST(ResponseFiles, NoMemoryForAResponseFileIsReportedUnderTheProgramsName) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
  Sandbox box;
  std::string list = "a.o " + std::string(100000 - 4, ' ');
  box.write("big.rsp", list);
  // The file's bytes, one more for a read that finds its end, and the NUL.
  Result r = box.run_program(
      ar_program(), {"./tools/ar", "t", "lib.a", "@big.rsp"},
      {{"LD_PRELOAD", AR_FAULT_PRELOAD}, {"AR_FAULT_MALLOC_OF", "100002"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "./tools/ar: virtual memory exhausted (malloc failed) (Cannot allocate "
            "memory)\n");
}

// A list on a FIFO whose writer opens late is waited for and read to its
// end: x extracts the member it names, not every member. The writer opens
// the FIFO only once the fault library told it through a pipe that x is
// about to open it; x must not take the FIFO for empty before that.
TEST(ResponseFiles, AListOnAFifoIsWaitedForAndReadWhole) {
  Sandbox box;
  box.write("lib.a", archive({short_member("a.o", "A"), short_member("b.o", "B"),
                              short_member("c.o", "C")}));
  box.mkdir("out");
  Env preloaded = {{"LD_PRELOAD", AR_FAULT_PRELOAD}};
  if (box.run_program(ar_program(), {"ar", "--version"}, preloaded).exit_code != 0)
    GTEST_SKIP() << "the fault library cannot be preloaded here";
  const std::string list = box.path("list.fifo");
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  int notice[2];
  ASSERT_EQ(pipe(notice), 0);
  pid_t writer = fork();
  if (writer == 0) {
    close(notice[1]);
    char byte;
    if (read(notice[0], &byte, 1) != 1) _exit(2);  // x never came to the FIFO
    int fd = open(list.c_str(), O_WRONLY);
    bool written = fd != -1 && write(fd, "b.o\n", 4) == 4;
    _exit(close(fd) == 0 && written ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  close(notice[0]);
  preloaded["AR_FAULT_OPEN_NOTICE"] = "list.fifo";
  preloaded["AR_FAULT_NOTICE_FD"] = std::to_string(notice[1]);
  Result r = box.run_program("/bin/sh",
                             {"sh", "-c", "cd out && exec \"$@\"", "sh", ar_program(),
                              "xv", "../lib.a", "@../list.fifo"},
                             preloaded);
  // A writer still waiting for the notice, or for a reader, is let go.
  close(notice[1]);
  int reader = open(list.c_str(), O_RDONLY | O_NONBLOCK);
  int status = 0;
  waitpid(writer, &status, 0);
  close(reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "x - b.o\n");
  EXPECT_EQ(box.list("out"), std::vector<std::string>{"b.o"});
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
