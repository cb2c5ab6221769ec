// End-to-end tests of which journal is trusted: in a directory that others
// may write, the file at the journal's name may be anybody's. Only one that
// nobody could have written who could not write the archive, for this very
// file, is put back; anything else is never applied, changed or removed. A
// journal of this archive that does not check out stops every command. The
// archive stays struck meanwhile, so no reader takes it for a whole one. The
// runs as other users fork, drop to a made-up uid and run the program from
// there.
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

// What a reader and an update say of the file at the journal's name: as
// the messages show its owner, and why it is not trusted ("" for a file
// that is no journal).
std::string refusal(const std::string& owner, const std::string& why, uid_t user) {
  std::string remove = user == kRoot ? "; remove it to update the archive"
                                     : "; only its owner (" + owner +
                                           "), the directory's owner or root may "
                                           "remove it";
  if (why.empty())
    return "ar: lib.a.ar-journal (owner: " + owner +
           "): not an undo journal of lib.a; the archive is not updated while it is "
           "there" +
           remove + "\n";
  return "ar: lib.a.ar-journal: an undo journal" + why +
         "; not applied, and the archive is not updated while it is there" + remove +
         "\n";
}

std::string ignored(const std::string& owner, const std::string& why) {
  if (why.empty())
    return "ar: lib.a.ar-journal (owner: " + owner +
           "): not an undo journal of lib.a; ignored\n";
  return "ar: lib.a.ar-journal: an undo journal" + why + "; not applied\n";
}

enum class Trust {
  kForeign,    // never applied, changed or removed
  kRoots,      // trusted, but only root may read it: put back by root
  kRootsName,  // put back by everyone, but only root may remove its name
  kTrusted,    // put back by everyone who runs here
};

