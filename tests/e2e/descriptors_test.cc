// The process the program starts in: closed standard descriptors, an
// inherited SIGCHLD setting or child; and what the index tool inherits.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// A shell command line that runs its arguments after prelude.
std::string sh_exec(const std::string& prelude) { return prelude + " exec \"$@\""; }

// Runs the program under test from sh with flags, on archive and a.o, after
// closing runs.
Result ar_after(const Sandbox& box, const char* closing, const char* flags,
                const char* archive_name, const Env& env) {
  return box.run_program(
      "/bin/sh",
      {"sh", "-c", sh_exec(closing), "sh", ar_program(), flags, archive_name, "a.o"},
      env);
}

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
      {.closing = "exec 0<&-;",
       .q_flags = "-qv",
       .q_exit = 0,
       .q_err = creating,
       .r_flags = "-rv",
       .r_exit = 0},
      // The progress lines of v went nowhere.
      {.closing = "exec 1>&-;",
       .q_flags = "-qv",
       .q_exit = 1,
       .q_err = creating + bad_stdout,
       .r_flags = "-rv",
       .r_exit = 1},
      {.closing = "exec 1>&-;",
       .q_flags = "-q",
       .q_exit = 0,
       .q_err = creating,
       .r_flags = "-r",
       .r_exit = 0},
      // The notice that q creates the archive went nowhere.
      {.closing = "exec 2>&-;",
       .q_flags = "-q",
       .q_exit = 1,
       .q_err = "",
       .r_flags = "-rv",
       .r_exit = 0},
      {.closing = "exec 2>&-;",
       .q_flags = "-qcv",
       .q_exit = 0,
       .q_err = "",
       .r_flags = "-r",
       .r_exit = 0},
      {.closing = "exec 1>&- 2>&-;",
       .q_flags = "-qcv",
       .q_exit = 1,
       .q_err = "",
       .r_flags = "-rv",
       .r_exit = 1},
      {.closing = "exec 1>&- 2>&-;",
       .q_flags = "-qc",
       .q_exit = 0,
       .q_err = "",
       .r_flags = "-r",
       .r_exit = 0},
      {.closing = "exec 0<&- 1>&- 2>&-;",
       .q_flags = "-qc",
       .q_exit = 0,
       .q_err = "",
       .r_flags = "-r",
       .r_exit = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.closing) + " " + c.q_flags + " " + c.r_flags);
    Sandbox box;
    box.write("a.o", "new a\n");
    box.write("b.o", "b\n");
    const Env env = {{"TMPDIR", box.dir()}, {"FAKE_RANLIB_LOG", box.path("log")}};
    Result r = ar_after(box, c.closing, c.q_flags, "new.a", env);
    EXPECT_EQ(r.exit_code, c.q_exit) << r.err;
    EXPECT_EQ(r.err, c.q_err);
    EXPECT_EQ(box.read("new.a"),
              archive({short_member("a.o", "new a\n", file_options(box, "a.o"))}));
    box.write("lib.a",
              archive({short_member("a.o", "old\n"), short_member("b.o", "b\n")}));
    r = ar_after(box, c.closing, c.r_flags, "lib.a", env);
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
    bool stray_child;
    const char* tool_end;
    int exit_code;
    std::string err;
  };
  // The shell starts the program under its own path.
  const std::string failed = ar_program() + ": internal ranlib command failed\n";
  // The shell leaves a child behind (its number in "stray"), which reads a
  // line from the FIFO "go"; the tool writes that line and ends only once
  // the child has ended, so the program has a child that ended while it
  // waits for the tool. bash, since dash does not hand an ignored SIGCHLD on
  // to what it runs.
  const std::string stray = "(read -r _ < go) & echo $! > stray;";
  const Case cases[] = {
      {.what = "a child left behind",
       .prelude = stray,
       .stray_child = true,
       .tool_end = "exit:2",
       .exit_code = 1,
       .err = failed},
      {.what = "a child left behind, tool succeeds",
       .prelude = stray,
       .stray_child = true,
       .tool_end = "exit:0",
       .exit_code = 0,
       .err = ""},
      // An inherited "ignore" would make every wait fail.
      {.what = "SIGCHLD ignored",
       .prelude = "trap '' CHLD;",
       .stray_child = false,
       .tool_end = "exit:0",
       .exit_code = 0,
       .err = ""},
      {.what = "SIGCHLD ignored, tool fails",
       .prelude = "trap '' CHLD;",
       .stray_child = false,
       .tool_end = "exit:3",
       .exit_code = 1,
       .err = failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("lib.a", archive({short_member("foo.o", "foo\n")}));
    box.write("foo.o", "new foo\n");
    Env env = {{"FAKE_RANLIB_END", c.tool_end}, {"FAKE_RANLIB_LOG", box.path("log")}};
    if (c.stray_child) {
      ASSERT_EQ(mkfifo(box.path("go").c_str(), 0600), 0);
      env["FAKE_RANLIB_STRAY"] = box.path("go");
      env["FAKE_RANLIB_STRAY_PID"] = box.path("stray");
    }
    Result r = box.run_program(
        "/bin/bash",
        {"bash", "-c", sh_exec(c.prelude), "bash", ar_program(), "-r", "lib.a", "foo.o"},
        env);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(box.read("log"), index_run());
  }
}

// The program ignores SIGXFSZ for its own writes; the tool gets the
// disposition that the program inherited.
TEST(Descriptors, TheToolInheritsTheCallersFileSizeSignal) {
  const struct Case {
    const char* prelude;
    const char* seen;
  } cases[] = {
      {.prelude = "", .seen = "SIGXFSZ default\n"},
      {.prelude = "trap '' XFSZ;", .seen = "SIGXFSZ ignored\n"},
  };
  for (const Case& c : cases) {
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
