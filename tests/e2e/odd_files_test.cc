// Files that are not what they seem: operands and archive paths that name a
// FIFO, a pipe, a socket, a device or a directory; an archive path that is a
// dangling symbolic link; a member file that shrinks while it is copied; an
// archive whose last member is cut off; and readers that share the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

const std::string kNotice = "ar: creating archive lib.a\n";
const std::string kLocked = "ar: lib.a: Resource temporarily unavailable\n";

// Binds a Unix socket at path, which stays in the file system after the
// descriptor is closed. False when the path is too long for a socket.
bool make_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  bool bound =
      fd != -1 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd != -1) close(fd);
  return bound;
}

struct OddFile {
  std::string label;
  std::string path;  // as given on the command line
  std::string complaint;
  // Makes the file in the sandbox; false when this system cannot.
  std::function<bool(const Sandbox&)> make;
};

std::vector<OddFile> odd_files() {
  const std::string not_regular = ": not a regular file\n";
  return {
      {"FIFO", "fifo", "ar: fifo" + not_regular,
       [](const Sandbox& box) { return mkfifo(box.path("fifo").c_str(), 0644) == 0; }},
      {"directory", "dir", "ar: dir: Is a directory\n",
       [](const Sandbox& box) {
         box.mkdir("dir");
         return true;
       }},
      {"socket", "sock", "ar: sock" + not_regular,
       [](const Sandbox& box) { return make_socket(box.path("sock")); }},
      {"device", "/dev/null", "ar: /dev/null" + not_regular,
       [](const Sandbox&) { return true; }},
      // Standard input of the run is a pipe.
      {"pipe", "/dev/stdin", "ar: /dev/stdin" + not_regular,
       [](const Sandbox&) { return access("/dev/stdin", F_OK) == 0; }},
      {"symbolic link to a FIFO", "fifo_link", "ar: fifo_link" + not_regular,
       [](const Sandbox& box) {
         return mkfifo(box.path("fifo").c_str(), 0644) == 0 &&
                symlink("fifo", box.path("fifo_link").c_str()) == 0;
       }},
  };
}

// Makes the odd file; says so when this system cannot, and the case is left.
bool made(const OddFile& odd, const Sandbox& box) {
  if (odd.make(box)) return true;
  std::cout << "note: " << odd.label << " cannot be made here; case left out\n";
  return false;
}

std::string basename_of(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// q and r take the operand like a file that cannot be opened: a warning, the
// operand left out, the others archived, status 1. Nothing blocks on it: no
// process ever writes to the FIFO or the pipe, so a run that opened or read
// one the blocking way would never end (the harness ends a run that hangs,
// and the status then names the signal).
TEST(OddFiles, MemberOperandsThatAreNotRegularFilesAreLeftOut) {
  for (const OddFile& odd : odd_files()) {
    const std::string old_member = short_member(basename_of(odd.path), "old data");
    struct Run {
      const char* label;
      std::vector<std::string> args;
      bool existing_archive;  // holds a member named like the odd file
      std::string out;
      std::function<std::string(const Sandbox&)> result;
    };
    const Run runs[] = {
        {.label = "q appends",
         .args = {"-qcv", "lib.a", "a.o", odd.path, "b.o"},
         .existing_archive = false,
         .out = "q - a.o\nq - b.o\n",
         .result =
             [](const Sandbox& box) {
               return archive({fresh(box, "a.o"), fresh(box, "b.o")});
             }},
        {.label = "r adds",
         .args = {"-rcv", "lib.a", "a.o", odd.path, "b.o"},
         .existing_archive = false,
         .out = "a - a.o\na - " + odd.path + "\na - b.o\n",
         .result =
             [](const Sandbox& box) {
               return archive({fresh(box, "a.o"), fresh(box, "b.o")});
             }},
        {.label = "r replaces",
         .args = {"-rv", "lib.a", odd.path, "a.o"},
         .existing_archive = true,
         .out = "r - a.o\n",
         .result =
             [&](const Sandbox& box) {
               return archive({old_member, fresh(box, "a.o")});
             }},
    };
    for (const Run& run : runs) {
      SCOPED_TRACE(odd.label + ", " + run.label);
      Sandbox box;
      if (!made(odd, box)) continue;
      box.write("a.o", "aaa");
      box.write("b.o", "bb");
      if (run.existing_archive)
        box.write("lib.a", archive({old_member, short_member("a.o", "old a")}));
      Result r = box.ar(run.args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, run.out);
      EXPECT_EQ(r.err, odd.complaint);
      EXPECT_EQ(box.read("lib.a"), run.result(box));
    }
  }
}

// Whatever the command, an archive path of another kind of file ends the run
// at once, before a byte of it is read or written (and, as above, without
// blocking on a FIFO or a pipe no one writes to).
TEST(OddFiles, ArchivePathsThatAreNotRegularFilesFailAtOnce) {
  const std::vector<std::vector<std::string>> commands = {
      {"-t"},        {"-tv"},       {"-p"},        {"-x"},
      {"-d", "a.o"}, {"-m", "a.o"}, {"-q", "a.o"}, {"-r", "a.o"}};
  for (const OddFile& odd : odd_files()) {
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(odd.label + ", ar " + command[0]);
      Sandbox box;
      if (!made(odd, box)) continue;
      box.write("a.o", "aaa");
      std::vector<std::string> args = {command[0], odd.path};
      args.insert(args.end(), command.begin() + 1, command.end());
      Result r = box.ar(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, odd.complaint);
      EXPECT_EQ(box.tool_log(), "");
      if (odd.path[0] != '/') {
        struct stat status;
        ASSERT_EQ(stat(box.path(odd.path).c_str(), &status), 0);
        EXPECT_FALSE(S_ISREG(status.st_mode)) << "replaced by an archive";
      }
    }
  }
}

