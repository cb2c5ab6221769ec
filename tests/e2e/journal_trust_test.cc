// End-to-end tests of which journal is trusted: in a directory that others
// may write, the file at the journal's name may be anybody's. Only one made
// as this program makes a journal, by someone allowed to write the archive,
// for this very file, is put back; anything else is never applied, changed
// or removed. A journal of this archive that does not check out stops every
// command. The runs as other users fork, drop to a made-up uid and run the
// program from there.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr char kJournal[] = "lib.a.ar-journal";
constexpr uid_t kRoot = 0;
constexpr uid_t kVictim = 4242;    // owns the archive
constexpr uid_t kAttacker = 4343;  // may write the directory, not the archive
constexpr uid_t kReader = 4444;    // may read the archive, not write it

// Members of one size: an archive torn by d of the first one still parses.
std::string old_archive() {
  return archive({short_member("a.o", std::string(6000, 'a')),
                  short_member("b.o", std::string(6000, 'b')),
                  short_member("c.o", std::string(6000, 'c'))});
}
constexpr char kOldListing[] = "a.o\nb.o\nc.o\n";
constexpr char kTornListing[] = "b.o\nc.o\nc.o\n";

// The archive torn by a d killed after its copy back and before its cut to
// the new length, with its journal beside it, in a shared sticky
// directory; the archive is the victim's. False when strace is missing.
bool leave_torn_archive(const Sandbox& box) {
  box.write("lib.a", old_archive());
  std::optional<Result> r = ar_with_injection(
      box, "inject=ftruncate:signal=SIGKILL:when=1", {"dS", "lib.a", "a.o"});
  if (!r) return false;
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_TRUE(box.exists(kJournal));
  EXPECT_EQ(chown(box.path("lib.a").c_str(), kVictim, kVictim), 0);
  EXPECT_EQ(chmod(box.dir().c_str(), 01777), 0);
  return true;
}

std::string refusal(const std::string& owner) {
  return "ar: lib.a.ar-journal (owner: " + owner +
         "): not an undo journal of lib.a; the archive is not updated while it is "
         "there\n";
}

std::string ignored(const std::string& owner) {
  return "ar: lib.a.ar-journal (owner: " + owner +
         "): not an undo journal of lib.a; ignored\n";
}

enum class Trust {
  kForeign,  // never applied, changed or removed
  kRoots,    // root's journal: put back by root, beyond this user's reach
  kTrusted,  // put back by everyone who runs here
};

