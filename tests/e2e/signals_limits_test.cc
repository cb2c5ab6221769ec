// End-to-end tests of updates in awkward conditions: a file-size limit with
// SIGXFSZ at its default action, r whose position member is also one of its
// operands, and owner and group ids wider than 16 bits.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

const int64_t kNewer = kFixedDate + 3600;

std::string old_member(const std::string& name) {
  return short_member(name, name + " old\n");
}

// a.o, b.o, c.o in the archive; newer files b.o, c.o and new.o on disk.
void write_library(const Sandbox& box) {
  box.write("lib.a", archive({old_member("a.o"), old_member("b.o"), old_member("c.o")}));
  for (const char* name : {"b.o", "c.o", "new.o"})
    box.write(name, std::string("file ") + name, 0644, kNewer);
}

// Runs the program under test with a file-size limit of 2048 bytes (bash
// counts it in KiB) and every signal at its default action.
Result ar_limited(const Sandbox& box, const std::vector<std::string>& args) {
  return ar_from_shell(box, "ulimit -f 2 && ", args, {{"TMPDIR", box.path("tmp")}});
}

TEST(SignalsLimits, AFileSizeLimitFailsTheUpdateCleanly) {
  // Under the limit of 2048 bytes the archive holds 8 + 2 * 70 bytes; a
  // 100-byte file fits behind it, a 1990-byte file does not. r -b stages the
  // new member and b.o: 2120 bytes for big.o, over the limit already; 2030
  // for medium.o, which fits, while the new archive of 2108 bytes does not.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string report;
    bool keeps_small;  // q: the member before the failing one stays
  } cases[] = {
      {.label = "q, second member too large",
       .args = {"-qS", "lib.a", "small.o", "big.o"},
       .report = "lib.a",
       .keeps_small = true},
      {.label = "q, first member too large",
       .args = {"-qS", "lib.a", "big.o", "small.o"},
       .report = "lib.a",
       .keeps_small = false},
      {.label = "r appending",
       .args = {"-rS", "lib.a", "small.o", "big.o"},
       .report = "lib.a",
       .keeps_small = false},
      {.label = "r rewriting, staging too large",
       .args = {"-rbS", "b.o", "lib.a", "big.o"},
       .report = "temporary file",
       .keeps_small = false},
      {.label = "r rewriting, archive too large",
       .args = {"-rbS", "b.o", "lib.a", "medium.o"},
       .report = "lib.a",
       .keeps_small = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    box.mkdir("tmp");
    const std::string before = archive({old_member("a.o"), old_member("b.o")});
    box.write("lib.a", before);
    box.write("small.o", std::string(100, 's'));
    box.write("big.o", std::string(1990, 'b'));
    box.write("medium.o", std::string(1900, 'm'));
    Result r = ar_limited(box, c.args);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ar: " + c.report + ": File too large\n");
    EXPECT_EQ(box.read("lib.a"), c.keeps_small ? before + fresh(box, "small.o") : before);
    EXPECT_EQ(box.list("tmp"), std::vector<std::string>{});
  }
}