struct LinkCase {
  std::string label;
  std::string archive_path;
  std::vector<std::pair<std::string, std::string>> links;  // name, target
  std::string created;  // where the archive must appear
};

// q and r create a missing archive where a dangling link points, as they
// create one at a missing path: in one step, nothing left beside it.
TEST(OddFiles, DanglingSymbolicLinkArchiveIsCreatedWhereItPoints) {
  const std::vector<LinkCase> cases = {
      {.label = "link beside its target",
       .archive_path = "lib.a",
       .links = {{"lib.a", "real.a"}},
       .created = "real.a"},
      {.label = "relative target counts from the link's directory",
       .archive_path = "d/lib.a",
       .links = {{"d/lib.a", "real.a"}},
       .created = "d/real.a"},
      {.label = "chain of links",
       .archive_path = "lib.a",
       .links = {{"lib.a", "links/next"}, {"links/next", "../d/real.a"}},
       .created = "d/real.a"},
      {.label = "absolute target",
       .archive_path = "lib.a",
       .links = {{"lib.a", "@/d/real.a"}},
       .created = "d/real.a"},
  };
  for (const LinkCase& c : cases) {
    for (const char* command : {"-q", "-r"}) {
      SCOPED_TRACE(c.label + std::string(", ar ") + command);
      Sandbox box;
      box.mkdir("d");
      box.mkdir("links");
      box.write("a.o", "aaa");
      for (const auto& [name, target] : c.links) {
        std::string resolved = target[0] == '@' ? box.dir() + target.substr(1) : target;
        ASSERT_EQ(symlink(resolved.c_str(), box.path(name).c_str()), 0);
      }
      Result r = box.ar({command, c.archive_path, "a.o"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "ar: creating archive " + c.archive_path + "\n");
      EXPECT_EQ(box.read(c.created), archive({fresh(box, "a.o")}));
      struct stat status;
      ASSERT_EQ(lstat(box.path(c.archive_path).c_str(), &status), 0);
      EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link was replaced";
      EXPECT_EQ(box.tool_log(), index_run("-q", c.archive_path));
      for (const char* dir : {".", "d", "links"})
        for (const std::string& name : box.list(dir))
          EXPECT_NE(name.rfind("ar.", 0), 0u) << "left behind: " << dir << "/" << name;
      Result listed = box.ar({"-t", c.archive_path});
      EXPECT_EQ(listed.out, "a.o\n");
    }
  }
}

// In a sticky directory that others may write, a dangling link is followed
// only when it belongs to the running user or to the directory's owner, as
// the kernel's protected_symlinks rule has it: another user's planted link
// must not make this run create a file where that user points.
TEST(OddFiles, PlantedLinkInASharedStickyDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  const uid_t other = 65534;
  struct Case {
    const char* label;
    mode_t dir_mode;
    uid_t dir_owner;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {.label = "another user's link, sticky and world-writable",
       .dir_mode = 01777,
       .dir_owner = 0,
       .link_owner = other,
       .followed = false},
      {.label = "another user's link, directory of a third user",
       .dir_mode = 01777,
       .dir_owner = other + 1,
       .link_owner = other,
       .followed = false},
      {.label = "the running user's link",
       .dir_mode = 01777,
       .dir_owner = other,
       .link_owner = 0,
       .followed = true},
      {.label = "the directory owner's link",
       .dir_mode = 01777,
       .dir_owner = other,
       .link_owner = other,
       .followed = true},
      {.label = "not sticky",
       .dir_mode = 0777,
       .dir_owner = 0,
       .link_owner = other,
       .followed = true},
      {.label = "sticky, not world-writable",
       .dir_mode = 01775,
       .dir_owner = 0,
       .link_owner = other,
       .followed = true},
  };
  for (const Case& c : cases) {
    for (const char* command : {"-qc", "-rc"}) {
      SCOPED_TRACE(c.label + std::string(", ar ") + command);
      Sandbox box;
      box.mkdir("shared");
      box.write("a.o", "aaa");
      ASSERT_EQ(symlink("../victim.a", box.path("shared/lib.a").c_str()), 0);
      ASSERT_EQ(lchown(box.path("shared/lib.a").c_str(), c.link_owner, c.link_owner), 0);
      ASSERT_EQ(chown(box.path("shared").c_str(), c.dir_owner, c.dir_owner), 0);
      ASSERT_EQ(chmod(box.path("shared").c_str(), c.dir_mode), 0);
      Result r = box.ar({command, "shared/lib.a", "a.o"});
      if (c.followed) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(box.read("victim.a"), archive({fresh(box, "a.o")}));
      } else {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "ar: shared/lib.a: Permission denied\n");
        EXPECT_FALSE(box.exists("victim.a"));
        EXPECT_EQ(box.list("shared"), std::vector<std::string>{"lib.a"});
        EXPECT_EQ(box.tool_log(), "");
      }
    }
  }
}

