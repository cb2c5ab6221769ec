// Names shown on a terminal: control bytes escaped, nothing else changed;
// through a pipe or into a file every byte as stored.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// ESC ] sets a terminal's title; the newline would fake a line of output.
const std::string kHostile = "evil\x1b]0;pwned\x07\n.o";
// Each control byte becomes a backslash and three octal digits: 0x1b is \033, 0x07 is \007 and the
// newline is \012.
const std::string kHostileShown = "evil\\033]0;pwned\\007\\012.o";
// 0xc2 0x9b is the UTF-8 form of U+009B, a control character that acts like ESC [ on terminals
// that honour it. Both bytes are escaped, to \302 and \233. The literal is split because "\x9b2"
// would read the 2 as another hex digit.
const std::string kC1 =
    "csi\xc2\x9b"
    "2J.o";
const std::string kC1Shown = "csi\\302\\2332J.o";
// Valid UTF-8 without a control character is shown unchanged, so this name has no second form.
const std::string kUtf8 = "caf\xc3\xa9.o";
// 0xff occurs nowhere in valid UTF-8, so it is escaped though it is no control byte.
const std::string kBroken = "bad\xff.o";
const std::string kBrokenShown = "bad\\377.o";
// A backslash is doubled so that a name that really holds the characters \033 cannot look like an
// escaped ESC.
const std::string kBackslash = "back\\slash.o";
const std::string kBackslashShown = "back\\\\slash.o";

// lib.a holds the five names above, each with data "data\n".
void write_hostile_library(const Sandbox& box) {
  // kHostile has 17 bytes, one more than the 16-byte name field of a member header, so it needs
  // long_member. The other four fit.
  box.write("lib.a",
            archive({long_member(kHostile, "data\n"), short_member(kC1, "data\n"),
                     short_member(kUtf8, "data\n"), short_member(kBroken, "data\n"),
                     short_member(kBackslash, "data\n")}));
}