// The journal of a killed d, or a file planted in its place, as its owner
// left it. A trusted one is put back by any command of someone allowed to
// write the archive who can read it; a foreign one is named by the readers
// in one line, with its owner and why it is not trusted, and stops the
// updates, and stays as it is either way. The archive stays struck: a
// reader refuses it as no archive.
TEST(JournalTrust, APlantedFileAtTheJournalsNameIsAppliedOnlyWhenItIsTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "planting other users' files needs root";
  struct Case {
    const char* label;
    void (*plant)(const Sandbox& box);  // after the kill; the journal is root's
    Trust trust;
    std::string owner;  // as the messages show it
    std::string why;    // why a journal is not trusted; "" for no journal
  } cases[] = {
      // Readable as the archive is: the archive's owner puts it back.
      {"the journal as the run left it", [](const Sandbox&) {}, Trust::kRootsName,
       "root, uid 0", ""},
      {"the journal, given to the archive's owner",
       [](const Sandbox& box) {
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kVictim, kVictim), 0);
       },
       Trust::kTrusted, "uid 4242", ""},
      {"the journal, given to another user",
       [](const Sandbox& box) {
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kAttacker, kAttacker), 0);
       },
       Trust::kForeign, "uid 4343", " made by uid 4343, who cannot write lib.a"},
      // Read and execute bits let nobody else write it.
      {"the journal with mode 0644, given to the archive's owner",
       [](const Sandbox& box) {
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kVictim, kVictim), 0);
         ASSERT_EQ(chmod(box.path(kJournal).c_str(), 0644), 0);
       },
       Trust::kTrusted, "uid 4242", ""},
      {"the journal with mode 0400 and the set-user-ID bit",
       [](const Sandbox& box) { ASSERT_EQ(chmod(box.path(kJournal).c_str(), 04400), 0); },
       Trust::kRoots, "root, uid 0", ""},
      {"the journal with mode 0620, of the group that may write the archive",
       [](const Sandbox& box) {
         ASSERT_EQ(chmod(box.path("lib.a").c_str(), 0664), 0);
         ASSERT_EQ(chown(box.path(kJournal).c_str(), 0, kVictim), 0);
         ASSERT_EQ(chmod(box.path(kJournal).c_str(), 0620), 0);
       },
       Trust::kRoots, "root, uid 0", ""},
      {"the journal with mode 0620, of another group",
       [](const Sandbox& box) {
         ASSERT_EQ(chown(box.path(kJournal).c_str(), 0, kAttacker), 0);
         ASSERT_EQ(chmod(box.path(kJournal).c_str(), 0620), 0);
       },
       Trust::kForeign, "root, uid 0",
       " that group 4343 may write, which cannot write lib.a"},
      {"the journal with mode 0606",
       [](const Sandbox& box) { ASSERT_EQ(chmod(box.path(kJournal).c_str(), 0606), 0); },
       Trust::kForeign, "root, uid 0",
       " that anyone may write, though not anyone can write lib.a"},
      {"the journal with a second link",
       [](const Sandbox& box) {
         ASSERT_EQ(link(box.path(kJournal).c_str(), box.path("copy").c_str()), 0);
       },
       Trust::kForeign, "root, uid 0", " with 2 names, where a journal has one"},
      {"another user's symbolic link to the journal",
       [](const Sandbox& box) {
         ASSERT_EQ(rename(box.path(kJournal).c_str(), box.path("moved").c_str()), 0);
         ASSERT_EQ(symlink("moved", box.path(kJournal).c_str()), 0);
         ASSERT_EQ(lchown(box.path(kJournal).c_str(), kAttacker, kAttacker), 0);
       },
       Trust::kForeign, "uid 4343", ""},
      {"another user's empty file of mode 0600",
       [](const Sandbox& box) {
         ASSERT_EQ(unlink(box.path(kJournal).c_str()), 0);
         box.write(kJournal, "", 0600);
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kAttacker, kAttacker), 0);
       },
       Trust::kForeign, "uid 4343", " made by uid 4343, who cannot write lib.a"},
      {"another user's FIFO",
       [](const Sandbox& box) {
         ASSERT_EQ(unlink(box.path(kJournal).c_str()), 0);
         ASSERT_EQ(mkfifo(box.path(kJournal).c_str(), 0600), 0);
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kAttacker, kAttacker), 0);
       },
       Trust::kForeign, "uid 4343", ""},
      {"another user's directory",
       [](const Sandbox& box) {
         ASSERT_EQ(unlink(box.path(kJournal).c_str()), 0);
         box.mkdir(kJournal, 0700);
         ASSERT_EQ(chown(box.path(kJournal).c_str(), kAttacker, kAttacker), 0);
       },
       Trust::kForeign, "uid 4343", ""},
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
      if (c.trust == Trust::kTrusted ||
          (c.trust != Trust::kForeign && run.user == kRoot)) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(box.exists(kJournal));
        EXPECT_EQ(box.ar({"t", "lib.a"}).out, updating ? "a.o\nb.o\n" : kOldListing);
        continue;
      }
      if (c.trust == Trust::kRootsName) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "ar: lib.a.ar-journal: Operation not permitted\n");
        EXPECT_TRUE(box.read("lib.a") == old_archive());
        EXPECT_TRUE(box.exists(kJournal));
        continue;
      }
      if (c.trust == Trust::kRoots) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "ar: lib.a.ar-journal: Permission denied\n");
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, updating
                             ? refusal(c.owner, c.why, run.user)
                             : ignored(c.owner, c.why) + "ar: lib.a: Invalid argument\n");
        EXPECT_EQ(r.out, "");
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
      // Beside a struck archive, a journal that is not whole was changed.
      {"cut short", [](std::string* journal) { journal->resize(journal->size() - 100); }},
      {"the mark struck out",
       [](std::string* journal) {
         journal->replace(journal->size() - 16, 16, 16, '\0');
       }},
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
            "ar: mnt/lib.a.ar-journal: a stale undo journal, not of mnt/lib.a as it is "
            "now; ignored\n");
  EXPECT_TRUE(box.read("mnt/lib.a") == made_anew);
  EXPECT_TRUE(box.read("mnt/lib.a.ar-journal") == journal);
  Result update = box.ar({"dS", "mnt/lib.a", "x.o"});
  EXPECT_EQ(update.exit_code, 0);
  EXPECT_EQ(update.err,
            "ar: mnt/lib.a.ar-journal: a stale undo journal, not of mnt/lib.a as it is "
            "now; removed\n");
  EXPECT_EQ(box.ar({"t", "mnt/lib.a"}).out, "y.o\nz.o\n");
  EXPECT_FALSE(box.exists("mnt/lib.a.ar-journal"));
}

