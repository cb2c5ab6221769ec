// q and the appending r, whose members are gathered into large writes and
// whose files may be opened and read on worker threads: every run, whatever
// the number of workers, gives the output, the status and the archive of
// writing each member at once, also when a file is missing, is no regular
// file, shrinks, or does not fit under a file-size limit.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/sanitizer_build.h"

namespace e2e {
namespace {

// The sanitize build: AddressSanitizer goes with UndefinedBehaviorSanitizer
// there, whose type check in a starting thread needs descriptors of its own
// and reports falsely without them.
#ifdef AR_UNDER_ASAN
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// AR_THREADS as a serial run, a few workers and the program's own choice.
const std::vector<std::optional<std::string>> kThreadSettings = {"1", "2", "8",
                                                                 std::nullopt};

std::string label_of(const std::optional<std::string>& threads) {
  return "AR_THREADS=" + threads.value_or("(unset)");
}

// Runs the program under test under a file-size limit of limit_kib KiB, with
// SIGXFSZ at its default action.
Result ar_limited(const Sandbox& box, int limit_kib, const std::vector<std::string>& args,
                  const std::optional<std::string>& threads) {
  return ar_from_shell(box, "ulimit -f " + std::to_string(limit_kib) + " && ", args,
                       {{"AR_THREADS", threads}});
}

// A regular file whose size says more than a read gives: an attribute file
// of sysfs (4096 bytes by its status, a line when read). Empty when this
// system has none.
std::string shrinking_file() {
  for (const char* path : {"/sys/kernel/mm/transparent_hugepage/enabled",
                           "/sys/devices/system/cpu/online", "/sys/power/state"}) {
    struct stat status;
    if (stat(path, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 4096 &&
        access(path, R_OK) == 0)
      return path;
  }
  return "";
}

// Twelve small files of odd and even sizes, short and long names, one empty,
// written with names f00.o .. and a few long ones.
std::vector<std::string> write_small_files(const Sandbox& box) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; i++) {
    std::string name = i % 4 == 3
                           ? "a_member_with_a_long_name_" + std::to_string(i) + ".o"
                           : "f" + std::to_string(i) + ".o";
    size_t size = i == 5 ? 0 : 300 + static_cast<size_t>(i) * 77;
    std::string data(size, static_cast<char>('a' + i));
    box.write(name, data, 0644, kFixedDate + i);
    names.push_back(name);
  }
  return names;
}

// Under a size limit that falls at, before and after member boundaries, q
// keeps every member before the one that does not fit, prints the v lines
// and warnings up to that member, and reports the archive; r keeps the
// archive as it was. A missing file among the operands is warned about
// only when it comes before the failing member.
TEST(Append, SizeLimitEndsTheRunAtTheMemberThatDoesNotFit) {
  Sandbox probe;
  std::vector<std::string> names = write_small_files(probe);
  std::vector<std::string> operands = names;
  operands.insert(operands.begin() + 4, "missing.o");
  const std::string before = archive({short_member("old.o", "old")});

  for (const char* command : {"-qv", "-rv"}) {
    bool quick = command[1] == 'q';
    for (int limit_kib = 1; limit_kib <= 7; limit_kib++) {
      // What writing each member at once leaves.
      std::string expected_archive = before, out, err;
      bool failed = false;
      for (const std::string& operand : operands) {
        if (!quick) out += "a - " + operand + "\n";
        if (operand == "missing.o") {
          err += "ar: missing.o: No such file or directory\n";
          continue;
        }
        if (quick) out += "q - " + operand + "\n";
        std::string member = fresh(probe, operand);
        if (expected_archive.size() + member.size() > size_t(limit_kib) * 1024) {
          err += "ar: lib.a: File too large\n";
          failed = true;
          break;
        }
        expected_archive += member;
      }
      if (!quick && failed) expected_archive = before;

      for (const auto& threads : kThreadSettings) {
        SCOPED_TRACE(std::string(command) + " limit " + std::to_string(limit_kib) +
                     " KiB, " + label_of(threads));
        Sandbox box;
        write_small_files(box);
        box.write("lib.a", before);
        std::vector<std::string> args = {command, "lib.a"};
        args.insert(args.end(), operands.begin(), operands.end());
        Result r = ar_limited(box, limit_kib, args, threads);
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(box.read("lib.a"), expected_archive);
      }
    }
  }
}

// Missing files, a FIFO, a directory and a file that gives fewer bytes than
// its status says, among files that are fine: the first two kinds are left
// out with their warnings in operand order; the shrinking file ends the run
// with q cut back to before it and r's archive as it was.
TEST(Append, FilesLeftOutAndAFileThatShrinksAmongTheOperands) {
  const std::string shrinking = shrinking_file();
  const std::string before = archive({short_member("old.o", "old")});
  struct Case {
    const char* command;
    bool with_shrinking;
  } cases[] = {{.command = "-qv", .with_shrinking = false},
               {.command = "-qv", .with_shrinking = true},
               {.command = "-rv", .with_shrinking = false},
               {.command = "-rv", .with_shrinking = true},
               {.command = "-qcv", .with_shrinking = false},
               {.command = "-rcv", .with_shrinking = true}};
  for (const Case& c : cases) {
    if (c.with_shrinking && shrinking.empty()) continue;
    bool quick = c.command[1] == 'q';
    bool create = c.command[2] == 'c';
    std::vector<std::string> operands = {
        "f0.o", "missing.o", "fifo", "dir", "a_member_with_a_long_name_3.o", "f1.o"};
    if (c.with_shrinking) operands.insert(operands.begin() + 5, shrinking);
    operands.push_back("f2.o");

    Sandbox probe;
    write_small_files(probe);
    std::string expected_archive = create ? archive({}) : before, out, err;
    bool shrank = false;
    for (const std::string& operand : operands) {
      if (!quick) out += "a - " + operand + "\n";
      if (operand == "missing.o") {
        err += "ar: missing.o: No such file or directory\n";
      } else if (operand == "fifo") {
        err += "ar: fifo: not a regular file\n";
      } else if (operand == "dir") {
        err += "ar: dir: Is a directory\n";
      } else {
        if (quick) out += "q - " + operand + "\n";
        if (operand == shrinking) {
          err += "ar: " + shrinking + ": file shrank while being read\n";
          shrank = true;
          break;
        }
        expected_archive += fresh(probe, operand);
      }
    }
    if (!quick && shrank) expected_archive = create ? archive({}) : before;

    for (const auto& threads : kThreadSettings) {
      SCOPED_TRACE(std::string(c.command) + (c.with_shrinking ? " shrinking, " : ", ") +
                   label_of(threads));
      Sandbox box;
      write_small_files(box);
      if (!create) box.write("lib.a", before);
      ASSERT_EQ(mkfifo(box.path("fifo").c_str(), 0644), 0);
      box.mkdir("dir");
      std::vector<std::string> args = {c.command, "lib.a"};
      args.insert(args.end(), operands.begin(), operands.end());
      Result r = box.ar(args, {{"AR_THREADS", threads}});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, out);
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(box.read("lib.a"), expected_archive);
    }
  }
}

