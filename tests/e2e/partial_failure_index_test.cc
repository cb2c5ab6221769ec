// The index step after an updating command that changed the archive and
// still failed: the index is rebuilt, the exit status stays 1.
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

TEST(PartialFailureIndex, AChangedArchiveIsIndexedAndTheStatusStaysOne) {
  const std::optional<std::string> unset, legacy = "legacy";
  // The order matters: moving foo.o to the end changes the archive, moving bar.o there does not.
  // The foo.o file written below differs from this member, so replacing it is a real change too.
  const std::string foo_bar =
      archive({short_member("foo.o", "foo\n"), short_member("bar.o", "bar\n")});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> command_mode;
    const char* flag;  // the tool's flag, nullptr when no tool may run
  };
  // Without s or S, the tool runs with -q only if the archive changed. Creating made.a counts as a
  // change even when no member goes in, while the same missing file leaves an existing lib.a alone
  // and starts no tool. S, or legacy mode without s, suppresses the tool after a change; s asks
  // for -f in either mode.
  const Case cases[] = {
      {.what = "d deletes one, misses one",
       .args = {"-d", "lib.a", "foo.o", "nosuch.o"},
       .command_mode = unset,
       .flag = "-q"},
      {.what = "d misses all",
       .args = {"-d", "lib.a", "nosuch.o"},
       .command_mode = unset,
       .flag = nullptr},
      {.what = "m moves one, misses one",
       .args = {"-m", "lib.a", "foo.o", "nosuch.o"},
       .command_mode = unset,
       .flag = "-q"},
      // bar.o is last already: the archive stays byte for byte.
      {.what = "m of the last member, misses one",
       .args = {"-m", "lib.a", "bar.o", "nosuch.o"},
       .command_mode = unset,
       .flag = nullptr},
      {.what = "m with a missing position",
       .args = {"-ma", "nosuch.o", "lib.a", "foo.o"},
       .command_mode = unset,
       .flag = nullptr},
      {.what = "r replaces one, misses a file",
       .args = {"-r", "lib.a", "foo.o", "missing.o"},
       .command_mode = unset,
       .flag = "-q"},
      {.what = "r adds one, misses a file",
       .args = {"-r", "lib.a", "new.o", "missing.o"},
       .command_mode = unset,
       .flag = "-q"},
      {.what = "r misses all",
       .args = {"-r", "lib.a", "missing.o"},
       .command_mode = unset,
       .flag = nullptr},
      {.what = "r creates, misses all",
       .args = {"-rc", "made.a", "missing.o"},
       .command_mode = unset,
       .flag = "-q"},
      {.what = "q appends one, misses a file",
       .args = {"-q", "lib.a", "new.o", "missing.o"},
       .command_mode = unset,
       .flag = "-q"},
      {.what = "q misses all",
       .args = {"-q", "lib.a", "missing.o"},
       .command_mode = unset,
       .flag = nullptr},
      {.what = "q creates, misses all",
       .args = {"-qc", "made.a", "missing.o"},
       .command_mode = unset,
       .flag = "-q"},
      // The same decision as after success.
      {.what = "ds",
       .args = {"-ds", "lib.a", "foo.o", "nosuch.o"},
       .command_mode = unset,
       .flag = "-f"},
      {.what = "dS",
       .args = {"-dS", "lib.a", "foo.o", "nosuch.o"},
       .command_mode = unset,
       .flag = nullptr},
      {.what = "d, legacy",
       .args = {"-d", "lib.a", "foo.o", "nosuch.o"},
       .command_mode = legacy,
       .flag = nullptr},
      {.what = "ds, legacy",
       .args = {"-ds", "lib.a", "foo.o", "nosuch.o"},
       .command_mode = legacy,
       .flag = "-f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("lib.a", foo_bar);
    box.write("foo.o", "new foo\n");
    box.write("new.o", "new\n");
    Result r = box.ar(c.args, {{"COMMAND_MODE", c.command_mode}});
    // Every row names a file, member or position that does not exist, so 1 is expected whether or
    // not the tool runs.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // With -ma the position member stands before the archive, which moves lib.a from index 1 to
    // index 2. A new row with another position letter needs the same shift.
    const std::string& archive_operand = c.args[c.args[0] == "-ma" ? 2 : 1];
    EXPECT_EQ(box.tool_log(), c.flag ? index_run(c.flag, archive_operand) : "");
  }
}

TEST(PartialFailureIndex, AFailingToolIsReportedAndTheStatusStaysOne) {
  const std::pair<const char*, std::string> ends[] = {
      {"exit:0", ""},
      {"exit:2", "ar: internal ranlib command failed\n"},
  };
  for (const auto& [end, tool_report] : ends) {
    SCOPED_TRACE(end);
    Sandbox box;
    box.write("lib.a",
              archive({short_member("foo.o", "foo\n"), short_member("bar.o", "bar\n")}));
    Result r = box.ar({"-dv", "lib.a", "foo.o", "nosuch.o"}, {{"FAKE_RANLIB_END", end}});
    // With exit:0 the 1 comes from nosuch.o alone; with exit:2 the tool's own status must not show
    // through.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "d - foo.o\n");
    // The tool starts after the update, so its failure is reported after the missing operand.
    EXPECT_EQ(r.err, "ar: nosuch.o: not found in archive\n" + tool_report);
    EXPECT_EQ(box.tool_log(), index_run());
    // The deletion stands even when the tool fails: the archive is not rolled back.
    EXPECT_EQ(box.read("lib.a"), archive({short_member("bar.o", "bar\n")}));
  }
}

}  // namespace
}  // namespace e2e
