// The index tool end to end: its command line, the table it writes for the
// host's own objects (linked by ld.bfd and ld.lld without --whole-archive),
// foreign and damaged members, a second run, the archivers' updates of an
// indexed archive, and the tool killed at every write-like call.
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// A program found on PATH, or "" where it is missing.
std::string find_program(const std::string& name) {
  const char* search = getenv("PATH");
  for (std::string rest = search ? search : ""; !rest.empty();) {
    size_t colon = rest.find(':');
    std::string candidate = rest.substr(0, colon) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  return "";
}

Result ranlib(const Sandbox& box, const std::vector<std::string>& args,
              const Env& env = {}) {
  std::vector<std::string> argv = {"ranlib"};
  argv.insert(argv.end(), args.begin(), args.end());
  return box.run_program(index_tool(), argv, env);
}

// The archiver that starts the index tool of the build tree.
Result indexing_ar(const Sandbox& box, const std::vector<std::string>& args,
                   const Env& env = {}) {
  std::vector<std::string> argv = {"ar"};
  argv.insert(argv.end(), args.begin(), args.end());
  return box.run_program(ar_with_index_tool(), argv, env);
}

Result host_tool(const Sandbox& box, const std::string& name,
                 const std::vector<std::string>& args) {
  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  return box.run_program(find_program(name), argv);
}

const std::string kShort = "a.o";
const std::string kSixteen = "sixteen_chars_.o";  // fills the name field exactly
const std::string kLong = "a_rather_long_object_name.o";

// Sources of three members that define what main calls, and main. Each
// member's function returns its own mark, so a wrong member shows.
const std::map<std::string, std::string> kSources = {
    {kShort,
     "int common_counter; int short_one(void) { return 1; }\n"
     "__attribute__((weak)) int weak_one(void) { return 10; }\n"},
    {kSixteen, "int sixteen_one(void) { return 100; }\n"},
    {kLong,
     "static int hidden(void) { return 1000; } int long_one(void) { return hidden(); "
     "}\n"},
};
const char kMain[] =
    "#include <stdio.h>\n"
    "int short_one(void); int weak_one(void); int sixteen_one(void); int "
    "long_one(void);\n"
    "extern int common_counter;\n"
    "int main(void) { printf(\"%d\\n\", short_one() + weak_one() + sixteen_one() +\n"
    "  long_one() + common_counter); return 0; }\n";

// Compiles the members, and main unless members_only, with the host's
// compiler (flags such as -m32 added); false where the compiler cannot.
bool compile_objects(const Sandbox& box, const std::string& flags,
                     bool members_only = false) {
  std::vector<std::pair<std::string, std::string>> units(kSources.begin(),
                                                         kSources.end());
  if (!members_only) units.emplace_back("main.o", kMain);
  for (const auto& [object, source] : units) {
    std::string c_file = object.substr(0, object.size() - 2) + ".c";
    box.write(c_file, source);
    std::vector<std::string> args = {"-c", "-O1", "-fno-lto", c_file, "-o", object};
    if (!flags.empty()) args.insert(args.begin(), flags);
    if (host_tool(box, "gcc", args).exit_code != 0) return false;
  }
  return true;
}

// Links main against the library with gcc's default linker or ld.lld, and
// runs it: its output, or the linker's complaint.
std::string link_and_run(const Sandbox& box, const std::string& library,
                         const std::string& flags, bool lld) {
  std::vector<std::string> args = {"main.o", library, "-o", "prog"};
  if (lld) args.insert(args.begin(), "-fuse-ld=lld");
  if (!flags.empty()) args.insert(args.begin(), flags);
  Result link = host_tool(box, "gcc", args);
  if (link.exit_code != 0) return "link failed: " + link.err;
  return box.run_program(box.path("prog"), {"prog"}).out;
}

// The archive's table of contents as nm reads it: symbol and member name.
std::vector<std::string> armap(const Sandbox& box, const std::string& library) {
  std::istringstream lines(host_tool(box, "nm", {"--print-armap", library}).out);
  std::vector<std::string> entries;
  for (std::string line; std::getline(lines, line) && line != "Archive index:";) {
  }
  for (std::string line; std::getline(lines, line) && !line.empty();)
    entries.push_back(line);
  return entries;
}

// The own form and the System V variant, each with the three names.
std::string variant_archive(const Sandbox& box) {
  const std::string names = kLong + "/\n";
  return archive({short_member("//", names), short_member(kShort + "/", box.read(kShort)),
                  short_member("/0", box.read(kLong)),
                  short_member("sixteen_chars_./", box.read(kSixteen))});
}

bool have_host_toolchain() {
  return !find_program("gcc").empty() && !find_program("nm").empty();
}

TEST(IndexTool, TablesOfHostObjectsLinkWithBothLinkersInBothForms) {
  if (!have_host_toolchain()) GTEST_SKIP() << "gcc or nm missing";
  bool lld = !find_program("ld.lld").empty();
  // Dates from the epoch, so that the tool and the index step give the same
  // bytes whenever they run.
  const Env epoch = {{"SOURCE_DATE_EPOCH", "0"}};
  for (const std::string& flags : {std::string(), std::string("-m32")}) {
    Sandbox box;
    // Without a 32-bit C library, the 32-bit members are still indexed.
    bool links = compile_objects(box, flags);
    if (!links && !flags.empty() && compile_objects(box, flags, true)) {
      std::cout << "[ SKIPPED  ] no 32-bit C library: -m32 objects indexed, not linked\n";
    } else if (!links) {
      ASSERT_FALSE(flags.empty()) << "gcc cannot compile for the host";
      std::cout << "[ SKIPPED  ] no 32-bit host compiler (gcc -m32)\n";
      continue;
    }
    SCOPED_TRACE(flags);
    // By the tool, after an archiver that ran none; and by the index step.
    Result r = indexing_ar(box, {"rcS", "own.a", kShort, kSixteen, kLong}, epoch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    box.write("plain.a", box.read("own.a"));
    r = ranlib(box, {"own.a"}, epoch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = indexing_ar(box, {"rcs", "step.a", kShort, kSixteen, kLong}, epoch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(box.read("own.a"), box.read("step.a"));
    // The variant, by the tool and by the index step of an update.
    box.write("variant.a", variant_archive(box));
    box.write("variant_step.a", variant_archive(box));
    r = ranlib(box, {"variant.a"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = indexing_ar(box, {"rs", "variant_step.a", kSixteen});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* library : {"own.a", "variant.a", "variant_step.a"}) {
      SCOPED_TRACE(library);
      if (!links) {  // 32-bit code adds the compiler's own helpers
        std::vector<std::string> entries = armap(box, library);
        EXPECT_NE(std::find(entries.begin(), entries.end(), "long_one in " + kLong),
                  entries.end());
        EXPECT_GE(entries.size(), 5u);
        continue;
      }
      EXPECT_EQ(link_and_run(box, library, flags, false), "1111\n");
      if (lld) {
        EXPECT_EQ(link_and_run(box, library, flags, true), "1111\n");
      }
      std::vector<std::string> entries = armap(box, library);
      std::set<std::string> symbols;
      for (const std::string& entry : entries)
        symbols.insert(entry.substr(0, entry.find(' ')));
      EXPECT_EQ(symbols, (std::set<std::string>{"common_counter", "short_one", "weak_one",
                                                "sixteen_one", "long_one"}));
      EXPECT_NE(std::find(entries.begin(), entries.end(), "long_one in " + kLong),
                entries.end());
    }
    // Other readers see the members as they saw them without the table.
    for (const char* reader : {"nm", "llvm-nm"}) {
      if (find_program(reader).empty()) continue;
      SCOPED_TRACE(reader);
      Result with_table = host_tool(box, reader, {"-A", "own.a"});
      Result without = host_tool(box, reader, {"-A", "plain.a"});
      EXPECT_EQ(with_table.exit_code, 0) << with_table.err;
      std::string expected = without.out;
      for (size_t at; (at = expected.find("plain.a:")) != std::string::npos;)
        expected.replace(at, 8, "own.a:");
      EXPECT_EQ(with_table.out, expected);
    }
    // libarchive lists the table as an entry of its own, and the members
    // under their names with their bytes.
    if (!find_program("bsdtar").empty()) {
      Result listed = host_tool(box, "bsdtar", {"-tf", "own.a"});
      EXPECT_EQ(listed.out, "/\n" + host_tool(box, "bsdtar", {"-tf", "plain.a"}).out);
      EXPECT_EQ(host_tool(box, "bsdtar", {"-xOf", "own.a", kLong}).out, box.read(kLong));
    }
    // The archivers read the indexed archive as before: the table is no member.
    r = box.run_program(ar_program(), {"ar", "t", "own.a"});
    EXPECT_EQ(r.out, kShort + "\n" + kSixteen + "\n" + kLong + "\n");
    r = box.run_program(ar_program(), {"ar", "p", "variant.a", kLong});
    EXPECT_EQ(r.out, box.read(kLong));
  }
}

// A second run changes no byte; D gives the same bytes whatever the date.
TEST(IndexTool, ASecondRunAndDeterministicRunsKeepTheBytes) {
  if (!have_host_toolchain()) GTEST_SKIP() << "gcc or nm missing";
  Sandbox box;
  ASSERT_TRUE(compile_objects(box, ""));
  ASSERT_EQ(indexing_ar(box, {"rcS", "lib.a", kShort, kSixteen, kLong}).exit_code, 0);
  ASSERT_EQ(ranlib(box, {"-D", "lib.a"}).exit_code, 0);
  const std::string first = box.read("lib.a");
  EXPECT_EQ(first.substr(8, 48), "/               0           0     0     0       ");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"lib.a"},
                                             {"-q", "lib.a"},
                                             {"-f", "lib.a"},
                                             {"-D", "lib.a"},
                                             {"-U", "lib.a"}}) {
    Result r = ranlib(box, args, {{"SOURCE_DATE_EPOCH", "12345"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(box.read("lib.a"), first);
  }
  // From scratch again, with the epoch: the same bytes twice.
  for (int run = 0; run < 2; run++) {
    ASSERT_EQ(
        indexing_ar(box, {"rcS", "epoch" + std::to_string(run) + ".a", kShort, kLong},
                    {{"SOURCE_DATE_EPOCH", "12345"}})
            .exit_code,
        0);
    ASSERT_EQ(ranlib(box, {"epoch" + std::to_string(run) + ".a"},
                     {{"SOURCE_DATE_EPOCH", "12345"}})
                  .exit_code,
              0);
  }
  EXPECT_EQ(box.read("epoch0.a"), box.read("epoch1.a"));
  EXPECT_EQ(box.read("epoch0.a").substr(8 + 16, 12), "12345       ");
}

// After every kind of update that leaves the table to a later index run,
// each entry still names a member that defines it: a link either finds the
// right member or misses the symbol, never takes another member.
TEST(IndexTool, UpdatesWithoutTheIndexStepLeaveNoEntryPointingElsewhere) {
  if (!have_host_toolchain()) GTEST_SKIP() << "gcc or nm missing";
  Sandbox box;
  ASSERT_TRUE(compile_objects(box, ""));
  box.write("extra.c", "int extra_one(void) { return 5; }\n");
  ASSERT_EQ(host_tool(box, "gcc", {"-c", "extra.c", "-o", "extra.o"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string output;  // of the program linked right after
  } cases[] = {
      {{"rS", "lib.a", kShort}, {}, "link failed"},
      {{"dS", "lib.a", "extra.o"}, {}, "1111\n"},
      {{"mS", "lib.a", kShort}, {}, "1111\n"},
      {{"mbS", kSixteen, "lib.a", kLong}, {}, "1111\n"},
      {{"q", "lib.a", "extra.o"}, {{"COMMAND_MODE", "legacy"}}, "1111\n"},
      {{"r", "lib.a", "extra.o"}, {{"COMMAND_MODE", "legacy"}}, "1111\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    box.write("lib.a", "");
    ASSERT_EQ(box.run_program("/bin/rm", {"rm", box.path("lib.a")}).exit_code, 0);
    ASSERT_EQ(
        indexing_ar(box, {"rcs", "lib.a", "extra.o", kShort, kSixteen, kLong}).exit_code,
        0);
    Result r = indexing_ar(box, c.args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string output = link_and_run(box, "lib.a", "", false);
    EXPECT_EQ(output.substr(0, c.output.size()), c.output);
    // Every entry names a member that defines the symbol.
    for (const std::string& entry : armap(box, "lib.a")) {
      std::string symbol = entry.substr(0, entry.find(' '));
      std::string member = entry.substr(entry.rfind(' ') + 1);
      if (member == "sixteen_chars_.") member = kSixteen;  // nm cuts the 16th byte
      box.write("member.o",
                box.run_program(ar_program(), {"ar", "p", "lib.a", member}).out);
      Result defined = host_tool(box, "nm", {"-g", "--defined-only", "member.o"});
      EXPECT_NE(defined.out.find(" " + symbol + "\n"), std::string::npos) << entry;
    }
    // The index tool then completes the table.
    ASSERT_EQ(ranlib(box, {"lib.a"}).exit_code, 0);
    EXPECT_EQ(link_and_run(box, "lib.a", "", false), "1111\n");
  }
}

TEST(IndexTool, ForeignMembersGiveNoSymbolsAndDamagedObjectsStopTheRun) {
  Sandbox box;
  const std::string text = short_member("notes.txt", "plain text\n");
  const std::string not_relocatable =
      short_member("shared.so", std::string("\x7f"
                                            "ELF\2\1\1\0\0\0\0\0\0\0\0\0\3\0",
                                            18));
  const std::string damaged = long_member(
      "damaged_object_name.o", std::string("\x7f"
                                           "ELF\2\1\1\0\0\0\0\0\0\0\0\0\1\0>\0",
                                           20));
  const std::string plain = archive({text, not_relocatable});
  box.write("plain.a", plain);
  Result r = ranlib(box, {"plain.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.read("plain.a"), plain);  // no symbol: no table
  const std::string with_damage = archive({text, damaged});
  box.write("lib.a", with_damage);
  r = ranlib(box, {"lib.a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ranlib: lib.a: damaged_object_name.o: ELF header cut short\n");
  EXPECT_EQ(box.read("lib.a"), with_damage);
  EXPECT_EQ(box.list(), (std::vector<std::string>{"lib.a", "plain.a"}));
}

TEST(IndexTool, CommandLineAndArchiveErrors) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "abcd")}));
  const std::string usage = "usage: ranlib [-DfqU] archive ...\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, usage},
      {{"-q"}, 1, usage},
      {{"-x", "lib.a"}, 1, "ranlib: invalid option -- 'x'\n" + usage},
      {{"--target", "lib.a"}, 1, "ranlib: unrecognized option '--target'\n" + usage},
      {{"--plugin"}, 1, "ranlib: option '--plugin' requires an argument\n" + usage},
      {{"-qf", "lib.a", "lib.a"}, 0, ""},
      {{"--plugin", "lto.so", "lib.a"}, 0, ""},
      {{"--", "lib.a"}, 0, ""},
      {{"nosuch.a"}, 1, "ranlib: nosuch.a: No such file or directory\n"},
      {{"lib.a", "-q"}, 1, "ranlib: -q: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = ranlib(box, c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  const std::string good =
      archive({short_member("foo.o", "abcd"), short_member("bar.o", "ef")});
  for (const std::string& bytes :
       {good.substr(0, good.size() - 1), "!<arch>X" + good.substr(8), std::string()}) {
    box.write("bad.a", bytes);
    Result r = ranlib(box, {"-q", "bad.a"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ranlib: bad.a: Invalid argument\n");
    EXPECT_EQ(box.read("bad.a"), bytes);
  }
  Result help = ranlib(box, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(
      help.out.rfind("usage: powerpc-vorna-morvex8-ranlib [-DfqU] archive ...\n", 0), 0u);
  Result version = ranlib(box, {"--version"});
  EXPECT_EQ(version.out,
            "powerpc-vorna-morvex8-ranlib " + std::string(AR_VERSION) + "\n");
}

// Killed, or failing with EIO, at each write-like call, from scratch (the
// members move) and in the old table's room: the next command finds the old
// or the new archive, and a failed run leaves the old one with status 1.
TEST(IndexTool, KilledOrFailingAtAnyWriteTheArchiveIsOldOrNew) {
  if (!have_host_toolchain()) GTEST_SKIP() << "gcc or nm missing";
  Sandbox box;
  ASSERT_TRUE(compile_objects(box, ""));
  ASSERT_EQ(indexing_ar(box, {"rcS", "scratch.a", kShort, kSixteen, kLong}).exit_code, 0);
  ASSERT_EQ(indexing_ar(box, {"rcs", "room.a", kShort, kSixteen, kLong}).exit_code, 0);
  box.write(kSixteen, "not an object any more");
  ASSERT_EQ(indexing_ar(box, {"rS", "room.a", kSixteen}).exit_code, 0);
  const char* calls[] = {"write",     "pwrite64", "copy_file_range", "ftruncate",
                         "fallocate", "linkat",   "unlink",          "unlinkat",
                         "renameat2", "fsync"};
  const Env epoch = {{"SOURCE_DATE_EPOCH", "0"}};
  int faults = 0;
  for (const char* library : {"scratch.a", "room.a"}) {
    const std::string old_bytes = box.read(library);
    ASSERT_EQ(ranlib(box, {library}, epoch).exit_code, 0);
    const std::string new_bytes = box.read(library);
    ASSERT_NE(old_bytes, new_bytes);
    // A kill at a call that the run does not make lets it finish: that
    // bounds the calls, and the same ones then fail in turn.
    for (const char* call : calls) {
      int made = 1000;
      for (const char* fault : {"signal=KILL", "error=EIO"})
        for (int n = 1; n < made; n++) {
          SCOPED_TRACE(std::string(library) + " " + call + " " + fault + " " +
                       std::to_string(n));
          box.write(library, old_bytes);
          std::string inject =
              std::string("inject=") + call + ":" + fault + ":when=" + std::to_string(n);
          auto r = program_with_injections(box, index_tool(), "ranlib", {inject},
                                           {library}, epoch);
          if (!r) GTEST_SKIP() << "strace cannot trace here";
          if (r->exit_code == 0 && r->term_signal == 0 && fault[0] == 's') {
            made = n;
            break;
          }
          Result listing = box.run_program(ar_program(), {"ar", "t", library});
          EXPECT_EQ(listing.exit_code, 0) << listing.err;
          std::string after = box.read(library);
          faults++;
          EXPECT_TRUE(after == old_bytes || after == new_bytes);
          if (r->term_signal == 0 && r->exit_code != 0) {
            EXPECT_EQ(after, old_bytes);
          }
          EXPECT_EQ(box.list(),
                    (std::vector<std::string>{"a.c", "a.o", "a_rather_long_object_name.c",
                                              "a_rather_long_object_name.o", "main.c",
                                              "main.o", "room.a", "scratch.a",
                                              "sixteen_chars_.c", "sixteen_chars_.o"}));
          ASSERT_LT(n, 100);
        }
    }
  }
  EXPECT_GT(faults, 8);
}

}  // namespace
}  // namespace e2e