// The journal of a killed d, or a file planted in its place, as its owner
// left it. A trusted one is put back by any command of someone allowed to
// write the archive who can read it; a foreign one is read past by the
// readers, with one line naming it and its owner, and stops the updates,
// and stays as it is either way.
TEST(JournalTrust, APlantedFileAtTheJournalsNameIsAppliedOnlyWhenItIsTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "planting other users' files needs root";
  struct Case {
    const char* label;
    void (*plant)(const Sandbox& box);  // after the kill; the journal is root's
    Trust trust;
    std::string owner;  // as the messages show it
  } cases[] = {
      {"the journal as the run left it", [](const Sandbox&) {}, Trust::kRoots,
       "root, uid 0"},
      {"the journal, given to the archive's owner",
       [](const Sandbox& box) {
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kVictim, kVictim), 0);
       },
       Trust::kTrusted, "uid 4242"},
      {"the journal, given to another user",
       [](const Sandbox& box) {
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kAttacker, kAttacker), 0);
       },
       Trust::kForeign, "uid 4343"},
      {"the journal with mode 0644",
       [](const Sandbox& box) { ASSERT_EQ(chmod(box.path(kJournal).c_str(), 0644), 0); },
       Trust::kForeign, "root, uid 0"},
      {"the journal with mode 0400 and the set-user-ID bit",
       [](const Sandbox& box) { ASSERT_EQ(chmod(box.path(kJournal).c_str(), 04400), 0); },
       Trust::kForeign, "root, uid 0"},
      {"the journal with a second link",
       [](const Sandbox& box) {
         ASSERT_EQ(link(box.path(kJournal).c_str(), box.path("copy").c_str()), 0);
       },
       Trust::kForeign, "root, uid 0"},
      {"another user's symbolic link to the journal",
       [](const Sandbox& box) {
         ASSERT_EQ(rename(box.path(kJournal).c_str(), box.path("moved").c_str()), 0);
         ASSERT_EQ(symlink("moved", box.path(kJournal).c_str()), 0);
         ASSERT_EQ(lchown(box.path(kJournal).c_str(), kAttacker, kAttacker), 0);
       },
       Trust::kForeign, "uid 4343"},
      {"another user's empty file of mode 0600",
       [](const Sandbox& box) {
         ASSERT_EQ(unlink(box.path(kJournal).c_str()), 0);
         box.write(kJournal, "", 0600);
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kAttacker, kAttacker), 0);
       },
       Trust::kForeign, "uid 4343"},
      {"another user's FIFO",
       [](const Sandbox& box) {
         ASSERT_EQ(unlink(box.path(kJournal).c_str()), 0);
         ASSERT_EQ(mkfifo(box.path(kJournal).c_str(), 0600), 0);
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kAttacker, kAttacker), 0);
       },
       Trust::kForeign, "uid 4343"},
      {"another user's directory",
       [](const Sandbox& box) {
         ASSERT_EQ(unlink(box.path(kJournal).c_str()), 0);
         box.mkdir(kJournal, 0700);
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kAttacker, kAttacker), 0);
       },
       Trust::kForeign, "uid 4343"},
  };
  struct Run {
    uid_t user;
    std::vector<std::string> args;
  } runs[] = {
      {kVictim, {"t", "lib.a"}},       {kRoot, {"t", "lib.a"}},
      {kVictim, {"x", "lib.a"}},       {kVictim, {"dS", "lib.a", "c.o"}},
      {kRoot, {"dS", "lib.a", "c.o"}},
  };
  for (const Case& c : cases) {
    for (const Run& run : runs) {
      SCOPED_TRACE(c.label + std::string(", ar ") + run.args[0] + " as uid " +
                   std::to_string(run.user));
      Sandbox box;
      if (!leave_torn_archive(box)) GTEST_SKIP() << "needs strace";
      c.plant(box);
      std::string torn = box.read("lib.a");
      std::vector<std::string> before = box.list();
      struct stat planted_before;
      ASSERT_EQ(lstat(box.path(kJournal).c_str(), &planted_before), 0);

      Result r = ar_as(box, run.user, run.args);
      bool updating = run.args[0] == "dS";
      if (c.trust == Trust::kTrusted || (c.trust == Trust::kRoots && run.user == kRoot)) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(box.exists(kJournal));
        EXPECT_EQ(box.ar({"t", "lib.a"}).out, updating ? "a.o\nb.o\n" : kOldListing);
        continue;
      }
      if (c.trust == Trust::kRoots) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "ar: lib.a.ar-journal: Permission denied\n");
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_EQ(r.exit_code, updating ? 1 : 0);
        EXPECT_EQ(r.err, updating ? refusal(c.owner) : ignored(c.owner));
        if (run.args[0] == "t") {
          EXPECT_EQ(r.out, kTornListing);
        }
      }
      EXPECT_TRUE(box.read("lib.a") == torn);
      struct stat planted_after {};
      EXPECT_EQ(lstat(box.path(kJournal).c_str(), &planted_after), 0);
      EXPECT_EQ(planted_after.st_ino, planted_before.st_ino);
      EXPECT_EQ(planted_after.st_size, planted_before.st_size);
      EXPECT_EQ(planted_after.st_mtime, planted_before.st_mtime);
      std::vector<std::string> after = box.list();
      if (run.args[0] == "x")
        std::erase_if(after, [](const std::string& name) {
          return name == "a.o" || name == "b.o" || name == "c.o";
        });
      EXPECT_EQ(after, before);
    }
  }
}

