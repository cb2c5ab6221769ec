// Unit tests of the index step: a tool, or a tool directory, that others
// may write is not run.
#include "driver/index_step.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/command_list.h"
#include "support/test_directory.h"
#include "support/test_output_capture.h"

namespace {

// A directory holding an index tool that succeeds, with the two modes.
struct ToolDirectory {
  std::string dir;
  std::string tool;
  ToolDirectory(mode_t dir_mode, mode_t tool_mode, bool with_tool = true) {
    dir = make_test_directory("index-step-test");
    tool = dir + "/cross-ranlib";
    if (with_tool) {
      FILE* file = fopen(tool.c_str(), "w");
      fputs("#!/bin/sh\nexit 0\n", file);
      fclose(file);
      chmod(tool.c_str(), tool_mode);
    }
    chmod(dir.c_str(), dir_mode);
  }
  ~ToolDirectory() {
    unlink(tool.c_str());
    rmdir(dir.c_str());
  }
};

// Others who may write the tool or its directory could make the run start
// a program of theirs: it is refused, a sticky directory included.
TEST(IndexStepTest, AToolThatOthersMayWriteIsNotRun) {
  struct Case {
    mode_t dir_mode;
    mode_t tool_mode;
    bool with_tool;
    bool refused;
  };
  const Case cases[] = {
      {0755, 0755, true, false}, {0775, 0775, true, false}, {0755, 0757, true, true},
      {0757, 0755, true, true},  {01777, 0755, true, true}, {01777, 0755, false, true},
      {0755, 04757, true, true},
  };
  option_flags = OPT_INDEX;
  archive_path = "lib.a";
  ParsedCommandLine line;  // s alone
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.dir_mode << " " << c.tool_mode);
    ToolDirectory tools(c.dir_mode, c.tool_mode, c.with_tool);
    OutputCapture err(2, stderr);
    int status = run_index_step(line, tools.dir.c_str(), "cross-ranlib", 0);
    std::string text = err.finish();
    // The tool's path, which a run keeps to its end, and the next call would
    // drop.
    free(command_list.args[0]);
    if (c.refused) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(text,
                "ar: " + tools.tool + ": index tool is writable by others; not run\n");
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(text, "");
    }
  }
  option_flags = 0;
  archive_path = nullptr;
}

}  // namespace