// Sixty-four files, small and large (past what is read into memory), with
// short and long names.
std::vector<std::string> write_many_files(const Sandbox& box) {
  std::vector<std::string> names;
  for (int i = 0; i < 64; i++) {
    std::string name = i % 3 == 0 ? "object_with_a_long_name_" + std::to_string(i) + ".o"
                                  : "o" + std::to_string(i) + ".o";
    size_t size = i % 5 == 0 ? 70 * 1024 + static_cast<size_t>(i) : 100 + 37 * size_t(i);
    box.write(name, std::string(size, static_cast<char>('A' + i % 26)), 0644,
              kFixedDate + i);
    names.push_back(name);
  }
  return names;
}

struct Outcome {
  Result result;
  std::string archive;
};

// Runs q or r over the many files (with the odd operands put in) in a fresh
// sandbox, under a descriptor limit when nofile is not 0.
Outcome run_many(const std::string& command, bool existing, bool with_shrinking,
                 int nofile, const std::optional<std::string>& threads) {
  Sandbox box;
  std::vector<std::string> operands = write_many_files(box);
  operands.insert(operands.begin() + 20, "missing.o");
  operands.insert(operands.begin() + 30, "fifo");
  operands.insert(operands.begin() + 33, "dir");
  operands.insert(operands.begin() + 41, operands[7]);  // twice
  if (with_shrinking) operands.insert(operands.begin() + 50, shrinking_file());
  mkfifo(box.path("fifo").c_str(), 0644);
  box.mkdir("dir");
  box.mkdir("tmp");
  if (existing) box.write("lib.a", archive({short_member("old.o", "old")}));
  std::vector<std::string> args = {command, "lib.a"};
  args.insert(args.end(), operands.begin(), operands.end());
  Outcome outcome;
  outcome.result =
      ar_from_shell(box, nofile > 0 ? "ulimit -n " + std::to_string(nofile) + " && " : "",
                    args, {{"AR_THREADS", threads}, {"TMPDIR", box.path("tmp")}});
  outcome.archive = box.exists("lib.a") ? box.read("lib.a") : "(none)";
  return outcome;
}