// The message that a reader cannot finish the recovery is given only where
// it is true: the journal is trusted and the reader may not write the
// archive. The journal's owner, who may write it, then finishes the
// recovery.
TEST(JournalTrust, AReaderThatMayNotWriteTheArchiveLeavesATrustedJournalToItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "running as other users needs root";
  for (uid_t journal_owner : {kRoot, kVictim}) {
    SCOPED_TRACE("journal of uid " + std::to_string(journal_owner));
    Sandbox box;
    if (!leave_torn_archive(box)) GTEST_SKIP() << "needs strace";
    ASSERT_EQ(chown(box.path(kJournal).c_str(), journal_owner, journal_owner), 0);
    std::string torn = box.read("lib.a");
    for (const char* command : {"t", "x"}) {
      Result r = ar_as(box, kReader, {command, "lib.a"});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err,
                "ar: lib.a: an interrupted update left lib.a.ar-journal; an update by "
                "someone who can write the archive will finish the recovery\n");
      EXPECT_TRUE(box.read("lib.a") == torn);
      EXPECT_TRUE(box.exists(kJournal));
    }
    Result update = ar_as(box, journal_owner, {"dS", "lib.a", "c.o"});
    EXPECT_EQ(update.exit_code, 0) << update.err;
    EXPECT_FALSE(box.exists(kJournal));
    EXPECT_EQ(box.ar({"t", "lib.a"}).out, "a.o\nb.o\n");
  }
}

// A damaged journal of this archive: the archive may be torn and nothing
// can put it back, so every command stops and changes nothing.
TEST(JournalTrust, ADamagedJournalStopsEveryCommand) {
  struct Case {
    const char* label;
    void (*damage)(std::string* journal);
  } cases[] = {
      {"a byte of the old bytes changed",
       [](std::string* journal) { (*journal)[96 + 100] ^= 0x20; }},
      {"a byte of the checksum changed",
       [](std::string* journal) { (*journal)[journal->size() - 16] ^= 1; }},
      {"the mark changed",
       [](std::string* journal) { (*journal)[journal->size() - 1] = 'X'; }},
      {"a byte added behind the mark", [](std::string* journal) { *journal += '\0'; }},
      {"the new length changed", [](std::string* journal) { (*journal)[40] ^= 4; }},
  };
  const char* kDamaged =
      "ar: lib.a.ar-journal: the undo journal of lib.a is damaged, and the archive may "
      "be torn; remove both and make the archive anew\n";
  for (const Case& c : cases) {
    for (std::vector<std::string> args : {std::vector<std::string>{"t", "lib.a"},
                                          {"p", "lib.a", "c.o"},
                                          {"x", "lib.a"},
                                          {"dS", "lib.a", "c.o"},
                                          {"qS", "lib.a", "new.o"}}) {
      SCOPED_TRACE(c.label + std::string(", ar ") + args[0]);
      Sandbox box;
      box.write("new.o", "new\n");
      if (!leave_torn_archive(box)) GTEST_SKIP() << "needs strace";
      std::string journal = box.read(kJournal);
      c.damage(&journal);
      {
        // In place, as the journal's own file.
        std::ofstream out(box.path(kJournal), std::ios::binary | std::ios::trunc);
        out << journal;
      }
      std::string torn = box.read("lib.a");
      std::vector<std::string> before = box.list();

      Result r = box.ar(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, kDamaged);
      EXPECT_TRUE(box.read("lib.a") == torn);
      EXPECT_TRUE(box.read(kJournal) == journal);
      EXPECT_EQ(box.list(), before);
    }
  }
}

std::string first_program(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (access(path, X_OK) == 0) return path;
  return "";
}

