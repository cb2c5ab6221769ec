// End-to-end tests of the struck signature: while a journaled update runs,
// and after a kill until the next command puts the archive back, no other
// program takes the archive for a whole one. Each update is killed at every
// write-like call of one kind in turn (strace counts each kind apart); what
// it leaves is either the old or the new archive, whole, or an archive that
// nm, the linkers and bsdtar refuse; the next command of ours leaves the old
// or the new one.
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Readers outside this program, each as its command line on lib.a; those
// missing here are left out.
std::vector<std::vector<std::string>> independent_readers() {
  std::vector<std::vector<std::string>> readers;
  if (access("/usr/bin/nm", X_OK) == 0) readers.push_back({"/usr/bin/nm", "nm", "lib.a"});
  if (access("/usr/bin/bsdtar", X_OK) == 0)
    readers.push_back({"/usr/bin/bsdtar", "bsdtar", "-tf", "lib.a"});
  if (access("/usr/bin/ld.lld", X_OK) == 0)
    readers.push_back({"/usr/bin/ld.lld", "ld.lld", "-o", "out", "main.o", "lib.a"});
  if (access("/usr/bin/gcc", X_OK) == 0)
    readers.push_back({"/usr/bin/gcc", "gcc", "-o", "out", "main.o", "lib.a"});
  return readers;
}

// Objects that the linkers can read, compiled here.
bool compile(const Sandbox& box, const std::string& object, const std::string& text) {
  box.write("source.c", text);
  return box.run_program("/usr/bin/gcc", {"gcc", "-c", "-o", object, "source.c"})
             .exit_code == 0;
}

TEST(JournalStrike, NoReaderTakesAnUpdateKilledAtAnyWriteForAWholeArchive) {
  if (access("/usr/bin/gcc", X_OK) != 0) GTEST_SKIP() << "needs gcc";
  Sandbox probe;
  if (!ar_with_injection(probe, "inject=write:error=EIO:when=1000", {"t", "none.a"}))
    GTEST_SKIP() << "needs strace";
  struct Update {
    const char* label;
    std::vector<std::string> args;
  } updates[] = {
      {"d of a middle member", {"dS", "lib.a", "two.o"}},
      {"m of the first member to the end", {"mS", "lib.a", "one.o"}},
      {"r of a middle member", {"rS", "lib.a", "two.o"}},
      {"q of one file", {"qS", "lib.a", "four.o"}},
  };
  const char* kinds[] = {"write",     "pwrite64", "copy_file_range",
                         "ftruncate", "linkat",   "unlink"};
  std::vector<std::vector<std::string>> readers = independent_readers();
  for (const Update& update : updates) {
    Sandbox box;
    ASSERT_TRUE(
        compile(box, "main.o", "int one(void); int main(void) { return one(); }\n"));
    ASSERT_TRUE(compile(box, "one.o", "int one(void) { return 0; }\n"));
    ASSERT_TRUE(compile(box, "two.o", "int two(void) { return 2; }\n"));
    ASSERT_TRUE(compile(box, "three.o", "int three(void) { return 3; }\n"));
    ASSERT_TRUE(compile(box, "four.o", "int four(void) { return 4; }\n"));
    ASSERT_EQ(box.ar({"qcS", "lib.a", "one.o", "two.o", "three.o"}).exit_code, 0);
    ASSERT_TRUE(compile(box, "two.o", "int two(void) { return 22; }\n"));
    const std::string old_archive = box.read("lib.a");
    ASSERT_EQ(box.ar(update.args).exit_code, 0);
    const std::string new_archive = box.read("lib.a");
    int torn = 0;  // kills that left neither archive: the readers' cases
    for (const char* kind : kinds) {
      for (int call = 1;; call++) {
        SCOPED_TRACE(std::string(update.label) + ", killed at " + kind + " " +
                     std::to_string(call));
        box.write("lib.a", old_archive);
        std::optional<Result> r =
            ar_with_injection(box,
                              std::string("inject=") + kind +
                                  ":signal=SIGKILL:when=" + std::to_string(call),
                              update.args);
        ASSERT_TRUE(r);
        if (r->term_signal != SIGKILL) break;
        std::string left = box.read("lib.a");
        if (left != old_archive && left != new_archive) {
          torn++;
          EXPECT_EQ(left.substr(0, 8), "!<busy>\n");
          for (const auto& reader : readers) {
            Result read = box.run_program(reader[0], {reader.begin() + 1, reader.end()});
            EXPECT_NE(read.exit_code, 0) << reader[1] << " read a torn archive";
          }
        }
        Result next = box.ar({"t", "lib.a"});
        EXPECT_EQ(next.exit_code, 0) << next.err;
        std::string after = box.read("lib.a");
        EXPECT_TRUE(after == old_archive || after == new_archive);
        EXPECT_FALSE(box.exists("lib.a.ar-journal"));
      }
    }
    EXPECT_GT(torn, 0) << update.label;
  }
}

}  // namespace
}  // namespace e2e
