// End-to-end tests of AR_SYNC=1: the syncs an update makes, in their order
// among the steps they guard (seen with strace), and none without it. What
// a power cut may then leave is the crash-state simulator's to show.
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The update's steps that a power cut cares about, as strace -y shows them:
// the journal's and the archive's syncs, a directory's sync, the journal's
// name made and removed, the signature struck and written back, the cut.
std::vector<std::string> durability_steps(const std::string& trace) {
  // The trace is read twice because the archive's descriptor is known only from its strike. A sync
  // that comes earlier, as in the case that creates the archive, could not be told apart in a
  // single pass.
  std::vector<std::string> lines;
  std::istringstream text(trace);
  std::string line;
  std::string archive_fd;  // the descriptor whose signature is struck
  while (std::getline(text, line)) {
    // strace -f puts the thread's id in front.
    size_t call = line.find_first_not_of("0123456789 ");
    // "4711 fsync(5" becomes "fsync(5", so the tests below can match a call's name at position 0.
    if (call != std::string::npos && line.find(' ') < call) line.erase(0, call);
    // A failed call changed nothing, so it is no step. A failed linkat or openat would otherwise
    // count as the journal getting its name.
    if (line.find(" = -1 ") != std::string::npos) continue;
    // With -y the line starts like `pwrite64(5</dir/lib.a>`, so the text from offset 9 up to the
    // first '<' is the descriptor, here "5". strace prints the newline as a backslash and an n,
    // hence the doubled backslash in the pattern.
    if (line.rfind("pwrite64(", 0) == 0 &&
        line.find("\"!<busy>\\n\", 8, 0)") != std::string::npos)
      archive_fd = line.substr(9, line.find('<') - 9);
    lines.push_back(line);
  }
  std::vector<std::string> steps;
  // Needs a line that starts with call: "fsync(7<" gives "7".
  auto fd_of = [](const std::string& call, const std::string& line) {
    return line.substr(call.size(), line.find('<') - call.size());
  };
  for (const std::string& line : lines) {
    bool journal = line.find("ar-journal") != std::string::npos;
    // Both names are tested at position 0, so a line yields at most one sync step.
    for (const std::string call : {"fdatasync(", "fsync("})
      if (line.rfind(call, 0) == 0) {
        std::string fd = fd_of(call, line);
        // The archive is told by its descriptor, the journal by its name. A journal synced before
        // linkat has no name yet, and Linux shows such a file as '#' and its inode number. What is
        // left counts as a directory.
        steps.push_back(fd == archive_fd ? "sync archive"
                        : journal || line.find('#') != std::string::npos
                            ? "sync journal"
                            : "sync directory");
      }
    // The journal gets its name in one of two ways: a nameless file is linked after its sync, or
    // openat creates it by name before the sync. The cases below expect both orders.
    if (journal &&
        (line.rfind("linkat(", 0) == 0 ||
         (line.rfind("openat(", 0) == 0 && line.find("O_CREAT") != std::string::npos)))
      steps.push_back("name journal");
    if (journal && line.rfind("unlink(", 0) == 0) steps.push_back("remove journal");
    // Strike and unstrike are both writes of eight bytes at offset 0, the size of the signature,
    // and differ only in their text. Without a strike archive_fd stays empty and equals no
    // descriptor, so no archive step is reported.
    if (line.rfind("pwrite64(", 0) == 0 && line.find(", 8, 0)") != std::string::npos &&
        fd_of("pwrite64(", line) == archive_fd)
      steps.push_back(line.find("!<busy>") != std::string::npos ? "strike" : "unstrike");
    if (line.rfind("ftruncate(", 0) == 0 && fd_of("ftruncate(", line) == archive_fd)
      steps.push_back("cut");
  }
  return steps;
}

// Returns an empty string when neither path can be executed, and the test then skips.
std::string strace_program() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

TEST(Sync, AnUpdateSyncsItsJournalThenTheArchiveInOrder) {
  std::string strace = strace_program();
  if (strace.empty()) GTEST_SKIP() << "needs strace";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    // The steps with AR_SYNC=1. The run without it expects the same list less the entries that
    // start with "sync".
    std::vector<std::string> steps;
  } cases[] = {
      {"d of a middle member: the shrink is synced before its cut",
       {"dS", "lib.a", "b.o"},
       {"sync journal", "name journal", "sync directory", "strike", "sync archive", "cut",
        "unstrike", "sync archive", "remove journal"}},
      {"m of a member to the end",
       {"mS", "lib.a", "a.o"},
       {"sync journal", "name journal", "sync directory", "strike", "unstrike",
        "sync archive", "remove journal"}},
      {"r of a middle member by one of the same size",
       {"rS", "lib.a", "b.o"},
       {"sync journal", "name journal", "sync directory", "strike", "unstrike",
        "sync archive", "remove journal"}},
      {"q of one file: an append's journal goes for good before exit",
       {"qS", "lib.a", "d.o"},
       {"name journal", "sync journal", "sync directory", "strike", "unstrike",
        "sync archive", "remove journal", "sync directory"}},
      {"q that creates the archive: its signature on the device before its name",
       {"qcS", "new/lib.a", "d.o"},
       {"sync archive", "name journal", "sync journal", "sync directory", "strike",
        "unstrike", "sync archive", "remove journal", "sync directory"}},
  };
  for (const Case& c : cases) {
    for (bool synced : {true, false}) {
      SCOPED_TRACE(c.label + std::string(synced ? ", AR_SYNC=1" : ", without AR_SYNC"));
      Sandbox box;
      box.write("lib.a", archive({short_member("a.o", std::string(3001, 'a')),
                                  short_member("b.o", std::string(5000, 'b')),
                                  short_member("c.o", std::string(2001, 'c'))}));
      // Same length as the member it replaces, so r leaves the archive's size alone and expects no
      // "cut". Deleting b.o drops its 5000 bytes and 60-byte header, 5060 in all, which is why
      // that case has one.
      box.write("b.o", std::string(5000, 'B'));
      box.write("d.o", "dd");
      box.mkdir("new");
      // durability_steps depends on these options: -y puts a path behind each descriptor, -f
      // follows threads and adds the ids it strips, and -o keeps the trace out of standard error.
      // A call it should recognize must also be in the -e list.
      std::vector<std::string> argv = {
          "strace",
          "-f",
          "-y",
          "-qq",
          "-o",
          box.path("trace"),
          "-e",
          "trace=fsync,fdatasync,linkat,openat,unlink,pwrite64,"
          "ftruncate",
          ar_program()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      // LeakSanitizer cannot work under ptrace.
      Env env = {{"AR_THREADS", "0"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
      env["AR_SYNC"] = synced ? std::optional<std::string>("1") : std::nullopt;
      Result r = box.run_program(strace, argv, env);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      std::vector<std::string> steps = durability_steps(box.read("trace"));
      if (!synced) {
        // This comparison covers only the order of the other steps, since syncs are taken out of
        // both lists. The search of the trace below is what proves that there were none.
        std::erase_if(steps,
                      [](const std::string& step) { return step.rfind("sync", 0) == 0; });
        std::vector<std::string> expected = c.steps;
        std::erase_if(expected,
                      [](const std::string& step) { return step.rfind("sync", 0) == 0; });
        EXPECT_EQ(steps, expected);
        // Searches the raw trace because durability_steps leaves out failed calls. "sync(" matches
        // both fsync and fdatasync.
        EXPECT_EQ(box.read("trace").find("sync("), std::string::npos);
      } else {
        EXPECT_EQ(steps, c.steps);
      }
    }
  }
}

}  // namespace
}  // namespace e2e