// A group-shared directory: alice owns the archive, bob shares its group,
// carol does not. A journal that bob's killed update left (his, in the
// directory's group, readable as the archive is) is put back by anyone of
// the group; carol, who may read the archive but not write it, is told that
// an update by someone who can write it will finish the recovery; a journal
// that carol planted is never applied.
TEST(JournalTrust, InAGroupSharedDirectoryEveryoneWhoMayWriteTheArchiveRecovers) {
  if (geteuid() != 0) GTEST_SKIP() << "running as other users needs root";
  constexpr gid_t kShared = 4500;
  const User alice{4242, 4242, {kShared}, "alice"};
  const User bob{4343, 4343, {kShared}, "bob"};
  const User carol{4444, 4444, {}, "carol"};
  const std::vector<User> users = {alice, bob, carol};
  struct Case {
    const char* label;
    uid_t journal_owner;
    const User* runner;
    int status;
    std::string err;
  } cases[] = {
      {"bob's journal, alice reads", bob.uid, &alice, 0, ""},
      {"bob's journal, bob reads", bob.uid, &bob, 0, ""},
      {"bob's journal, carol reads", bob.uid, &carol, 1,
       "ar: lib.a: an interrupted update left lib.a.ar-journal; an update by someone who "
       "can write the archive will finish the recovery\n"},
      {"carol's journal, alice reads", carol.uid, &alice, 1,
       "ar: lib.a.ar-journal: an undo journal made by carol (uid 4444), who cannot write "
       "lib.a; not applied\nar: lib.a: Invalid argument\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    if (!leave_torn_archive(box)) GTEST_SKIP() << "needs strace";
    ASSERT_EQ(chown(box.dir().c_str(), alice.uid, kShared), 0);
    ASSERT_EQ(chmod(box.dir().c_str(), 02775), 0);
    ASSERT_EQ(chown(box.path("lib.a").c_str(), alice.uid, kShared), 0);
    ASSERT_EQ(chmod(box.path("lib.a").c_str(), 0664), 0);
    ASSERT_EQ(chown(box.path(kJournal).c_str(), c.journal_owner, kShared), 0);
    ASSERT_EQ(chmod(box.path(kJournal).c_str(), 0640), 0);
    std::string torn = box.read("lib.a");
    Result r = ar_as(box, *c.runner, {"t", "lib.a"}, users);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(r.out, kOldListing);
      EXPECT_TRUE(box.read("lib.a") == old_archive());
      EXPECT_FALSE(box.exists(kJournal));
    } else {
      EXPECT_TRUE(box.read("lib.a") == torn);
      EXPECT_TRUE(box.exists(kJournal));
    }
  }
}

// A journal of moves inside the archive (kept members behind a large one
// that goes) is written by its recovery too, which logs each step it
// undoes: it is made writable for whoever may write the archive, so that
// another member of the archive's group puts back a member's killed update.
TEST(JournalTrust, AGroupMembersShiftIsPutBackByAnotherMember) {
  if (geteuid() != 0) GTEST_SKIP() << "running as other users needs root";
  constexpr gid_t kShared = 4500;
  const User alice{4242, 4242, {kShared}, "alice"};
  const User bob{4343, 4343, {kShared}, "bob"};
  Sandbox box;
  std::vector<std::string> members = {
      short_member("big.o", std::string(300 * 1024, 'B'))};
  for (char fill : {'k', 'l', 'm', 'n'})
    members.push_back(
        short_member(std::string(1, fill) + ".o", std::string(100000, fill)));
  const std::string old = archive(members);
  box.write("lib.a", old);
  ASSERT_EQ(chown(box.dir().c_str(), alice.uid, kShared), 0);
  ASSERT_EQ(chmod(box.dir().c_str(), 02775), 0);
  ASSERT_EQ(chown(box.path("lib.a").c_str(), alice.uid, kShared), 0);
  ASSERT_EQ(chmod(box.path("lib.a").c_str(), 0664), 0);
  // Killed as its first move begins: logged, not made. Not under AR_SYNC,
  // which keeps the members from moving in place.
  std::optional<Result> killed =
      ar_with_injections(box, {"inject=copy_file_range:signal=SIGKILL:when=1"},
                         {"dS", "lib.a", "big.o"}, {{"AR_SYNC", std::nullopt}});
  if (!killed) GTEST_SKIP() << "needs strace";
  ASSERT_EQ(killed->term_signal, SIGKILL);
  struct stat journal;
  ASSERT_EQ(stat(box.path(kJournal).c_str(), &journal), 0);
  EXPECT_EQ(journal.st_mode & 07777, 0664u);
  ASSERT_EQ(chown(box.path(kJournal).c_str(), bob.uid, kShared), 0);
  Result r = ar_as(box, alice, {"t", "lib.a"}, {alice, bob});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "big.o\nk.o\nl.o\nm.o\nn.o\n");
  EXPECT_TRUE(box.read("lib.a") == old);
  EXPECT_FALSE(box.exists(kJournal));
}

