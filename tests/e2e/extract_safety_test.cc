// Extraction where the directory or the archive works against it: links,
// special files, the archive's own name, another user's files in a shared
// sticky directory, set-id modes, failing writes and archives cut short.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

MemberOptions with_mode(unsigned mode) { return {.mode = mode}; }

struct stat lstat_of(const Sandbox& box, const std::string& name) {
  struct stat status {};
  EXPECT_EQ(lstat(box.path(name).c_str(), &status), 0) << name;
  return status;
}

// The program's own name in its diagnostics when it is not started as "ar".
std::string program_prefix() {
  std::string program = ar_program();
  return program.substr(program.rfind('/') + 1) + ": ";
}

// Runs x under a file-size limit of blocks 512-byte blocks, SIGXFSZ ignored.
Result extract_limited(const Sandbox& box, int blocks,
                       const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "sh", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec \"$@\"",
      "sh", ar_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  return box.run_program("/bin/sh", argv);
}

// Every existing target that is not a plain file of its own is left alone
// and reported; the others are extracted. Under o neither mode nor times
// reach what a link points to, and a FIFO without a reader blocks nothing.
TEST(ExtractSafety, LeavesLinksSpecialFilesAndTheArchiveAlone) {
  const std::string lib = archive({
      short_member("link.o", "evil", with_mode(0104777)),
      short_member("dangling.o", "evil"),
      short_member("fifo.o", "evil"),
      short_member("dir.o", "evil"),
      short_member("hard.o", "evil"),
      short_member("lib.a", "evil"),
      short_member("plain.o", "fine"),
  });
  const std::string refused =
      "ar: link.o: is a symbolic link, not extracted\n"
      "ar: dangling.o: is a symbolic link, not extracted\n"
      "ar: fifo.o: is not a regular file, not extracted\n"
      "ar: dir.o: Is a directory\n"
      "ar: hard.o: is the archive, not extracted\n";
  struct Run {
    std::vector<std::string> operands;
    std::string archive_as;  // how the member named lib.a is reported
  };
  const std::vector<Run> runs = {
      {.operands = {}, .archive_as = "lib.a"},
      {.operands = {"link.o", "dangling.o", "fifo.o", "dir.o", "hard.o", "./lib.a",
                    "plain.o"},
       .archive_as = "./lib.a"},
  };
  for (const Run& run : runs) {
    Sandbox outside;
    outside.write("secret", "secret", 0600, kFixedDate - 1000);
    Sandbox box;
    box.write("lib.a", lib);
    ASSERT_EQ(symlink(outside.path("secret").c_str(), box.path("link.o").c_str()), 0);
    ASSERT_EQ(symlink(outside.path("created").c_str(), box.path("dangling.o").c_str()),
              0);
    ASSERT_EQ(mkfifo(box.path("fifo.o").c_str(), 0644), 0);
    box.mkdir("dir.o");
    ASSERT_EQ(link(box.path("lib.a").c_str(), box.path("hard.o").c_str()), 0);

    std::vector<std::string> argv = {"ar", "-xvo", "lib.a"};
    argv.insert(argv.end(), run.operands.begin(), run.operands.end());
    Result r = box.run_program(ar_program(), argv, {}, "", 10);
    std::string shown = run.operands.empty() ? "all" : "named";
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_EQ(r.out, "x - plain.o\n") << shown;
    EXPECT_EQ(r.err,
              refused + "ar: " + run.archive_as + ": is the archive, not extracted\n")
        << shown;
    EXPECT_EQ(box.read("lib.a"), lib) << shown;
    EXPECT_EQ(box.read("plain.o"), "fine") << shown;
    EXPECT_TRUE(S_ISLNK(lstat_of(box, "link.o").st_mode)) << shown;
    EXPECT_TRUE(S_ISFIFO(lstat_of(box, "fifo.o").st_mode)) << shown;
    EXPECT_EQ(box.list("dir.o"), std::vector<std::string>{}) << shown;
    EXPECT_EQ(outside.list(), std::vector<std::string>{"secret"}) << shown;
    EXPECT_EQ(outside.read("secret"), "secret") << shown;
    struct stat secret = lstat_of(outside, "secret");
    EXPECT_EQ(secret.st_mode & 07777, 0600u) << shown;
    EXPECT_EQ(secret.st_mtime, kFixedDate - 1000) << shown;
  }
}

// A setting under /proc/sys/fs, changed for the life of the object and put
// back afterwards. Other tests that run meanwhile meet it only in a sticky
// directory that all may write, where none of them opens another user's
// file as O_CREAT does.
class KernelSetting {
 public:
  explicit KernelSetting(const std::string& name) : path_("/proc/sys/fs/" + name) {
    old_ = read_value();
  }
  ~KernelSetting() {
    if (old_ && changed_) write_value(*old_);
  }
  KernelSetting(const KernelSetting&) = delete;
  KernelSetting& operator=(const KernelSetting&) = delete;

