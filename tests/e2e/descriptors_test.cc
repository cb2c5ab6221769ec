// The process the program starts in: closed standard descriptors, an
// inherited SIGCHLD setting or child; and what the index tool inherits.
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// A shell command line that runs its arguments after prelude.
std::string sh_exec(const std::string& prelude) { return prelude + " exec \"$@\""; }

// A closed descriptor is taken by /dev/null, never by the archive; output
// meant for it was not delivered, so a run that wrote some fails.
TEST(Descriptors, ClosedStandardDescriptorsNeverReachTheArchive) {
  // The shell starts the program under its path; reports give its last part.
  const std::string name = ar_program().substr(ar_program().rfind('/') + 1);
  const std::string bad_stdout = name + ": stdout: Bad file descriptor\n";
  const std::string creating = name + ": creating archive new.a\n";
  struct Case {
    const char* closing;
    const char* q_flags;  // q creates the archive
    int q_exit;
    std::string q_err;
    const char* r_flags;  // r rewrites through a temporary file
    int r_exit;
  };
  const Case cases[] = {
      {"exec 0<&-;", "-qv", 0, creating, "-rv", 0},
      // The progress lines of v went nowhere.
      {"exec 1>&-;", "-qv", 1, creating + bad_stdout, "-rv", 1},
      {"exec 1>&-;", "-q", 0, creating, "-r", 0},
      // The notice that q creates the archive went nowhere.
      {"exec 2>&-;", "-q", 1, "", "-rv", 0},
      {"exec 2>&-;", "-qcv", 0, "", "-r", 0},
      {"exec 1>&- 2>&-;", "-qcv", 1, "", "-rv", 1},
      {"exec 1>&- 2>&-;", "-qc", 0, "", "-r", 0},
      {"exec 0<&- 1>&- 2>&-;", "-qc", 0, "", "-r", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.closing) + " " + c.q_flags + " " + c.r_flags);
    Sandbox box;
    box.write("a.o", "new a\n");
    box.write("b.o", "b\n");
    const Env env = {{"TMPDIR", box.dir()}, {"FAKE_RANLIB_LOG", box.path("log")}};
    Result r = box.run_program(
        "/bin/sh",
        {"sh", "-c", sh_exec(c.closing), "sh", ar_program(), c.q_flags, "new.a", "a.o"},
        env);
    EXPECT_EQ(r.exit_code, c.q_exit) << r.err;
    EXPECT_EQ(r.err, c.q_err);
    EXPECT_EQ(box.read("new.a"),
              archive({short_member("a.o", "new a\n", file_options(box, "a.o"))}));
    box.write("lib.a",
              archive({short_member("a.o", "old\n"), short_member("b.o", "b\n")}));
    r = box.run_program(
        "/bin/sh",
        {"sh", "-c", sh_exec(c.closing), "sh", ar_program(), c.r_flags, "lib.a", "a.o"},
        env);
    EXPECT_EQ(r.exit_code, c.r_exit) << r.err;
    // Both changed the archive, so its index is rebuilt whatever was lost.
    EXPECT_EQ(box.read("log"), index_run("-q", "new.a") + index_run("-q", "lib.a"));
    EXPECT_EQ(box.read("lib.a"),
              archive({short_member("a.o", "new a\n", file_options(box, "a.o")),
                       short_member("b.o", "b\n")}));
  }
  // Help, version and a printout to a closed standard output.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--version"}, {"-p", "lib.a"}}) {
    SCOPED_TRACE(args[0]);
    Sandbox box;
    box.write("lib.a", archive({short_member("a.o", "data\n")}));
    std::vector<std::string> argv = {"sh", "-c", sh_exec("exec 1>&-;"), "sh",
                                     ar_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = box.run_program("/bin/sh", argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, bad_stdout);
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