TEST(OddFiles, DanglingLinkIntoAMissingDirectoryIsReportedAtOnce) {
  for (const char* command : {"-q", "-r"}) {
    SCOPED_TRACE(command);
    Sandbox box;
    box.write("a.o", "aaa");
    ASSERT_EQ(symlink("nodir/real.a", box.path("lib.a").c_str()), 0);
    Result r = box.ar({command, "lib.a", "a.o"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ar: lib.a: No such file or directory\n");
    EXPECT_EQ(box.list(), (std::vector<std::string>{"a.o", "lib.a"}));
  }
}

// The kernel copy of a member file (one too large to be read into memory)
// meets the end of the file early, as when the file is cut while it is
// copied. The report names the file; q keeps what it had appended before
// that member, r leaves the archive as it was.
TEST(OddFiles, MemberFileThatShrinksIsReportedByItsName) {
  struct Case {
    std::vector<std::string> args;
    int failing_copy;
    std::string err;
    std::vector<std::string> kept;  // files appended before the failure (q)
  };
  const Case cases[] = {
      {.args = {"-q", "lib.a", "a.o", "b.o"},
       .failing_copy = 2,
       .err = "ar: b.o: file shrank while being read\n",
       .kept = {"a.o"}},
      {.args = {"-q", "lib.a", "a.o", "b.o"},
       .failing_copy = 1,
       .err = "ar: a.o: file shrank while being read\n",
       .kept = {}},
      {.args = {"-r", "lib.a", "old.o"},
       .failing_copy = 1,
       .err = "ar: old.o: file shrank while being read\n",
       .kept = {}},
      {.args = {"-r", "lib.a", "a.o"},
       .failing_copy = 1,
       .err = "ar: a.o: file shrank while being read\n",
       .kept = {}},
      {.args = {"-rb", "old.o", "lib.a", "a.o"},
       .failing_copy = 1,
       .err = "ar: a.o: file shrank while being read\n",
       .kept = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " copy " +
                 std::to_string(c.failing_copy));
    Sandbox box;
    const std::string before = archive({short_member("old.o", "old")});
    box.write("lib.a", before);
    const std::string large(200 * 1024, 'x');
    box.write("old.o", "new old.o" + large);
    box.write("a.o", "aaaa" + large);
    box.write("b.o", "bbbbbb" + large);
    std::optional<Result> r = ar_with_injection(
        box, "inject=copy_file_range:retval=0:when=" + std::to_string(c.failing_copy),
        c.args);
    if (!r) GTEST_SKIP() << "strace cannot trace here";
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->err, c.err);
    std::string expected = before;
    for (const std::string& file : c.kept) expected += fresh(box, file);
    EXPECT_EQ(box.read("lib.a"), expected);
  }
}

// A member whose data runs past the end of the file is a damaged archive
// for every command; what stood before it is still listed or printed.
TEST(OddFiles, MemberCutOffByTheEndOfTheArchiveIsRefusedByEveryCommand) {
  const std::string damaged = archive({short_member("good.o", "good")}) +
                              header({.name = "cut.o",
                                      .date = std::to_string(kFixedDate),
                                      .uid = "0",
                                      .gid = "0",
                                      .mode = "100644",
                                      .size = "5000"}) +
                              "a little";
  struct Run {
    std::vector<std::string> args;
    std::string out;
  };
  const Run runs[] = {
      {.args = {"-t", "lib.a"}, .out = "good.o\n"},
      {.args = {"-tv", "lib.a"},
       .out = "xxxxxxxxx      0/0             4 Aug 22 17:39 2007 good.o\n"},
      {.args = {"-p", "lib.a"}, .out = "good"},
      {.args = {"-t", "lib.a", "cut.o"}, .out = ""},
      {.args = {"-p", "lib.a", "cut.o"}, .out = ""},
      {.args = {"-x", "lib.a", "cut.o"}, .out = ""},
      {.args = {"-d", "lib.a", "good.o"}, .out = ""},
      {.args = {"-d", "lib.a", "cut.o"}, .out = ""},
      {.args = {"-m", "lib.a", "good.o"}, .out = ""},
      {.args = {"-r", "lib.a", "new.o"}, .out = ""},
      {.args = {"-r", "lib.a", "cut.o"}, .out = ""},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(testing::PrintToString(run.args));
    Sandbox box;
    box.write("lib.a", damaged);
    box.write("new.o", "new");
    box.write("cut.o", "replacement");
    Result r = box.ar(run.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, run.out);
    EXPECT_EQ(r.err, "ar: lib.a: Invalid argument\n");
    EXPECT_EQ(box.read("lib.a"), damaged);
    EXPECT_EQ(box.read("cut.o"), "replacement");
    EXPECT_EQ(box.tool_log(), "");
  }
}

// t, p and x share the lock: they run beside another reader. An update
// still finds the archive held and gives up at once: the reader's lock is
// held until every run has ended, so a run that waited for it would never
// end.
TEST(OddFiles, ReadersShareTheLockAndUpdatesWaitForNone) {
  Sandbox box;
  const std::string original = archive({short_member("foo.o", "foo data")});
  box.write("lib.a", original);
  box.write("new.o", "new");
  int reader = open(box.path("lib.a").c_str(), O_RDONLY);
  ASSERT_NE(reader, -1);
  ASSERT_EQ(flock(reader, LOCK_SH | LOCK_NB), 0);

  struct Run {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Run runs[] = {
      {.args = {"t", "lib.a"}, .status = 0, .out = "foo.o\n"},
      {.args = {"p", "lib.a"}, .status = 0, .out = "foo data"},
      {.args = {"xv", "lib.a", "foo.o"}, .status = 0, .out = "x - foo.o\n"},
      {.args = {"q", "lib.a", "new.o"}, .status = 1, .out = ""},
      {.args = {"r", "lib.a", "new.o"}, .status = 1, .out = ""},
      {.args = {"d", "lib.a", "foo.o"}, .status = 1, .out = ""},
      {.args = {"m", "lib.a", "foo.o"}, .status = 1, .out = ""},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.args[0]);
    Result r = box.ar(run.args);
    EXPECT_EQ(r.exit_code, run.status);
    EXPECT_EQ(r.out, run.out);
    EXPECT_EQ(r.err, run.status == 0 ? "" : kLocked);
  }
  close(reader);
  EXPECT_EQ(box.read("lib.a"), original);
  EXPECT_EQ(box.tool_log(), "");
}

}  // namespace
}  // namespace e2e