  // False when it cannot be read or set here (a container, no root).
  bool set(const std::string& value) {
    if (!old_ || !write_value(value)) return false;
    changed_ = true;
    return read_value() == value;
  }

 private:
  std::optional<std::string> read_value() const {
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd == -1) return std::nullopt;
    char text[32] = {};
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return std::nullopt;
    return std::string(text, strcspn(text, "\n"));
  }
  bool write_value(const std::string& value) const {
    int fd = open(path_.c_str(), O_WRONLY);
    if (fd == -1) return false;
    bool written =
        write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    return close(fd) == 0 && written;
  }

  std::string path_;
  std::optional<std::string> old_;
  bool changed_ = false;
};

constexpr uid_t kAlice = 4242;  // extracts
constexpr uid_t kBob = 4343;    // plants files where alice extracts

// alice extracts in a shared sticky directory (root's, mode 1777) where
// bob planted a file, a FIFO and a link under member names, beside a
// file of the directory's owner and one of alice's own. What an open with
// O_CREAT gets from the kernel is what x gets: with fs.protected_regular
// and fs.protected_fifos on, bob's file and FIFO are refused ("Permission
// denied") and left as they were; off, his file is written (as a shell's
// ">" would write it) and keeps its owner. A link is never followed, and
// the directory owner's file is written in either setting; x goes on with
// the next member each time, serial and threaded alike.
TEST(ExtractSafety, KeepsTheKernelsRuleForAnotherUsersFileInAStickyDirectory) {
  const std::string lib = archive({
      short_member("secret.o", "alice's bytes"),
      short_member("fifo.o", "alice's bytes"),
      short_member("link.o", "alice's bytes"),
      short_member("owners.o", "alice's bytes"),
      short_member("mine.o", "alice's bytes"),
      short_member("fresh.o", "alice's bytes"),
  });
  struct Row {
    const char* label;
    const char* level;  // of both settings
    const char* err;
    const char* secret_left;  // what bob's file holds afterwards
  };
  const std::vector<Row> rows = {
      {.label = "protected",
       .level = "1",
       .err = "ar: secret.o: Permission denied\n"
              "ar: fifo.o: Permission denied\n"
              "ar: link.o: is a symbolic link, not extracted\n"
              "ar: chmod: owners.o: Operation not permitted\n",
       .secret_left = "bob's secret"},
      {.label = "not protected",
       .level = "0",
       .err = "ar: chmod: secret.o: Operation not permitted\n"
              "ar: fifo.o: is not a regular file, not extracted\n"
              "ar: link.o: is a symbolic link, not extracted\n"
              "ar: chmod: owners.o: Operation not permitted\n",
       .secret_left = "alice's bytes"},
  };
  KernelSetting regular("protected_regular");
  KernelSetting fifos("protected_fifos");
  for (const Row& row : rows) {
    if (!regular.set(row.level) || !fifos.set(row.level))
      GTEST_SKIP() << "fs.protected_regular and fs.protected_fifos cannot be set here";
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(row.label) + ", " + threads + " threads");
      Sandbox box;
      ASSERT_EQ(chmod(box.dir().c_str(), 01777), 0);
      box.write("lib.a", lib);
      box.write("owners.o", "root's", 0666);
      box.write("mine.o", "alice's old", 0600);
      ASSERT_EQ(chown(box.path("mine.o").c_str(), kAlice, kAlice), 0);
      const std::string dir = box.dir();
      ASSERT_TRUE(as_user(kBob, [&dir] {
        int fd = open((dir + "/secret.o").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        bool planted = fd != -1 && write(fd, "bob's secret", 12) == 12;
        return close(fd) == 0 && planted &&
               chmod((dir + "/secret.o").c_str(), 0666) == 0 &&
               mkfifo((dir + "/fifo.o").c_str(), 0666) == 0 &&
               symlink("secret.o", (dir + "/link.o").c_str()) == 0;
      }));
      Result r = ar_as(box, kAlice, {"xv", "lib.a"}, {{"AR_EXTRACT_THREADS", threads}});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, row.err);
      EXPECT_EQ(r.out, std::string(row.secret_left) == "alice's bytes"
                           ? "x - secret.o\nx - owners.o\nx - mine.o\nx - fresh.o\n"
                           : "x - owners.o\nx - mine.o\nx - fresh.o\n");
      EXPECT_EQ(box.read("secret.o"), row.secret_left);
      struct stat secret = lstat_of(box, "secret.o");
      EXPECT_EQ(secret.st_uid, kBob);
      EXPECT_EQ(secret.st_mode & 07777, 0666u);
      EXPECT_TRUE(S_ISFIFO(lstat_of(box, "fifo.o").st_mode));
      EXPECT_TRUE(S_ISLNK(lstat_of(box, "link.o").st_mode));
      EXPECT_EQ(box.read("owners.o"), "alice's bytes");
      EXPECT_EQ(box.read("mine.o"), "alice's bytes");
      EXPECT_EQ(lstat_of(box, "mine.o").st_mode & 07777, 0644u);
      EXPECT_EQ(box.read("fresh.o"), "alice's bytes");
      EXPECT_EQ(lstat_of(box, "fresh.o").st_uid, kAlice);
    }
  }
}