// On two, eight and the default number of workers, q and r give exactly the
// serial run's archive, output and status: with files left out, a file that
// shrinks, and descriptor limits low enough that workers cannot open.
TEST(Append, WorkersGiveTheSerialResult) {
  struct Case {
    const char* command;
    bool existing;
    bool with_shrinking;
    int nofile;
  } cases[] = {
      {.command = "-qv", .existing = true, .with_shrinking = false, .nofile = 0},
      {.command = "-qv", .existing = true, .with_shrinking = true, .nofile = 0},
      {.command = "-rv", .existing = true, .with_shrinking = true, .nofile = 0},
      {.command = "-rcv", .existing = false, .with_shrinking = false, .nofile = 0},
      {.command = "-qcv", .existing = false, .with_shrinking = true, .nofile = 0},
      // Low enough that workers run short of descriptors.
      {.command = "-qv", .existing = true, .with_shrinking = false, .nofile = 5},
      {.command = "-qv", .existing = true, .with_shrinking = false, .nofile = 6},
      {.command = "-qv", .existing = true, .with_shrinking = false, .nofile = 7},
      {.command = "-qv", .existing = true, .with_shrinking = true, .nofile = 8},
      {.command = "-rv", .existing = true, .with_shrinking = false, .nofile = 6},
      {.command = "-rv", .existing = true, .with_shrinking = false, .nofile = 8},
  };
  bool can_shrink = !shrinking_file().empty();
  for (const Case& c : cases) {
    if (c.with_shrinking && !can_shrink) continue;
    if (c.nofile > 0 && kSanitizedBuild) continue;
    Outcome serial = run_many(c.command, c.existing, c.with_shrinking, c.nofile, "1");
    for (const auto& threads :
         {std::optional<std::string>("2"), std::optional<std::string>("8"),
          std::optional<std::string>()}) {
      SCOPED_TRACE(std::string(c.command) + (c.with_shrinking ? " shrinking" : "") +
                   " ulimit -n " + std::to_string(c.nofile) + ", " + label_of(threads));
      Outcome pooled =
          run_many(c.command, c.existing, c.with_shrinking, c.nofile, threads);
      EXPECT_EQ(pooled.result.term_signal, serial.result.term_signal);
      EXPECT_EQ(pooled.result.exit_code, serial.result.exit_code);
      EXPECT_EQ(pooled.result.out, serial.result.out);
      EXPECT_EQ(pooled.result.err, serial.result.err);
      EXPECT_TRUE(pooled.archive == serial.archive) << "the archives differ";
    }
  }
}

}  // namespace
}  // namespace e2e
