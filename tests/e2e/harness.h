// End-to-end harness: runs the real programs in a fresh temporary directory
// with a controlled environment, and builds archives from bytes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/header_text.h"

namespace e2e {

// A fixed date for fixture files and members: 2007-08-22 17:39:00 UTC.
inline constexpr int64_t kFixedDate = 1187804340;

// The exit code of a run that a signal ended.
inline constexpr int kEndedBySignal = -1;

struct Result {
  int exit_code = kEndedBySignal;
  int term_signal = 0;  // the signal that ended it, 0 otherwise
  std::string out;
  std::string err;
};

// Environment changes for one run: a value sets the variable, nullopt unsets
// it. The base environment has TZ=UTC and LC_ALL=C, and neither TMPDIR nor
// COMMAND_MODE.
using Env = std::map<std::string, std::optional<std::string>>;

// The usage text, byte for byte as the programs print it after a usage
// error: fixed text, which the program makes from its command and
// modifier tables.
inline const std::string kUsage =
    "usage:  ar -d [-TLsv] archive file ...\n"
    "\tar -m [-TLsv] archive file ...\n"
    "\tar -m [-abiTLsv] position archive file ...\n"
    "\tar -p [-TLsv] archive [file ...]\n"
    "\tar -q [-cTLsv] archive file ...\n"
    "\tar -r [-cuTLsv] archive file ...\n"
    "\tar -r [-abciuTLsv] position archive file ...\n"
    "\tar -t [-TLsv] archive [file ...]\n"
    "\tar -x [-ouTLsv] archive [file ...]\n";

// The programs: AR_UNDER_TEST and AR_I686_UNDER_TEST run the recording test
// index tool from fake_tool/; the deliverables carry the configured
// directory.
std::string ar_program();
std::string ar_i686_program();
std::string deliverable_ppc();
std::string deliverable_i686();
// The index tool built for the first deliverable, and a program under test
// that starts it (and its twin) from the build tree instead of the
// recording tool.
std::string index_tool();
std::string ar_with_index_tool();
std::string test_tool_dir();
std::string configured_tool_dir();

// What the recording test tool logs for one index run on archive_path.
std::string index_run(const std::string& flag = "-q",
                      const std::string& archive_path = "lib.a");

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& relative) const;

  // Writes a file (creating parent directories) with the mode and mtime.
  void write(const std::string& relative, const std::string& bytes, unsigned mode = 0644,
             int64_t mtime = kFixedDate) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  void mkdir(const std::string& relative, unsigned mode = 0755) const;
  // Entries of a directory of the sandbox, sorted, without "." and "..".
  std::vector<std::string> list(const std::string& relative = ".") const;

  // Runs program with argv (argv[0] is given as the first element) in the
  // sandbox directory. Stdin is empty unless given. Ends a run that takes
  // longer than timeout_seconds with SIGKILL.
  Result run_program(const std::string& program, const std::vector<std::string>& argv,
                     const Env& env = {}, const std::string& stdin_bytes = "",
                     int timeout_seconds = 60) const;

  // Runs the program under test, argv[0] "ar", with FAKE_RANLIB_LOG pointing
  // at the file tool_log() reads.
  Result ar(const std::vector<std::string>& args, const Env& env = {}) const;
  // What the recording index tool was given since the last call, one
  // argument per line with "--" after each run; empties the log.
  std::string tool_log() const;

 private:
  std::string dir_;
  std::string log_path_;
};

// A made-up user for a run as someone else: a uid, its group and further
// groups, and a name. Tests run as root; nothing is installed for them.
struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups = {};
  std::string name = "";
};

// The program under test run as user, in a forked child that drops to it,
// from a copy in a directory that every user may enter (the build tree may
// lie where others cannot). Where users are given, the child sees them (and
// their groups) as the user database, in a mount namespace of its own.
Result ar_as(const Sandbox& box, const User& user, const std::vector<std::string>& args,
             const std::vector<User>& users = {}, const Env& env = {});

// One run of a command that reads the archive, and what it must give.
struct ReadingRun {
  std::vector<std::string> args;
  Env env = {};
  int status = 0;
  std::string out = "";
  std::string err = "";
};

// Runs it in box and checks its status, output and errors, and that the
// index tool did not run.
void expect_reading_run(const Sandbox& box, const ReadingRun& run);

// A 60-byte header from text: header() of archive/header_text.h, which the
// unit tests share, e.g. header({.name = "a.o", .date = "0", .size = "4"}).
using ::header;

struct MemberOptions {
  int64_t date = kFixedDate;
  int uid = 0;
  int gid = 0;
  unsigned mode = 0100644;
  char pad = '\n';
};

// A member in the short form: header, data and the pad byte when the size
// is odd.
std::string short_member(const std::string& name, const std::string& data,
                         const MemberOptions& options = {});
// A member in the long form with a name area of name_area bytes (the name,
// then NUL bytes); name_area 0 means the name length rounded up to 4.
std::string long_member(const std::string& name, const std::string& data,
                        int name_area = 0, const MemberOptions& options = {});
// The System V variant's name table as this program writes it: name and
// size only, the pad byte a newline.
std::string name_table_member(const std::string& names);
// "!<arch>\n" followed by the members.
std::string archive(const std::vector<std::string>& members);

// Runs ar under strace with the given injection (-e inject=...), argv[0]
// "ar". Returns nullopt when strace cannot trace here.
std::optional<Result> ar_with_injection(const Sandbox& box, const std::string& inject,
                                        const std::vector<std::string>& args);
// The same with several injections, each given as its own -e option, and
// env added to the environment.
std::optional<Result> ar_with_injections(const Sandbox& box,
                                         const std::vector<std::string>& injections,
                                         const std::vector<std::string>& args,
                                         const Env& env = {});

// The same for any program, started under the name given as argv[0].
std::optional<Result> program_with_injections(const Sandbox& box,
                                              const std::string& program,
                                              const std::string& name,
                                              const std::vector<std::string>& injections,
                                              const std::vector<std::string>& args,
                                              const Env& env = {});

// The header values the program takes from the file at path in the sandbox.
MemberOptions file_options(const Sandbox& box, const std::string& path);

// The member the program builds from the file at path in the sandbox: named
// by the path's last component, in the long or the short form as the name
// asks.
std::string fresh(const Sandbox& box, const std::string& path);

// Tests run as root; another user is a made-up uid (its gid the same
// number, no other groups) that a forked child drops to, never an
// installed account. It can reach only what others may: a sandbox meant
// for it must be opened up (chmod) first.
//
// Runs action in a child as uid; true when the child became uid and the
// action returned true.
bool as_user(uid_t uid, const std::function<bool()>& action);
// The program under test run as uid (its gid the same number, no other
// groups), as the ar_as below does it; box.ar itself where uid is this
// process's own.
Result ar_as(const Sandbox& box, uid_t uid, const std::vector<std::string>& args,
             const Env& env = {});

// Runs the program under test as "ar" from bash, behind the shell commands
// in setup ("" or ending in "&& ").
Result ar_from_shell(const Sandbox& box, const std::string& setup,
                     const std::vector<std::string>& args, const Env& env = {});

}  // namespace e2e