// Only the permission bits of a member's mode reach the file, over an
// existing file with a set-id bit too.
TEST(ExtractSafety, DropsSetIdAndStickyBits) {
  struct ModeCase {
    std::string name;
    unsigned stored;
    unsigned expected;
  };
  const std::vector<ModeCase> cases = {
      {.name = "setuid.o", .stored = 0104755, .expected = 0755},
      {.name = "setgid.o", .stored = 0102750, .expected = 0750},
      {.name = "sticky.o", .stored = 0101777, .expected = 0777},
      {.name = "all.o", .stored = 0107777, .expected = 0777},
      {.name = "plain.o", .stored = 0100640, .expected = 0640},
  };
  Sandbox box;
  std::vector<std::string> members;
  for (const ModeCase& c : cases)
    members.push_back(short_member(c.name, "x", with_mode(c.stored)));
  box.write("lib.a", archive(members));
  box.write("setuid.o", "old", 0644);
  ASSERT_EQ(chmod(box.path("setuid.o").c_str(), 04755), 0);
  Result r = box.ar({"-x", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const ModeCase& c : cases)
    EXPECT_EQ(lstat_of(box, c.name).st_mode & 07777, c.expected) << c.name;
}

// A write that fails (here at a file-size limit) is reported for that member
// and the others are still extracted; the file it created is removed. The
// failing member has a long name and an odd size, so that moving on past it
// must count both its name area and its pad byte.
TEST(ExtractSafety, WriteFailureSkipsTheMemberAndGoesOn) {
  const std::string big(5001, 'b');
  const std::string lib =
      archive({short_member("first.o", "1"), long_member("a_big_member_name.o", big),
               short_member("last.o", "22")});
  for (bool existed : {false, true}) {
    Sandbox box;
    box.write("lib.a", lib);
    if (existed) box.write("a_big_member_name.o", "old");
    Result r = extract_limited(box, 4, {"-xv", "lib.a"});
    std::string shown = existed ? "existing" : "new";
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_EQ(r.out, "x - first.o\nx - a_big_member_name.o\nx - last.o\n") << shown;
    EXPECT_EQ(r.err, program_prefix() + "a_big_member_name.o: File too large\n") << shown;
    EXPECT_EQ(box.read("first.o"), "1") << shown;
    EXPECT_EQ(box.read("last.o"), "22") << shown;
    // A file that was there is cut and partly written, never removed.
    EXPECT_EQ(box.exists("a_big_member_name.o"), existed) << shown;
    EXPECT_EQ(box.read("lib.a"), lib) << shown;
  }
}

// A member cut short ends the run as a fault of the archive; the file it was
// going into goes with it unless it was there before, also when the write
// failed first.
TEST(ExtractSafety, ArchiveCutShortRemovesTheNewFile) {
  const std::string whole = archive(
      {short_member("first.o", "1"), short_member("cut.o", std::string(3001, 'c'))});
  struct CutCase {
    std::string label;
    size_t keep;  // bytes of the archive kept
    bool existed;
    int limit_blocks;  // 0: no file-size limit
  };
  const std::vector<CutCase> cases = {
      {.label = "inside the data",
       .keep = whole.size() - 1000,
       .existed = false,
       .limit_blocks = 0},
      {.label = "at the pad byte",
       .keep = whole.size() - 1,
       .existed = false,
       .limit_blocks = 0},
      {.label = "inside the data, file there before",
       .keep = whole.size() - 1000,
       .existed = true,
       .limit_blocks = 0},
      {.label = "after a failed write",
       .keep = whole.size() - 1000,
       .existed = false,
       .limit_blocks = 1},
  };
  for (const CutCase& c : cases) {
    Sandbox box;
    box.write("lib.a", whole.substr(0, c.keep));
    if (c.existed) box.write("cut.o", "old");
    Result r = c.limit_blocks ? extract_limited(box, c.limit_blocks, {"-x", "lib.a"})
                              : box.run_program(ar_program(), {"ar", "-x", "lib.a"});
    std::string prefix = c.limit_blocks ? program_prefix() : "ar: ";
    EXPECT_EQ(r.exit_code, 1) << c.label;
    EXPECT_EQ(r.err, prefix + "lib.a: Invalid argument\n") << c.label;
    EXPECT_EQ(box.read("first.o"), "1") << c.label;
    EXPECT_EQ(box.exists("cut.o"), c.existed) << c.label;
  }
}

}  // namespace
}  // namespace e2e
