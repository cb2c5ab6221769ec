// The process the program starts in: closed standard descriptors, an
// inherited SIGCHLD setting or child; and what the index tool inherits.
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// A shell command line that runs its arguments after prelude.
std::string sh_exec(const std::string& prelude) { return prelude + " exec \"$@\""; }

TEST(Descriptors, ClosedStandardDescriptorsNeverReachTheArchive) {
  const char* closings[] = {"exec 0<&-;", "exec 1>&-;", "exec 2>&-;", "exec 1>&- 2>&-;",
                            "exec 0<&- 1>&- 2>&-;"};
  for (const char* closing : closings) {
    SCOPED_TRACE(closing);
    Sandbox box;
    box.write("a.o", "new a\n");
    box.write("b.o", "b\n");
    // q creates the archive, printing "creating archive" and a progress line.
    Result r = box.run_program("/bin/sh", {"sh", "-c", sh_exec(closing), "sh",
                                           ar_program(), "-qv", "new.a", "a.o"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(box.read("new.a"),
              archive({short_member("a.o", "new a\n", file_options(box, "a.o"))}));
    // r rewrites through a temporary file and prints as it goes.
    box.write("lib.a",
              archive({short_member("a.o", "old\n"), short_member("b.o", "b\n")}));
    r = box.run_program(
        "/bin/sh",
        {"sh", "-c", sh_exec(closing), "sh", ar_program(), "-rv", "lib.a", "a.o"},
        {{"TMPDIR", box.dir()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(box.read("lib.a"),
              archive({short_member("a.o", "new a\n", file_options(box, "a.o")),
                       short_member("b.o", "b\n")}));
  }
}

TEST(Descriptors, TheIndexToolInheritsNoFileOfTheProgram) {
  const std::vector<std::string> commands[] = {
      {"-r", "lib.a", "foo.o"},   {"-r", "lib.a", "new.o"}, {"-d", "lib.a", "bar.o"},
      {"-m", "lib.a", "foo.o"},   {"-q", "lib.a", "new.o"}, {"-qc", "made.a", "foo.o"},
      {"-rc", "made.a", "foo.o"}, {"-ts", "lib.a"},         {"-xs", "lib.a"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Sandbox box;
    box.write("lib.a",
              archive({short_member("foo.o", "foo\n"), short_member("bar.o", "bar\n")}));
    box.write("foo.o", "new foo\n");
    box.write("new.o", "new\n");
    Result r =
        box.ar(args, {{"TMPDIR", box.dir()}, {"FAKE_RANLIB_FDS", box.path("fds")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string fds = box.read("fds");
    EXPECT_EQ(fds.substr(fds.size() - 3), "--\n");
    // Neither the archive nor a temporary file, both in the sandbox.
    EXPECT_EQ(fds.find(box.dir()), std::string::npos) << fds;
  }
}

TEST(Descriptors, TheProgramWaitsForItsOwnToolOnly) {
  struct Case {
    const char* what;
    std::string prelude;
    const char* tool_end;
    const char* tool_delay_ms;
    int exit_code;
    std::string err;
  };
  // The shell starts the program under its own path.
  const std::string failed = ar_program() + ": internal ranlib command failed\n";
  // bash, since dash does not hand an ignored SIGCHLD on to what it runs.
  const Case cases[] = {
      // The shell leaves a child behind that ends while the tool still runs.
      {"a child left behind", "sleep 0.1 &", "exit:2", "600", 1, failed},
      {"a child left behind, tool succeeds", "sleep 0.1 &", "exit:0", "600", 0, ""},
      // An inherited "ignore" would make every wait fail.
      {"SIGCHLD ignored", "trap '' CHLD;", "exit:0", "0", 0, ""},
      {"SIGCHLD ignored, tool fails", "trap '' CHLD;", "exit:3", "0", 1, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("lib.a", archive({short_member("foo.o", "foo\n")}));
    box.write("foo.o", "new foo\n");
    Result r = box.run_program(
        "/bin/bash",
        {"bash", "-c", sh_exec(c.prelude), "bash", ar_program(), "-r", "lib.a", "foo.o"},
        {{"FAKE_RANLIB_END", c.tool_end},
         {"FAKE_RANLIB_DELAY_MS", c.tool_delay_ms},
         {"FAKE_RANLIB_LOG", box.path("log")}});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(box.read("log"), index_run());
  }
}

// The program ignores SIGXFSZ for its own writes; the tool gets the
// disposition that the program inherited.
TEST(Descriptors, TheToolInheritsTheCallersFileSizeSignal) {
  const struct {
    const char* prelude;
    const char* seen;
  } cases[] = {{"", "SIGXFSZ default\n"}, {"trap '' XFSZ;", "SIGXFSZ ignored\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prelude);
    Sandbox box;
    box.write("foo.o", "foo\n");
    Result r = box.run_program(
        "/bin/sh",
        {"sh", "-c", sh_exec(c.prelude), "sh", ar_program(), "-qc", "lib.a", "foo.o"},
        {{"FAKE_RANLIB_SIGNALS", box.path("signals")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(box.read("signals"), c.seen);
  }
}

}  // namespace
}  // namespace e2e
