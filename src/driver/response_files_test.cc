// Unit tests of response files: quoting, nesting, the arguments left as
// they are, each error.
#include "driver/response_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_directory.h"

namespace {

// Each test runs in a directory of its own, so that response files are
// named as a build system names them, relative to the current directory.
class ResponseFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_directory("response-files-test");
    old_dir_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(fchdir(old_dir_), 0);
    close(old_dir_);
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  static void write(const std::string& name, const std::string& bytes) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  // The words after the program name that the arguments expand to.
  static std::vector<std::string> expand(std::vector<std::string> args) {
    args.insert(args.begin(), "ar");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    char** expanded = expand_response_files(&argc, argv.data());
    // The program holds its vector for the whole run; so do the tests.
    static auto* every_expansion = new std::vector<char**>;
    every_expansion->push_back(expanded);
    EXPECT_EQ(expanded[argc], nullptr);
    return std::vector<std::string>(expanded + 1, expanded + argc);
  }

 private:
  std::string dir_;
  int old_dir_ = -1;
};

using Words = std::vector<std::string>;

struct SplitCase {
  std::string text;
  Words words;
};

TEST_F(ResponseFilesTest, WordsAreSplitAndQuotedAsTheToolchainReadsThem) {
  const std::vector<SplitCase> cases = {
      {"", {}},
      {" \t\n\r\v\f", {}},
      {"a.o  b.o\n\tc.o\r\n", {"a.o", "b.o", "c.o"}},
      {"'with space.o' \"and tab\t.o\"", {"with space.o", "and tab\t.o"}},
      {"pre\"fix and\"suffix", {"prefix andsuffix"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"a\\ b \\\"q\\' back\\\\slash", {"a b", "\"q'", "back\\slash"}},
      {"\"in \\\" quotes\" 'and \\' here'", {"in \" quotes", "and ' here"}},
      {"line\\\nnext", {"line\nnext"}},
      {"'' \"\" x", {"", "", "x"}},
      {"ends in\\", {"ends", "in\\"}},
      {"@not_there.rsp", {"@not_there.rsp"}},
  };
  for (const SplitCase& c : cases) {
    write("list.rsp", c.text);
    Words expected = {"rc"};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(expand({"rc", "@list.rsp"}), expected) << c.text;
  }
}

TEST_F(ResponseFilesTest, NestedFilesExpandInPlaceAndOtherWordsStay) {
  write("outer.rsp", "one @inner.rsp four");
  write("inner.rsp", "two three");
  write("@literal.o", "a member named with an at sign");
  write("literal.o", "a response file that is never read: \"");
  EXPECT_EQ(expand({"-rc", "lib.a", "@outer.rsp", "@missing", "@", "@literal.o", "x@y"}),
            Words({"-rc", "lib.a", "one", "two", "three", "four", "@missing", "@",
                   "@literal.o", "x@y"}));
  // One file read twice side by side is no loop.
  EXPECT_EQ(expand({"@inner.rsp", "@inner.rsp"}),
            Words({"two", "three", "two", "three"}));
}

TEST_F(ResponseFilesTest, ArgumentsWithoutAnAtSignAreTheVectorItself) {
  std::string word = "lib.a";
  char* argv[] = {word.data(), word.data(), word.data(), nullptr};
  int argc = 3;
  EXPECT_EQ(expand_response_files(&argc, argv), argv);
  EXPECT_EQ(argc, 3);
}

TEST_F(ResponseFilesTest, ChainsUpToTheDepthLimitAreRead) {
  for (int depth = 1; depth <= kResponseFileDepthLimit; depth++) {
    std::string next =
        depth == kResponseFileDepthLimit ? "last.o" : "@" + std::to_string(depth + 1);
    write(std::to_string(depth), next);
  }
  EXPECT_EQ(expand({"@1"}), Words({"last.o"}));
  write(std::to_string(kResponseFileDepthLimit), "@too_deep");
  write("too_deep", "never.o");
  EXPECT_EXIT(expand({"@1"}), testing::ExitedWithCode(1),
              ": too_deep: response files nested more than 16 deep\n");
}

// The limits count over all response files of the run, words that name
// further files included, and reach exactly: the last word or byte they
// allow is read, one more ends the run.
TEST_F(ResponseFilesTest, TheWordAndByteLimitsHoldOverEveryFileOfTheRun) {
  std::string words;
  for (size_t i = 1; i < kResponseFileWordLimit - 1; i++) words += "a\n";
  write("words.rsp", words + "@last.rsp");
  write("last.rsp", "b");
  EXPECT_EQ(expand({"@words.rsp"}).size(), kResponseFileWordLimit - 1);
  write("last.rsp", "b c");
  EXPECT_EXIT(expand({"@words.rsp"}), testing::ExitedWithCode(1),
              ": last.rsp: response files give more than 1048576 words\n");

  std::string half(kResponseFileByteLimit / 2, ' ');
  write("one.rsp", half);
  write("two.rsp", half);
  EXPECT_EQ(expand({"@one.rsp", "@two.rsp"}).size(), 0u);
  write("two.rsp", half + "x");
  EXPECT_EXIT(expand({"@one.rsp", "@two.rsp"}), testing::ExitedWithCode(1),
              ": two.rsp: response files hold more than 8388608 bytes\n");
  // Each run counts afresh.
  EXPECT_EQ(expand({"@one.rsp"}).size(), 0u);
}

struct ErrorCase {
  std::string what;
  std::string message;
};

TEST_F(ResponseFilesTest, BadResponseFilesEndTheRunNamingTheFile) {
  write("self.rsp", "a.o @self.rsp");
  write("ping.rsp", "@pong.rsp");
  write("pong.rsp", "@ping.rsp");
  write("quote.rsp", "a.o 'b.o\n");
  write("nul.rsp", std::string("a.o\0b.o", 7));
  mkdir("dir.rsp", 0755);
  const std::vector<ErrorCase> cases = {
      {"self.rsp", ": self.rsp: response file includes itself\n"},
      {"ping.rsp", ": ping.rsp: response file includes itself\n"},
      {"quote.rsp", ": quote.rsp: unterminated quote in response file\n"},
      {"nul.rsp", ": nul.rsp: NUL byte in response file\n"},
      {"dir.rsp", ": dir.rsp: cannot read response file: Is a directory\n"},
  };
  for (const ErrorCase& c : cases)
    EXPECT_EXIT(expand({"rc", "lib.a", "@" + c.what}), testing::ExitedWithCode(1),
                c.message)
        << c.what;
}

// Tests run as root, who may read anything: the unreadable file is read by
// another user.
TEST_F(ResponseFilesTest, AFileThatIsThereButCannotBeReadIsAnError) {
  chmod(".", 0755);
  write("secret.rsp", "a.o");
  chmod("secret.rsp", 0600);
  EXPECT_EXIT(
      {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        expand({"rc", "lib.a", "@secret.rsp"});
      },
      testing::ExitedWithCode(1),
      ": secret.rsp: cannot read response file: Permission denied\n");
}

}  // namespace
