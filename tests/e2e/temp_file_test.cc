// End-to-end tests of where the rewriting commands put their temporary
// files, and that none is ever left behind.
#include <dirent.h>
#include <unistd.h>
#include <climits>
#include <set>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Names in dir that come from the "ar.XXXXXX" template.
std::set<std::string> temp_names(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* handle = opendir(dir.c_str())) {
    while (dirent* entry = readdir(handle)) {
      std::string name = entry->d_name;
      if (name.rfind("ar.", 0) == 0) names.insert(name);
    }
    closedir(handle);
  }
  return names;
}

// Template names in dir that were not there before and stay. Shared
// directories also hold other processes' temporary files for an instant, so a
// new name only counts once it has outlived a short wait.
std::set<std::string> left_behind(const std::string& dir,
                                  const std::set<std::string>& before) {
  std::set<std::string> result;
  for (int attempt = 0; attempt < 40; attempt++) {
    result.clear();
    for (const std::string& name : temp_names(dir))
      if (!before.count(name)) result.insert(name);
    if (result.empty()) break;
    usleep(50 * 1000);
  }
  return result;
}

const std::string kArchive =
    archive({short_member("a.o", "alpha"), short_member("b.o", "beta")});

// d, r and m make one, two and three temporary files; r needs them even when
// it only adds members behind the others.
const std::vector<std::vector<std::string>> kRewrites = {{"-d", "lib.a", "a.o"},
                                                         {"-r", "lib.a", "a.o", "new.o"},
                                                         {"-r", "lib.a", "new.o"},
                                                         {"-m", "lib.a", "a.o"}};

void write_fixture(const Sandbox& box) {
  box.write("lib.a", kArchive);
  box.write("a.o", "fresh a");
  box.write("new.o", "new");
}

std::string label(const std::vector<std::string>& args) { return args[0]; }

TEST(TempFile, RewritesSucceedInTheChosenDirectoryAndLeaveNothing) {
  struct Case {
    const char* label;
    Env env;
    std::vector<std::string> extra_flag;  // appended to the command letter
    std::string dir;                      // where leftovers would lie
  };
  for (const auto& args : kRewrites) {
    Sandbox box;
    box.mkdir("tmp");
    const Case cases[] = {
        {.label = "TMPDIR relative",
         .env = {{"TMPDIR", "tmp"}},
         .extra_flag = {},
         .dir = box.path("tmp")},
        {.label = "TMPDIR absolute, trailing slash",
         .env = {{"TMPDIR", box.path("tmp") + "/"}},
         .extra_flag = {},
         .dir = box.path("tmp")},
        {.label = "l ignores a missing TMPDIR",
         .env = {{"TMPDIR", box.path("missing")}},
         .extra_flag = {"l"},
         .dir = box.dir()},
        {.label = "TMPDIR unset: the fallback directory",
         .env = {},
         .extra_flag = {},
         .dir = "/tmp"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(label(args) + ", " + c.label);
      write_fixture(box);
      std::vector<std::string> argv = args;
      if (!c.extra_flag.empty()) argv[0] += c.extra_flag[0];
      std::set<std::string> before = temp_names(c.dir);
      Result r = box.ar(argv, c.env);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_NE(box.read("lib.a"), kArchive);
      EXPECT_EQ(left_behind(c.dir, before), std::set<std::string>{});
      EXPECT_EQ(box.list("tmp"), std::vector<std::string>{});
    }
  }
}

TEST(TempFile, EmptyTmpdirMeansTheRootDirectory) {
  for (const auto& args : kRewrites) {
    SCOPED_TRACE(label(args));
    Sandbox box;
    write_fixture(box);
    std::set<std::string> before = temp_names("/");
    Result r = box.ar(args, {{"TMPDIR", ""}});
    if (access("/", W_OK) == 0) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "ar: temporary file: Permission denied\n");
    }
    EXPECT_EQ(left_behind("/", before), std::set<std::string>{});
  }
}

TEST(TempFile, UnusableDirectoryEndsTheRunAndLeavesTheArchiveAlone) {
  struct Case {
    const char* label;
    std::string tmpdir;  // relative values lie in the sandbox
    std::string message;
  };
  const Case cases[] = {
      {.label = "missing", .tmpdir = "missing", .message = "No such file or directory"},
      {.label = "a plain file", .tmpdir = "plain", .message = "Not a directory"},
      {.label = "first length that does not fit",
       .tmpdir = std::string(PATH_MAX - 10, 'x'),
       .message = "File name too long"},
      {.label = "far longer than a path",
       .tmpdir = "/" + std::string(3 * PATH_MAX, 'y'),
       .message = "File name too long"},
  };
  for (const auto& args : kRewrites) {
    for (const Case& c : cases) {
      SCOPED_TRACE(label(args) + ", " + c.label);
      Sandbox box;
      write_fixture(box);
      box.write("plain", "not a directory");
      Result r = box.ar(args, {{"TMPDIR", c.tmpdir}});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.term_signal, 0);
      EXPECT_EQ(r.err, "ar: temporary file: " + c.message + "\n");
      EXPECT_EQ(box.read("lib.a"), kArchive);
      EXPECT_EQ(temp_names(box.dir()), std::set<std::string>{});
      EXPECT_EQ(box.tool_log(), "");
    }
  }
}

TEST(TempFile, ReplaceCreatingTheArchiveKeepsItsSignatureOnFailure) {
  Sandbox box;
  box.write("new.o", "new");
  Result r = box.ar({"-r", "lib.a", "new.o"}, {{"TMPDIR", box.path("missing")}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "ar: creating archive lib.a\n"
            "ar: temporary file: No such file or directory\n");
  EXPECT_EQ(box.read("lib.a"), "!<arch>\n");
}

}  // namespace
}  // namespace e2e
