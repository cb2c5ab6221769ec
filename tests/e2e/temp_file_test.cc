// End-to-end tests of where the rewriting commands put their temporary
// files, and that none is ever left behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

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

// What a run did with names in one directory, read from the fault
// library's recording (AR_FAULT_TRACE): how many files it made there (a
// nameless one or one with a name), and the names it gave there that still
// name the same file after it ended. Only the run's own calls are in the
// recording, so other processes' files in a shared directory do not count.
struct NamesInDir {
  int made = 0;
  std::set<std::string> left_behind;
};

std::string from_hex(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The directory a path names, or the one that holds the file it names.
std::string directory_of(const std::string& path, bool is_directory) {
  std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  if (!is_directory) normal = normal.parent_path();
  return std::filesystem::weakly_canonical(normal).string();
}

NamesInDir names_in(const std::string& trace, const std::string& dir) {
  const std::string wanted = directory_of(dir, true);
  NamesInDir result;
  std::map<std::string, std::string> named;  // path -> the file's ID
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string call, id;
    words >> call >> id;
    std::string mode, path, other;
    if (call == "tmpfile" && words >> mode >> path) {
      if (directory_of(from_hex(path), true) == wanted) result.made++;
    } else if ((call == "create" && words >> mode >> path) ||
               (call == "link" && words >> path)) {
      path = from_hex(path);
      if (directory_of(path, false) != wanted) continue;
      if (call == "create") result.made++;
      named[path] = id;
    } else if (call == "unlink" && words >> path) {
      named.erase(from_hex(path));
    } else if (call == "rename" && words >> path >> other) {
      named.erase(from_hex(path));
      if (directory_of(from_hex(other), false) == wanted) named[from_hex(other)] = id;
    }
  }
  for (const auto& [path, id] : named) {
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 &&
        id == std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino))
      result.left_behind.insert(path);
  }
  return result;
}

// The ways a temporary file is made: nameless, and with a name that lives
// only until its unlink where the file system has no nameless files.
struct Way {
  const char* label;
  Env env;
};
const Way kWays[] = {{.label = "nameless", .env = {}},
                     {.label = "named", .env = {{"AR_FAULT_NO_TMPFILE", "1"}}}};

// The run of args in box with the fault library recording its names, env
// added; nullopt when the library cannot be preloaded here.
std::optional<Result> recorded_run(const Sandbox& box,
                                   const std::vector<std::string>& args, Env env) {
  if (box.run_program(ar_program(), {"ar", "--version"},
                      {{"LD_PRELOAD", AR_FAULT_PRELOAD}})
          .exit_code != 0)
    return std::nullopt;
  std::remove(box.path("trace").c_str());
  env["LD_PRELOAD"] = AR_FAULT_PRELOAD;
  env["AR_FAULT_TRACE"] = box.path("trace");
  return box.ar(args, env);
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
      for (const Way& way : kWays) {
        SCOPED_TRACE(label(args) + ", " + c.label + ", " + way.label);
        write_fixture(box);
        std::vector<std::string> argv = args;
        if (!c.extra_flag.empty()) argv[0] += c.extra_flag[0];
        Env env = c.env;
        env.insert(way.env.begin(), way.env.end());
        std::optional<Result> r = recorded_run(box, argv, env);
        if (!r) GTEST_SKIP() << "the fault library cannot be preloaded here";
        EXPECT_EQ(r->exit_code, 0);
        EXPECT_EQ(r->err, "");
        EXPECT_NE(box.read("lib.a"), kArchive);
        NamesInDir names = names_in(box.read("trace"), c.dir);
        EXPECT_GT(names.made, 0) << "no temporary file in " << c.dir;
        EXPECT_EQ(names.left_behind, std::set<std::string>{});
        EXPECT_EQ(box.list("tmp"), std::vector<std::string>{});
      }
    }
  }
}

TEST(TempFile, EmptyTmpdirMeansTheRootDirectory) {
  for (const auto& args : kRewrites) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(label(args) + ", " + way.label);
      Sandbox box;
      write_fixture(box);
      Env env = way.env;
      env["TMPDIR"] = "";
      std::optional<Result> r = recorded_run(box, args, env);
      if (!r) GTEST_SKIP() << "the fault library cannot be preloaded here";
      NamesInDir names = names_in(box.read("trace"), "/");
      if (access("/", W_OK) == 0) {
        EXPECT_EQ(r->exit_code, 0);
        EXPECT_EQ(r->err, "");
        EXPECT_GT(names.made, 0) << "no temporary file in /";
      } else {
        EXPECT_EQ(r->exit_code, 1);
        EXPECT_EQ(r->err, "ar: temporary file: Permission denied\n");
      }
      EXPECT_EQ(names.left_behind, std::set<std::string>{});
    }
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