// An ext4 file system of 128-byte inodes, which keep no birth time, loop
// mounted at the sandbox's "mnt" for the test's length.
class NoBirthTimeMount {
 public:
  explicit NoBirthTimeMount(const Sandbox& box) : box_(box) {
    std::string mkfs = first_program({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
    std::string mount = first_program({"/usr/bin/mount", "/bin/mount"});
    if (geteuid() != 0 || mkfs.empty() || mount.empty()) return;
    box.write("fs.img", "");
    if (truncate(box.path("fs.img").c_str(), 16 << 20) != 0) return;
    if (box.run_program(mkfs, {"mkfs.ext4", "-q", "-F", "-I", "128", box.path("fs.img")})
            .exit_code != 0)
      return;
    box.mkdir("mnt");
    mounted_ = box.run_program(
                      mount, {"mount", "-o", "loop", box.path("fs.img"), box.path("mnt")})
                   .exit_code == 0;
  }
  ~NoBirthTimeMount() {
    if (mounted_)
      box_.run_program(first_program({"/usr/bin/umount", "/bin/umount"}),
                       {"umount", box_.path("mnt")});
  }
  NoBirthTimeMount(const NoBirthTimeMount&) = delete;
  NoBirthTimeMount& operator=(const NoBirthTimeMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  const Sandbox& box_;
  bool mounted_ = false;
};

bool has_birth_time(const std::string& path) {
  struct statx status;
  return statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &status) == 0 &&
         (status.stx_mask & STATX_BTIME) != 0;
}

// Where the file system keeps no birth time, a journal whose archive was
// removed and made anew (same inode number, same length) is not applied to
// the new one; a journal of the archive itself still is.
TEST(JournalTrust, OnAFileSystemWithoutBirthTimesOnlyTheArchivesOwnJournalIsApplied) {
  Sandbox box;
  NoBirthTimeMount mount(box);
  if (!mount.mounted()) GTEST_SKIP() << "needs root, mkfs.ext4 and a loop mount";
  box.write("mnt/lib.a", old_archive());
  ASSERT_FALSE(has_birth_time(box.path("mnt/lib.a")));
  auto kill_d = [&box] {
    std::optional<Result> r = ar_with_injection(
        box, "inject=ftruncate:signal=SIGKILL:when=1", {"dS", "mnt/lib.a", "a.o"});
    return r && r->term_signal == SIGKILL && box.exists("mnt/lib.a.ar-journal");
  };
  if (!kill_d()) GTEST_SKIP() << "needs strace";
  Result recovered = box.ar({"t", "mnt/lib.a"});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
  EXPECT_EQ(recovered.out, kOldListing);
  EXPECT_TRUE(box.read("mnt/lib.a") == old_archive());
  EXPECT_FALSE(box.exists("mnt/lib.a.ar-journal"));

  ASSERT_TRUE(kill_d());
  std::string journal = box.read("mnt/lib.a.ar-journal");
  struct stat old_status, new_status;
  ASSERT_EQ(stat(box.path("mnt/lib.a").c_str(), &old_status), 0);
  // A clean step, then another program makes an archive of the same sizes.
  ASSERT_EQ(unlink(box.path("mnt/lib.a").c_str()), 0);
  std::string made_anew = archive({short_member("x.o", std::string(6000, 'x')),
                                   short_member("y.o", std::string(6000, 'y')),
                                   short_member("z.o", std::string(6000, 'z'))});
  box.write("mnt/lib.a", made_anew);
  ASSERT_EQ(stat(box.path("mnt/lib.a").c_str(), &new_status), 0);
  ASSERT_EQ(new_status.st_ino, old_status.st_ino);
  ASSERT_EQ(new_status.st_size, old_status.st_size);

  Result reader = box.ar({"t", "mnt/lib.a"});
  EXPECT_EQ(reader.exit_code, 0) << reader.err;
  EXPECT_EQ(reader.out, "x.o\ny.o\nz.o\n");
  EXPECT_EQ(reader.err,
            "ar: mnt/lib.a.ar-journal (owner: root, uid 0): not an undo journal of "
            "mnt/lib.a; ignored\n");
  Result update = box.ar({"dS", "mnt/lib.a", "x.o"});
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_EQ(update.err,
            "ar: mnt/lib.a.ar-journal (owner: root, uid 0): not an undo journal of "
            "mnt/lib.a; the archive is not updated while it is there\n");
  EXPECT_TRUE(box.read("mnt/lib.a") == made_anew);
  EXPECT_TRUE(box.read("mnt/lib.a.ar-journal") == journal);
}

}  // namespace
}  // namespace e2e