// Runs the program under test with standard output (and, unless
// stderr_file is given, standard error) on a pseudo-terminal in raw mode,
// so that the bytes arrive as written. Returns what the terminal received.
std::string run_on_terminal(const Sandbox& box, const std::vector<std::string>& args,
                            int* exit_code, const char* stderr_file = nullptr,
                            const std::vector<std::string>& extra_env = {}) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) {
    // exit_code is left alone here, so the -1 that callers put in it fails their second check too.
    ADD_FAILURE() << "no pseudo-terminal";
    return "";
  }
  std::string slave_name = ptsname(master);
  std::vector<std::string> argv = {"ar"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The whole environment of the run, with nothing inherited from the test process. TZ=UTC keeps
  // the dates of a verbose listing the same on every machine.
  std::vector<std::string> environment = {"TZ=UTC", "LC_ALL=C", "PATH=/usr/bin:/bin",
                                          "FAKE_RANLIB_LOG=" + box.path("log")};
  environment.insert(environment.end(), extra_env.begin(), extra_env.end());
  pid_t child = fork();
  if (child == 0) {
    // Leaves the session of the test process, and with it any controlling terminal that it has.
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    struct termios mode;
    tcgetattr(slave, &mode);
    // Without raw mode the terminal's output processing would normally turn each "\n" into "\r\n",
    // and no expected text would match.
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    // Done after standard error was put on the terminal, so it replaces that for this one stream
    // and leaves standard output where it is.
    if (stderr_file != nullptr) {
      int file = open(box.path(stderr_file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(file, 2);
    }
    if (chdir(box.dir().c_str()) != 0) _exit(127);
    std::vector<char*> args_c, env_c;
    for (const std::string& arg : argv) args_c.push_back(const_cast<char*>(arg.c_str()));
    args_c.push_back(nullptr);
    for (const std::string& var : environment)
      env_c.push_back(const_cast<char*>(var.c_str()));
    env_c.push_back(nullptr);
    // Ignored signals stay ignored across execve. The reset lets the program start with default
    // handling whatever the test runner set.
    for (int number = 1; number < NSIG; number++) signal(number, SIG_DFL);
    execve(ar_program().c_str(), args_c.data(), env_c.data());
    // Reached only if execve fails. _exit ends the child without running the exit handlers it
    // shares with the test process, and the caller sees 127.
    _exit(127);
  }
  // The terminal reads EIO once every holder of its other end is gone.
  std::string received;
  char buffer[4096];
  ssize_t got;
  // Reading comes before waitpid: a child that fills the terminal's buffer blocks until someone
  // reads, so waiting first could hang. An interrupted read is tried again, and any other error
  // ends the loop.
  while ((got = read(master, buffer, sizeof buffer)) > 0 || (got == -1 && errno == EINTR))
    if (got > 0) received.append(buffer, static_cast<size_t>(got));
  int status = 0;
  waitpid(child, &status, 0);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : kEndedBySignal;
  close(master);
  return received;
}

TEST(Terminal, NamesShownOnATerminalHaveTheirControlBytesEscaped) {
  // The 5 is the length of "data\n", and the time is in UTC because run_on_terminal sets TZ.
  const std::string v_line = "xxxxxxxxx      0/0             5 Aug 22 17:39 2007 ";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Standard output and standard error share the terminal, so both are here in the order they
    // were written. In the -qcv case the "q - " line comes before the error about the missing
    // file.
    std::string shown;
  };
  const Case cases[] = {
      {.args = {"-t", "lib.a"},
       .exit_code = 0,
       .shown = kHostileShown + "\n" + kC1Shown + "\n" + kUtf8 + "\n" + kBrokenShown +
                "\n" + kBackslashShown + "\n"},
      {.args = {"-tv", "lib.a", kHostile},
       .exit_code = 0,
       .shown = v_line + kHostileShown + "\n"},
      {.args = {"-pv", "lib.a", kC1},
       .exit_code = 0,
       .shown = "\n<" + kC1Shown + ">\n\ndata\n"},
      {.args = {"-xv", "lib.a", kHostile, kBroken},
       .exit_code = 0,
       .shown = "x - " + kHostileShown + "\nx - " + kBrokenShown + "\n"},
      {.args = {"-t", "lib.a", "no\x1b[2Jsuch"},
       .exit_code = 1,
       .shown = "ar: no\\033[2Jsuch: not found in archive\n"},
      {.args = {"-dv", "lib.a", kC1, kUtf8},
       .exit_code = 0,
       .shown = "d - " + kC1Shown + "\nd - " + kUtf8 + "\n"},
      {.args = {"-mv", "lib.a", kBackslash},
       .exit_code = 0,
       .shown = "m - " + kBackslashShown + "\n"},
      {.args = {"-rv", "lib.a", kHostile, "new\x9b.o"},
       .exit_code = 0,
       .shown = "r - " + kHostileShown + "\na - new\\233.o\n"},
      {.args = {"-qcv", "lib.a", kBroken, "missing\x1b.o"},
       .exit_code = 1,
       .shown =
           "q - " + kBrokenShown + "\nar: missing\\033.o: No such file or directory\n"},
      {.args = {"-rb", "pos\r", "lib.a", kUtf8},
       .exit_code = 1,
       .shown = "ar: pos\\015: archive member not found\n"},
      // The kept part is the first 15 bytes, escaped on its own.
      {.args = {"-qcT", "lib.a", "long\x1bname_over_15.o"},
       .exit_code = 0,
       .shown =
           "ar: warning: long\\033name_over_15.o truncated to long\\033name_over_\n"},
      {.args = {"-x", "unsafe.a"},
       .exit_code = 1,
       .shown = "ar: dir/\\033[2J: unsafe member name, not extracted\n"},
      {.args = {"-d", "mixed\x1b[2J.a", "a.o"},
       .exit_code = 1,
       .shown =
           "ar: mixed\\033[2J.a: cannot change an archive that mixes two forms of long "
           "member "
           "names (\"/N\" and \"#1/L\"); left as it was\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Sandbox box;
    write_hostile_library(box);
    // The slash in the name is what makes -x refuse this member; the escape after it checks that
    // the refusal itself is escaped.
    box.write("unsafe.a", archive({short_member("dir/\x1b[2J", "x")}));
    // A name ended by a slash beside one from long_member gives the two forms that the -d case is
    // refused for. The archive's own name holds an ESC, so the message must escape that as well.
    box.write("mixed\x1b[2J.a", archive({short_member("a.o/", "x"),
                                         long_member("own_long_name.o.o", "y")}));
    // The files that r and q read. "missing\x1b.o" is not among them, because its case expects the
    // error.
    for (const std::string& file : {kHostile, kBroken, kUtf8, std::string("new\x9b.o"),
                                    std::string("long\x1bname_over_15.o")})
      box.write(file, "file\n");
    // No exit code is -1, so a run that never started cannot pass the check below.
    int exit_code = -1;
    EXPECT_EQ(run_on_terminal(box, c.args, &exit_code), c.shown);
    EXPECT_EQ(exit_code, c.exit_code);
  }
}

TEST(Terminal, ThroughAPipeOrIntoAFileEveryByteStays) {
  Sandbox box;
  write_hostile_library(box);
  // One name that is found and one that is not, so a single run puts raw control bytes on both
  // streams.
  Result r = box.ar({"-t", "lib.a", kHostile, "no\x1bsuch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kHostile + "\n");
  EXPECT_EQ(r.err, "ar: no\x1bsuch: not found in archive\n");

  // Each stream is looked at on its own: standard error into a file stays
  // raw while standard output is a terminal.
  int exit_code = -1;
  // The same kind of run with only standard output on the terminal: the found name is escaped
  // there, while the message in "err" keeps its ESC byte.
  EXPECT_EQ(run_on_terminal(box, {"-t", "lib.a", kC1, "no\x1bsuch"}, &exit_code, "err"),
            kC1Shown + "\n");
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(box.read("err"), "ar: no\x1bsuch: not found in archive\n");
}

// Outside input that reaches a message or the echo of the index tool's
// command line is escaped there too.
TEST(Terminal, CommandLineAndEnvironmentTextIsEscapedInReports) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    std::string shown;
  };
  // The cases reach different reports: the echoed index command, a bad environment value, an
  // unknown long option and an unknown option letter. For the letter, 0xff is -1 where char is
  // signed, and it must still be shown as \377.
  const Case cases[] = {
      {.args = {"-rcV", "li\x1b[2Jb.a", "foo.o"},
       .env = {},
       .exit_code = 0,
       .shown =
           "+ " + test_tool_dir() + "/powerpc-vorna-morvex8-ranlib -q li\\033[2Jb.a \n"},
      {.args = {"-qc", "lib.a", "foo.o"},
       .env = {"SOURCE_DATE_EPOCH=1\x1b]0;x\x07"},
       .exit_code = 1,
       .shown =
           "ar: SOURCE_DATE_EPOCH: not a date in seconds: '1\\033]0;x\\007'\n" + kUsage},
      {.args = {"-t",
                "--\xc2\x9b"
                "2J",
                "lib.a"},
       .env = {},
       .exit_code = 1,
       .shown = "ar: unrecognized option '--\\302\\2332J'\n" + kUsage},
      {.args = {"-t\x1b", "lib.a"},
       .env = {},
       .exit_code = 1,
       .shown = "ar: invalid option -- '\\033'\n" + kUsage},
      {.args = {"-t\xff", "lib.a"},
       .env = {},
       .exit_code = 1,
       .shown = "ar: invalid option -- '\\377'\n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Sandbox box;
    write_hostile_library(box);
    box.write("foo.o", "file\n");
    int exit_code = -1;
    // With nullptr standard error stays on the terminal too, which these cases need because the
    // reports go there.
    EXPECT_EQ(run_on_terminal(box, c.args, &exit_code, nullptr, c.env), c.shown);
    EXPECT_EQ(exit_code, c.exit_code);
  }
  // Through a pipe the echo stays as written.
  Sandbox box;
  box.write("foo.o", "file\n");
  // Uses the archive name of the first case again; the echo arrives on standard error with its ESC
  // byte unescaped.
  Result r = box.ar({"-qcV", "li\x1b[2Jb.a", "foo.o"});
  EXPECT_EQ(r.err,
            "+ " + test_tool_dir() + "/powerpc-vorna-morvex8-ranlib -q li\x1b[2Jb.a \n");
}

}  // namespace
}  // namespace e2e
