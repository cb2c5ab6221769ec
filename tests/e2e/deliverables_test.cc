// The two programs as built for the toolchain.
#include <unistd.h>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

struct Deliverable {
  const char* triple;
  std::string (*program)();
};

const Deliverable kDeliverables[] = {
    {.triple = "powerpc-vorna-morvex8", .program = deliverable_ppc},
    {.triple = "i686-vorna-morvex8", .program = deliverable_i686},
};

std::string configured_tool(const Deliverable& d) {
  return configured_tool_dir() + "/" + d.triple + "-ranlib";
}

void write_library(const Sandbox& box) {
  box.write("lib.a", archive({short_member("foo.o", "old")}));
  box.write("foo.o", "new");
}

// Holds in every configuration: the echo names the deliverable's own tool
// in the configured directory, before that tool is even looked for.
TEST(Deliverables, EachEchoesItsOwnConfiguredTool) {
  for (const Deliverable& d : kDeliverables) {
    SCOPED_TRACE(d.triple);
    Sandbox box;
    write_library(box);
    Result r = box.run_program(d.program(), {"ar", "-rV", "lib.a", "foo.o"});
    const std::string echo = "+ " + configured_tool(d) + " -q lib.a \n";
    EXPECT_EQ(r.err.substr(0, echo.size()), echo);
    EXPECT_EQ(r.out, "");
    // The command itself is done, whatever the tool then makes of it.
    EXPECT_EQ(box.run_program(d.program(), {"ar", "-p", "lib.a"}).out, "new");
  }
}

// Without INDEX_TOOL_DIR the programs start the tool that a toolchain
// installs beside them, in the install prefix's bin directory.
TEST(Deliverables, DefaultToolDirectoryIsTheInstallBinDirectory) {
  if (AR_TOOL_DIR_CHOSEN) GTEST_SKIP() << "built with -DINDEX_TOOL_DIR";
  EXPECT_EQ(configured_tool_dir(), AR_INSTALL_BIN_DIR);
  EXPECT_EQ(configured_tool_dir().front(), '/');
}

TEST(Deliverables, MissingToolIsReportedByTheChildThenAsAFailure) {
  for (const Deliverable& d : kDeliverables) {
    SCOPED_TRACE(d.triple);
    if (access(configured_tool(d).c_str(), F_OK) == 0)
      GTEST_SKIP() << configured_tool(d) << " exists on this machine";
    for (const std::string argv0 : {"ar", "./bin/cross-ar"}) {
      Sandbox box;
      write_library(box);
      Result r = box.run_program(d.program(), {argv0, "-rv", "lib.a", "foo.o"});
      EXPECT_EQ(r.exit_code, 1);
      // Printed once: the child that failed to start must not write the
      // parent's buffered output a second time.
      EXPECT_EQ(r.out, "r - foo.o\n");
      EXPECT_EQ(r.err, argv0 + ": can't find or exec: " + configured_tool(d) +
                           " (No such file or directory)\n" + argv0 +
                           ": internal ranlib command failed\n");
    }
  }
}

TEST(Deliverables, ListingIsWrittenOnceWhenTheToolCannotStart) {
  if (access(configured_tool(kDeliverables[0]).c_str(), F_OK) == 0)
    GTEST_SKIP() << configured_tool(kDeliverables[0]) << " exists on this machine";
  Sandbox box;
  box.write("lib.a", archive({short_member("a.o", "1"), short_member("b.o", "2")}));
  Result r = box.run_program(deliverable_ppc(), {"ar", "-ts", "lib.a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "a.o\nb.o\n");
}

// Help and version go to standard output with status 0, whatever follows
// them and whether or not the index tool exists.
TEST(Deliverables, HelpAndVersionNameTheProgramAndItsTool) {
  for (const Deliverable& d : kDeliverables) {
    SCOPED_TRACE(d.triple);
    const std::string program = std::string(d.triple) + "-ar";
    Sandbox box;
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ar", "--version"},
          {"./x/cross-ar", "--version", "-t"}}) {
      Result version = box.run_program(d.program(), argv);
      EXPECT_EQ(version.exit_code, 0);
      EXPECT_EQ(version.out, program + " " + AR_VERSION +
                                 "\nindex tool: " + configured_tool(d) + "\n");
      EXPECT_EQ(version.err, "");
    }
    Result help = box.run_program(d.program(), {"ar", "--help", "lib.a"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: " + program + " -d [-", 0), 0u) << help.out;
    for (const std::string& part : std::vector<std::string>{
             "\n       " + program + " -q [-", "\n  D  (q, r) deterministic",
             "\n  U  (q, r) ", "\n  V  echo", "\n  SOURCE_DATE_EPOCH  ", "\n  TMPDIR ",
             "\n  COMMAND_MODE ", "\nIndex tool: " + configured_tool(d) + "\n"})
      EXPECT_NE(help.out.find(part), std::string::npos) << part;
    EXPECT_EQ(box.list(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace e2e