// A rewrite that would grow the archive past the limit fails before it
// touches the archive, whether or not its journal can be made: without the
// room for one it would go on and copy the members back over the archive
// without one, and a write past the limit would then leave it half
// rewritten.
TEST(SignalsLimits, ARewritePastTheLimitFailsBeforeItTouchesTheArchive) {
  const Env preloaded = {{"LD_PRELOAD", AR_FAULT_PRELOAD}};
  struct Case {
    const char* label;
    Env env;
  } cases[] = {
      {.label = "with its journal", .env = {}},
      {.label = "no room for its journal",
       .env = {{"AR_FAULT_JOURNAL", "create"},
               {"AR_FAULT_JOURNAL_ERRNO", std::to_string(ENOSPC)}}},
      {.label = "its journal refused",
       .env = {{"AR_FAULT_JOURNAL", "create"},
               {"AR_FAULT_JOURNAL_ERRNO", std::to_string(EIO)}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    if (box.run_program(ar_program(), {"ar", "--version"}, preloaded).exit_code != 0)
      GTEST_SKIP() << "the fault library cannot be preloaded here";
    box.mkdir("tmp");
    const std::string before = archive({old_member("a.o"), old_member("b.o")});
    box.write("lib.a", before);
    // 2108 bytes of new archive under the limit of 2048; the staged
    // member and b.o, 2030 bytes, fit.
    box.write("medium.o", std::string(1900, 'm'));
    c.env.insert(preloaded.begin(), preloaded.end());
    c.env["TMPDIR"] = box.path("tmp");
    Result r = ar_from_shell(box, "ulimit -f 2 && ", {"-rbS", "b.o", "lib.a", "medium.o"},
                             c.env);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ar: lib.a: File too large\n");
    EXPECT_EQ(box.read("lib.a"), before);
    EXPECT_EQ(box.list(), (std::vector<std::string>{"lib.a", "medium.o", "tmp"}));
    EXPECT_EQ(box.list("tmp"), std::vector<std::string>{});
  }
}

// The position member taken by an operand is replaced, or kept, in its own
// place and counts as the position; m still reports it as not found.
TEST(SignalsLimits, ReplaceWhosePositionMemberIsAnOperand) {
  enum class BFile { kNewer, kAsOld, kMissing };
  struct Case {
    std::vector<std::string> args;
    BFile b_file;
    std::vector<std::string> result;  // "+name": built from the file
    int status;
    std::string out = "";
    std::string err = "";
  } cases[] = {
      {.args = {"-rbv", "b.o", "lib.a", "b.o", "new.o"},
       .b_file = BFile::kNewer,
       .result = {"a.o", "+new.o", "+b.o", "c.o"},
       .status = 0,
       .out = "r - b.o\na - new.o\n"},
      {.args = {"-ri", "b.o", "lib.a", "new.o", "b.o"},
       .b_file = BFile::kNewer,
       .result = {"a.o", "+new.o", "+b.o", "c.o"},
       .status = 0},
      {.args = {"-rav", "b.o", "lib.a", "b.o", "new.o"},
       .b_file = BFile::kNewer,
       .result = {"a.o", "+b.o", "+new.o", "c.o"},
       .status = 0,
       .out = "r - b.o\na - new.o\n"},
      {.args = {"-ra", "dir/c.o", "lib.a", "c.o", "new.o"},
       .b_file = BFile::kNewer,
       .result = {"a.o", "b.o", "+c.o", "+new.o"},
       .status = 0},
      {.args = {"-rb", "b.o", "lib.a", "b.o"},
       .b_file = BFile::kNewer,
       .result = {"a.o", "+b.o", "c.o"},
       .status = 0},
      {.args = {"-rbu", "b.o", "lib.a", "b.o", "new.o"},
       .b_file = BFile::kAsOld,
       .result = {"a.o", "+new.o", "b.o", "c.o"},
       .status = 0},
      {.args = {"-ra", "b.o", "lib.a", "b.o", "new.o"},
       .b_file = BFile::kMissing,
       .result = {"a.o", "b.o", "+new.o", "c.o"},
       .status = 1,
       .err = "ar: b.o: No such file or directory\n"},
      {.args = {"-rb", "b.o", "lib.a", "b.o", "missing.o", "new.o"},
       .b_file = BFile::kNewer,
       .result = {"a.o", "+new.o", "+b.o", "c.o"},
       .status = 1,
       .err = "ar: missing.o: No such file or directory\n"},
      {.args = {"-mb", "b.o", "lib.a", "b.o"},
       .b_file = BFile::kNewer,
       .result = {"a.o", "b.o", "c.o"},
       .status = 1,
       .err = "ar: b.o: archive member not found\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += arg + " ";
    SCOPED_TRACE(label);
    Sandbox box;
    write_library(box);
    if (c.b_file == BFile::kAsOld) box.write("b.o", "file b.o", 0644, kFixedDate);
    if (c.b_file == BFile::kMissing) unlink(box.path("b.o").c_str());
    std::vector<std::string> members;
    for (const std::string& token : c.result)
      members.push_back(token[0] == '+' ? fresh(box, token.substr(1))
                                        : old_member(token));

    Result r = box.ar(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(box.read("lib.a"), archive(members));
  }
}

TEST(SignalsLimits, OwnerAndGroupAreStoredAndListedAtFullWidth) {
  Sandbox box;
  box.write("wide.o", "wide ids\n");
  if (chown(box.path("wide.o").c_str(), 100000, 200000) != 0)
    GTEST_SKIP() << "needs to set a file's owner";
  box.write("lib.a", archive({}));
  ASSERT_EQ(box.ar({"-qS", "lib.a", "wide.o"}).exit_code, 0);
  EXPECT_EQ(box.read("lib.a").substr(8, 60), header({.name = "wide.o",
                                                     .date = std::to_string(kFixedDate),
                                                     .uid = "100000",
                                                     .gid = "200000",
                                                     .mode = "100644",
                                                     .size = "9"}));
  Result listed = box.ar({"-tv", "lib.a"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find(" 100000/200000        9 Aug 22 17:39 2007 wide.o\n"),
            std::string::npos)
      << listed.out;
}

}  // namespace
}  // namespace e2e