// A single file bind-mounted from another file system (a container's
// volume, a CI cache): a journal beside it would lie on another device and
// never be trusted, so the update goes on without one, as where the
// directory refuses one.
TEST(JournalTrust, AnArchiveBoundFromAnotherFileSystemIsUpdatedWithoutAJournal) {
  std::string mount = first_program({"/usr/bin/mount", "/bin/mount"});
  if (geteuid() != 0 || mount.empty()) GTEST_SKIP() << "needs root and mount";
  Sandbox box;
  box.mkdir("elsewhere");
  if (box.run_program(mount, {"mount", "-t", "tmpfs", "none", box.path("elsewhere")})
          .exit_code != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  box.write("elsewhere/lib.a", old_archive());
  box.write("lib.a", "");
  bool bound = box.run_program(mount, {"mount", "--bind", box.path("elsewhere/lib.a"),
                                       box.path("lib.a")})
                   .exit_code == 0;
  std::string umount = first_program({"/usr/bin/umount", "/bin/umount"});
  if (bound) {
    // Killed before its last step: no journal was made to be left.
    std::optional<Result> killed = ar_with_injection(
        box, "inject=ftruncate:signal=SIGKILL:when=1", {"dS", "lib.a", "a.o"});
    if (killed) {
      EXPECT_EQ(killed->term_signal, SIGKILL);
    }
    EXPECT_FALSE(box.exists(kJournal));
    std::ofstream(box.path("lib.a"), std::ios::binary | std::ios::trunc) << old_archive();
    Result update = box.ar({"dS", "lib.a", "a.o"});
    EXPECT_EQ(update.exit_code, 0) << update.err;
    EXPECT_EQ(update.err, "");
    Result listing = box.ar({"t", "lib.a"});
    EXPECT_EQ(listing.out, "b.o\nc.o\n");
    EXPECT_EQ(listing.err, "");
    EXPECT_FALSE(box.exists(kJournal));
    box.run_program(umount, {"umount", box.path("lib.a")});
  }
  box.run_program(umount, {"umount", box.path("elsewhere")});
  if (!bound) GTEST_SKIP() << "cannot bind-mount a file here";
}

// A FUSE pass-through that shows made-up modes, and no birth time or
// generation (bindfs): the update's own journal is trusted and put back;
// an archive moved into the place of a killed q's is left alone.
TEST(JournalTrust, OnAFileSystemWithMadeUpModesTheUpdatesOwnJournalIsPutBack) {
  std::string bindfs = first_program({"/usr/bin/bindfs"});
  std::string fusermount = first_program({"/usr/bin/fusermount", "/bin/fusermount"});
  if (geteuid() != 0 || bindfs.empty() || fusermount.empty() ||
      access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs root, /dev/fuse, bindfs and fusermount";
  for (const char* perms : {"--perms=0755", "--perms=0600"}) {
    SCOPED_TRACE(perms);
    Sandbox box;
    box.mkdir("below");
    box.mkdir("mnt");
    if (box.run_program(bindfs, {"bindfs", perms, "--chmod-ignore", box.path("below"),
                                 box.path("mnt")})
            .exit_code != 0)
      GTEST_SKIP() << "bindfs cannot mount here";
    box.write("mnt/lib.a", old_archive());
    std::optional<Result> killed = ar_with_injection(
        box, "inject=ftruncate:signal=SIGKILL:when=1", {"dS", "mnt/lib.a", "a.o"});
    if (killed) {
      EXPECT_EQ(killed->term_signal, SIGKILL);
      EXPECT_TRUE(box.exists("mnt/lib.a.ar-journal"));
      Result recovered = box.ar({"t", "mnt/lib.a"});
      EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
      EXPECT_EQ(recovered.err, "");
      EXPECT_EQ(recovered.out, kOldListing);
      EXPECT_FALSE(box.exists("mnt/lib.a.ar-journal"));

      // q that made the archive, killed before its signature went back.
      ASSERT_EQ(unlink(box.path("mnt/lib.a").c_str()), 0);
      box.write("a.o", "new\n");
      killed = ar_with_injection(box, "inject=pwrite64:signal=SIGKILL:when=2",
                                 {"qcS", "mnt/lib.a", "a.o"});
      EXPECT_EQ(killed->term_signal, SIGKILL);
      EXPECT_TRUE(box.exists("mnt/lib.a.ar-journal"));
      box.write("mnt/other.a", old_archive());
      ASSERT_EQ(rename(box.path("mnt/other.a").c_str(), box.path("mnt/lib.a").c_str()),
                0);
      Result moved = box.ar({"t", "mnt/lib.a"});
      EXPECT_EQ(moved.exit_code, 0) << moved.err;
      EXPECT_EQ(moved.err,
                "ar: mnt/lib.a.ar-journal: a stale undo journal, not of mnt/lib.a as it "
                "is now; ignored\n");
      EXPECT_EQ(moved.out, kOldListing);
      EXPECT_TRUE(box.read("mnt/lib.a") == old_archive());
    }
    box.run_program(fusermount, {"fusermount", "-u", box.path("mnt")});
    if (!killed) GTEST_SKIP() << "needs strace";
  }
}

}  // namespace
}  // namespace e2e
