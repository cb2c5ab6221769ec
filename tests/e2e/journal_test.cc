// End-to-end tests of the undo journal: an update killed while it
// overwrites the archive leaves it torn with a journal beside it, and the
// next command puts the old archive back. Killing at a chosen call needs
// strace; those tests skip without it.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr char kJournal[] = "lib.a.ar-journal";

// Three members; d of the first writes the other two over it.
std::string old_archive() {
  return archive({short_member("a.o", std::string(5001, 'a')),
                  short_member("b.o", std::string(7000, 'b')),
                  short_member("c.o", std::string(9003, 'c'))});
}

// Kills `d a.o` after it wrote b.o and c.o over a.o and before it cut the
// archive to its new length, through the link at archive when given.
// Returns false when strace is missing. The archive is then torn and its
// journal beside it.
bool leave_torn_archive(const Sandbox& box, const std::string& archive = "lib.a") {
  std::optional<Result> r = ar_with_injection(
      box, "inject=ftruncate:signal=SIGKILL:when=1", {"dS", archive, "a.o"});
  if (!r) return false;
  EXPECT_EQ(r->term_signal, SIGKILL);
  return true;
}

#define SKIP_WITHOUT_A_TORN_ARCHIVE(box, ...)                                    \
  do {                                                                           \
    if (!leave_torn_archive(box, ##__VA_ARGS__)) GTEST_SKIP() << "needs strace"; \
  } while (0)

TEST(Journal, TheNextCommandOfAnyKindPutsTheOldArchiveBack) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string members_after;
  } cases[] = {
      {{"t", "lib.a"}, "a.o\nb.o\nc.o\n", "a.o\nb.o\nc.o\n"},
      {{"p", "lib.a", "a.o"}, std::string(5001, 'a'), "a.o\nb.o\nc.o\n"},
      {{"x", "lib.a", "c.o"}, "", "a.o\nb.o\nc.o\n"},
      {{"s", "lib.a"}, "", "a.o\nb.o\nc.o\n"},
      {{"dS", "lib.a", "b.o"}, "", "a.o\nc.o\n"},
      {{"mS", "lib.a", "a.o"}, "", "b.o\nc.o\na.o\n"},
      {{"rS", "lib.a", "new.o"}, "", "a.o\nb.o\nc.o\nnew.o\n"},
      {{"qS", "lib.a", "new.o"}, "", "a.o\nb.o\nc.o\nnew.o\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Sandbox box;
    box.write("lib.a", old_archive());
    box.write("new.o", "new\n");
    SKIP_WITHOUT_A_TORN_ARCHIVE(box);
    ASSERT_TRUE(box.exists(kJournal));
    ASSERT_TRUE(box.read("lib.a") != old_archive());

    Result r = box.ar(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(box.exists(kJournal));
    // The command ran on the old archive.
    Result listing = box.ar({"t", "lib.a"});
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_EQ(listing.out, c.members_after);
    if (c.members_after == "a.o\nb.o\nc.o\n") {
      EXPECT_TRUE(box.read("lib.a") == old_archive());
    }
    if (c.args[0] == "x") {
      EXPECT_EQ(box.read("c.o"), std::string(9003, 'c'));
    }
    if (c.args[0] == "s") {
      EXPECT_EQ(box.tool_log(), index_run("-f"));
    }
  }
}

TEST(Journal, AReaderThatCannotWriteTheArchiveRefusesAndLeavesTheJournal) {
  Sandbox box;
  box.write("lib.a", old_archive());
  SKIP_WITHOUT_A_TORN_ARCHIVE(box);
  std::string torn = box.read("lib.a");
  // The run is root's here: an immutable archive cannot be opened for
  // writing even so.
  if (box.run_program("/usr/bin/chattr", {"chattr", "+i", box.path("lib.a")}).exit_code !=
      0)
    GTEST_SKIP() << "needs chattr +i";
  Result r = box.ar({"t", "lib.a"});
  box.run_program("/usr/bin/chattr", {"chattr", "-i", box.path("lib.a")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "ar: lib.a: an interrupted update left lib.a.ar-journal; an update by someone "
      "who can write the archive will finish the recovery\n");
  EXPECT_TRUE(box.read("lib.a") == torn);
  EXPECT_TRUE(box.exists(kJournal));

  // Someone who may write it finishes the recovery.
  EXPECT_EQ(box.ar({"dS", "lib.a", "c.o"}).exit_code, 0);
  EXPECT_FALSE(box.exists(kJournal));
  EXPECT_EQ(box.ar({"t", "lib.a"}).out, "a.o\nb.o\n");
}

// Whatever holds the journal's name without being this archive's journal
// stays as it is: an update stops before the archive changes, a reader
// reads the archive.
TEST(Journal, AFileOfTheJournalsNameThatIsNoJournalIsLeftAlone) {
  const char* kRefused =
      "ar: lib.a.ar-journal (owner: root, uid 0): not an undo journal of lib.a; the "
      "archive is not updated while it is there; remove it to update the archive\n";
  struct Case {
    const char* label;
    void (*make)(const Sandbox& box);
    bool regular;
  } cases[] = {
      {"text file", [](const Sandbox& box) { box.write(kJournal, "my notes\n"); }, true},
      {"one NUL byte",
       [](const Sandbox& box) { box.write(kJournal, std::string(1, '\0')); }, true},
      // Made as a journal is made, but not begun as one, or with another name.
      {"own short file of mode 0600",
       [](const Sandbox& box) { box.write(kJournal, "notes\n", 0600); }, true},
      {"symbolic link",
       [](const Sandbox& box) {
         box.write("target", "precious\n");
         ASSERT_EQ(symlink("target", box.path(kJournal).c_str()), 0);
       },
       false},
      {"directory", [](const Sandbox& box) { box.mkdir(kJournal); }, false},
      {"FIFO",
       [](const Sandbox& box) { ASSERT_EQ(mkfifo(box.path(kJournal).c_str(), 0644), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    box.write("lib.a", old_archive());
    c.make(box);
    std::vector<std::string> before = box.list();
    std::string journal_bytes = c.regular ? box.read(kJournal) : "";

    Result update = box.ar({"dS", "lib.a", "a.o"});
    EXPECT_EQ(update.exit_code, 1);
    EXPECT_EQ(update.err, kRefused);
    EXPECT_TRUE(box.read("lib.a") == old_archive());

    Result reader = box.ar({"t", "lib.a"});
    EXPECT_EQ(reader.exit_code, 0) << reader.err;
    EXPECT_EQ(reader.out, "a.o\nb.o\nc.o\n");
    EXPECT_EQ(box.list(), before);
    if (c.regular) {
      EXPECT_EQ(box.read(kJournal), journal_bytes);
    }
    if (box.exists("target")) {
      EXPECT_EQ(box.read("target"), "precious\n");
    }
  }
}

// A journal beside another file at the archive's name, or beside the
// archive's own file with other bytes (a copy over it, as cp, cat > and an
// in-place rsync make), is stale, whether a rewrite or an append left it: a
// reader names it and leaves it, an update removes it. The archive's owner
// runs them, as another user than the one whose run was killed.
TEST(Journal, AJournalOfAnotherArchiveOfTheSameNameIsStale) {
  struct Way {
    const char* label;
    std::vector<std::string> argv;  // copies copy.a over lib.a
  } ways[] = {
      {"cp", {"/bin/cp", "cp", "copy.a", "lib.a"}},
      {"cat >", {"/bin/sh", "sh", "-c", "cat copy.a > lib.a"}},
      {"dd conv=notrunc, then a cut",
       {"/bin/sh", "sh", "-c",
        "dd if=copy.a of=lib.a conv=notrunc status=none && truncate -r copy.a lib.a"}},
      {"rename", {"/bin/mv", "mv", "copy.a", "lib.a"}},
  };
  // Members behind a large one that d takes move inside the archive.
  std::vector<std::string> large = {short_member("a.o", std::string(300 * 1024, 'a'))};
  for (char fill : {'k', 'l', 'm', 'n'})
    large.push_back(short_member(std::string(1, fill) + ".o", std::string(100000, fill)));
  struct Kill {
    const char* label;
    const char* inject;
    std::vector<std::string> args;
    std::string before;
    Env env;
  } kills[] = {
      {"a rewrite's journal",
       "inject=ftruncate:signal=SIGKILL:when=1",
       {"dS", "lib.a", "a.o"},
       old_archive(),
       {}},
      {"an append's journal",
       "inject=pwrite64:signal=SIGKILL:when=2",
       {"qS", "lib.a", "n.o"},
       old_archive(),
       {}},
      // Not under AR_SYNC, which keeps the members from moving in place.
      {"a shift's journal",
       "inject=copy_file_range:signal=SIGKILL:when=1",
       {"dS", "lib.a", "a.o"},
       archive(large),
       {{"AR_SYNC", std::nullopt}}},
  };
  for (const Kill& kill : kills) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(kill.label) + ", " + way.label);
      Sandbox box;
      box.write("lib.a", kill.before);
      box.write("n.o", "new\n");
      std::optional<Result> r =
          ar_with_injections(box, {kill.inject}, kill.args, kill.env);
      if (!r) GTEST_SKIP() << "needs strace";
      ASSERT_EQ(r->term_signal, SIGKILL);
      std::string journal_bytes = box.read(kJournal);
      std::string fresh = archive({short_member("x.o", "x"), short_member("b.o", "b")});
      box.write("copy.a", fresh);
      ASSERT_EQ(
          box.run_program(way.argv[0], {way.argv.begin() + 1, way.argv.end()}).exit_code,
          0);

      // The archive's owner reads and updates it, the killed run was root's.
      constexpr uid_t kOwner = 4242;
      ASSERT_EQ(chown(box.dir().c_str(), kOwner, kOwner), 0);
      ASSERT_EQ(chown(box.path("lib.a").c_str(), kOwner, kOwner), 0);
      Result reader = ar_as(box, kOwner, {"t", "lib.a"});
      EXPECT_EQ(reader.exit_code, 0) << reader.err;
      EXPECT_EQ(reader.out, "x.o\nb.o\n");
      EXPECT_EQ(reader.err,
                "ar: lib.a.ar-journal: a stale undo journal, not of lib.a as it is now; "
                "ignored\n");
      EXPECT_EQ(box.read(kJournal), journal_bytes);
      Result update = ar_as(box, kOwner, {"dS", "lib.a", "x.o"});
      EXPECT_EQ(update.exit_code, 0);
      EXPECT_EQ(update.err,
                "ar: lib.a.ar-journal: a stale undo journal, not of lib.a as it is now; "
                "removed\n");
      EXPECT_EQ(box.ar({"t", "lib.a"}).out, "b.o\n");
      EXPECT_FALSE(box.exists(kJournal));
    }
  }
}

// A journal holds the archive's bytes: it may be read as the archive may,
// by the archive's group only where it is the journal's too, and written by
// its maker alone.
TEST(Journal, AJournalIsReadableAsTheArchiveIsAndNoMore) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the archive another group needs root";
  struct Case {
    unsigned archive_mode;
    gid_t archive_group;
    unsigned journal_mode;
  } cases[] = {
      {0600, 0, 0600}, {0644, 0, 0644},
      {0640, 0, 0640}, {0640, 4500, 0600},  // the archive's group is not the journal's
      {0666, 0, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.archive_mode) + " of group " +
                 std::to_string(c.archive_group));
    Sandbox box;
    box.write("lib.a", old_archive(), c.archive_mode);
    ASSERT_EQ(chmod(box.path("lib.a").c_str(), c.archive_mode), 0);
    ASSERT_EQ(chown(box.path("lib.a").c_str(), 0, c.archive_group), 0);
    SKIP_WITHOUT_A_TORN_ARCHIVE(box);
    struct stat status;
    ASSERT_EQ(stat(box.path(kJournal).c_str(), &status), 0);
    mode_t mask = umask(0);  // the program's, inherited
    umask(mask);
    EXPECT_EQ(status.st_mode & 07777, c.journal_mode & ~mask);
    EXPECT_EQ(box.ar({"t", "lib.a"}).exit_code, 0);
    EXPECT_FALSE(box.exists(kJournal));
  }
}

// An archive whose journal's name would be too long for the directory
// (a name of 245 to 255 bytes) is updated without a journal, as where the
// directory refuses one.
TEST(Journal, AnArchiveWhoseJournalNameIsTooLongIsUpdatedWithoutOne) {
  for (size_t length = 245; length <= 255; length++) {
    SCOPED_TRACE(length);
    Sandbox box;
    std::string name = std::string(length - 2, 'n') + ".a";
    box.write("a.o", "aa");
    box.write("b.o", "bbb");
    box.write("c.o", "c");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"qcS", name, "a.o", "b.o"},
          {"rS", name, "c.o"},
          {"mS", name, "a.o"},
          {"dS", name, "b.o"}}) {
      Result r = box.ar(args);
      EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(box.ar({"t", name}).out, "c.o\na.o\n");
    EXPECT_EQ(box.list(), (std::vector<std::string>{"a.o", "b.o", "c.o", name}));
  }
}

// A journal cut short (its run died while writing it, before the archive
// was touched) is removed, and the archive is read as it is.
TEST(Journal, AnIncompleteJournalIsRemoved) {
  Sandbox box;
  box.write("lib.a", old_archive());
  SKIP_WITHOUT_A_TORN_ARCHIVE(box);
  std::string journal_bytes = box.read(kJournal);
  // The old bytes back in the same file, and the journal without its
  // trailer, as a run killed while writing it leaves them.
  std::ofstream(box.path("lib.a"), std::ios::binary | std::ios::trunc) << old_archive();
  box.write(kJournal, journal_bytes.substr(0, journal_bytes.size() - 16), 0600);
  Result r = box.ar({"t", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a.o\nb.o\nc.o\n");
  EXPECT_FALSE(box.exists(kJournal));
  EXPECT_TRUE(box.read("lib.a") == old_archive());
}

// Where no file can be made without a name, the journal is created under
// its name and its header written next: a run killed between the two
// leaves it empty, and the next update removes it and goes on.
TEST(Journal, AJournalKilledBeforeItsHeaderIsRemoved) {
  Sandbox box;
  box.write("lib.a", old_archive());
  // The first write-like call of d on a file is the journal's header.
  Result killed = box.ar({"dS", "lib.a", "a.o"}, {{"LD_PRELOAD", AR_FAULT_PRELOAD},
                                                  {"AR_FAULT_NO_TMPFILE", "1"},
                                                  {"AR_FAULT_SIGNAL", "9"},
                                                  {"AR_FAULT_SIGNAL_AT", "1"}});
  if (killed.term_signal != SIGKILL)
    GTEST_SKIP() << "the fault library cannot be preloaded here";
  ASSERT_TRUE(box.exists(kJournal));
  EXPECT_EQ(box.read(kJournal), "");
  EXPECT_TRUE(box.read("lib.a") == old_archive());

  Result r = box.ar({"dS", "lib.a", "a.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(box.exists(kJournal));
  EXPECT_EQ(box.ar({"t", "lib.a"}).out, "b.o\nc.o\n");
}

TEST(Journal, AnArchiveReachedThroughASymbolicLinkHasItsJournalWhereTheLinkEnds) {
  Sandbox box;
  box.write("real/lib.a", old_archive());
  box.mkdir("links");
  ASSERT_EQ(symlink("../real/lib.a", box.path("links/lib.a").c_str()), 0);
  SKIP_WITHOUT_A_TORN_ARCHIVE(box, "links/lib.a");
  EXPECT_TRUE(box.exists("real/lib.a.ar-journal"));
  EXPECT_EQ(box.list("links"), std::vector<std::string>{"lib.a"});

  Result r = box.ar({"t", "links/lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a.o\nb.o\nc.o\n");
  EXPECT_TRUE(box.read("real/lib.a") == old_archive());
  EXPECT_EQ(box.list("real"), std::vector<std::string>{"lib.a"});
}

// A write that fails while the archive is overwritten puts the old bytes
// back at once; when putting them back fails too, the journal stays for the
// next command. The copies go through pwrite here: a failing kernel copy
// would be taken over by the buffered one. The first pwrite strikes the
// signature; a failure there stops the update before anything else.
TEST(Journal, AFailingDeviceDuringTheCopyBackLeavesTheOldArchive) {
  struct Case {
    const char* failing_writes;
    std::string err;
    bool journal_stays;
  } cases[] = {
      {"inject=pwrite64:error=EIO:when=1", "ar: lib.a: Input/output error\n", false},
      {"inject=pwrite64:error=EIO:when=2", "ar: lib.a: Input/output error\n", false},
      {"inject=pwrite64:error=EIO:when=2+",
       "ar: lib.a: could not be put back from lib.a.ar-journal (Input/output error); the "
       "next command on it will restore it\n"
       "ar: lib.a: Input/output error\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_writes);
    Sandbox box;
    box.write("lib.a", old_archive());
    std::optional<Result> r = ar_with_injections(
        box, {"inject=copy_file_range:error=EXDEV:when=1+", c.failing_writes},
        {"dS", "lib.a", "a.o"});
    if (!r) GTEST_SKIP() << "needs strace";
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(box.exists(kJournal), c.journal_stays);
    Result listing = box.ar({"t", "lib.a"});
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_TRUE(box.read("lib.a") == old_archive());
    EXPECT_FALSE(box.exists(kJournal));
  }
}

// Where no journal can be made, the update goes on without one.
TEST(Journal, AnUpdateInADirectoryItCannotWriteGoesOnWithoutAJournal) {
  Sandbox box;
  box.write("dir/lib.a", old_archive());
  ASSERT_EQ(chmod(box.path("dir").c_str(), 0555), 0);
  std::vector<std::string> as_nobody = {"setpriv",       "--reuid=65534",
                                        "--regid=65534", "--clear-groups",
                                        ar_program(),    "dS",
                                        "dir/lib.a",     "a.o"};
  ASSERT_EQ(chmod(box.path("dir/lib.a").c_str(), 0666), 0);
  ASSERT_EQ(chmod(box.dir().c_str(), 0755), 0);
  Result r = box.run_program("/usr/bin/setpriv", as_nobody);
  chmod(box.path("dir").c_str(), 0755);
  if (r.err.find("setpriv") != std::string::npos)
    GTEST_SKIP() << "needs setpriv: " << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.ar({"t", "dir/lib.a"}).out, "b.o\nc.o\n");
  EXPECT_EQ(box.list("dir"), std::vector<std::string>{"lib.a"});
}

// A journal that cannot be made or written stops the update before the
// archive changes, with nothing left behind; only a directory that refuses
// it (no room, no right to write there) lets the update go on without one.
// An EIO of the last write takes the device down with it: every write
// after it fails too.
TEST(Journal, NoJournalNoUpdateUnlessTheDirectoryRefusesOne) {
  struct Row {
    const char* command;
    const char* fault;
    int error;
    const char* text;  // empty: the update goes on
  } rows[] = {
      {"dS", "create", EIO, "Input/output error"},
      {"dS", "create", EMFILE, "Too many open files"},
      {"dS", "create", ENFILE, "Too many open files in system"},
      {"dS", "create", ENOMEM, "Cannot allocate memory"},
      {"dS", "last", EIO, "Input/output error"},
      {"dS", "last", EMFILE, "Too many open files"},
      {"dS", "last", ENFILE, "Too many open files in system"},
      {"dS", "last", ENOMEM, "Cannot allocate memory"},
      {"qS", "create", EIO, "Input/output error"},
      {"qS", "create", ENOMEM, "Cannot allocate memory"},
      {"qS", "last", EIO, "Input/output error"},
      {"qS", "last", EMFILE, "Too many open files"},
      {"rS", "create", ENFILE, "Too many open files in system"},
      {"rS", "last", EIO, "Input/output error"},
      {"dS", "create", ENOSPC, ""},
      {"dS", "last", EDQUOT, ""},
      {"qS", "create", EACCES, ""},
      {"rS", "last", ENOSPC, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.fault + " " + strerror(row.error));
    Sandbox box;
    box.write("lib.a", old_archive());
    box.write("new.o", "new\n");
    std::string operand = row.command[0] == 'd' ? "a.o" : "new.o";
    Result r = box.ar({row.command, "lib.a", operand},
                      {{"LD_PRELOAD", AR_FAULT_PRELOAD},
                       {"AR_FAULT_JOURNAL", row.fault},
                       {"AR_FAULT_JOURNAL_ERRNO", std::to_string(row.error)}});
    if (*row.text == '\0') {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(box.read("lib.a") == old_archive());
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, std::string("ar: lib.a.ar-journal: ") + row.text + "\n");
      EXPECT_TRUE(box.read("lib.a") == old_archive());
    }
    EXPECT_EQ(box.list(), (std::vector<std::string>{"lib.a", "new.o"}));
  }
}

// A journal's last write that fails once (no memory), and then the
// archive's device failing at any later write: without the journal, the
// copy back would have begun and left the archive torn. The staging file
// sits on another device where there is one, as under a TMPDIR elsewhere.
TEST(Journal, AJournalThatFailsOnceStopsTheUpdateWhereverTheDeviceFailsAfter) {
  for (const char* command : {"dS", "mS"}) {
    for (int from = 1; from <= 10; from++) {
      SCOPED_TRACE(std::string(command) + ", device failing from write " +
                   std::to_string(from));
      Sandbox box;
      box.write("lib.a", old_archive());
      char staging[] = "/dev/shm/ar-journal-test.XXXXXX";
      bool elsewhere = mkdtemp(staging) != nullptr;
      Result r = box.ar({command, "lib.a", "a.o"},
                        {{"LD_PRELOAD", AR_FAULT_PRELOAD},
                         {"AR_FAULT_JOURNAL", "last"},
                         {"AR_FAULT_JOURNAL_ERRNO", std::to_string(ENOMEM)},
                         {"AR_FAULT_EIO_FROM", std::to_string(from)},
                         {"AR_FAULT_EIO_DEVICE_OF", box.dir()},
                         {"AR_FAULT_NO_KERNEL_COPY", "1"},
                         {"TMPDIR", elsewhere ? staging : box.dir()}});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err.rfind("ar: lib.a.ar-journal: ", 0), 0u) << r.err;
      EXPECT_TRUE(box.read("lib.a") == old_archive());
      EXPECT_EQ(box.list(), std::vector<std::string>{"lib.a"});
      // A nameless staging file leaves nothing, so the directory goes.
      if (elsewhere) {
        EXPECT_EQ(rmdir(staging), 0);
      }
    }
  }
}

// At the descriptor limit a journal cannot be opened: the run stops rather
// than read an archive that may be torn. Without a journal, the lookup
// takes no descriptor.
// Runs the program with only descriptors 0 to limit - 1 allowed; those the
// test runner left open are closed first.
Result ar_with_descriptor_limit(const Sandbox& box, int limit,
                                const std::vector<std::string>& args, Env env = {}) {
  // The leak checker needs descriptors of its own at the end.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  return ar_from_shell(box,
                       "for fd in /proc/self/fd/*; do n=${fd##*/}; "
                       "if [ \"$n\" -gt 2 ]; then eval \"exec $n>&-\" 2>/dev/null; fi; "
                       "done; ulimit -n " +
                           std::to_string(limit) + " && ",
                       args, env);
}

TEST(Journal, AtTheDescriptorLimitAJournalIsNotReadPast) {
  Sandbox box;
  box.write("lib.a", old_archive());
  auto list_with_four_descriptors = [&box] {
    return ar_with_descriptor_limit(box, 4, {"t", "lib.a"});
  };
  Result whole = list_with_four_descriptors();
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(whole.out, "a.o\nb.o\nc.o\n");

  SKIP_WITHOUT_A_TORN_ARCHIVE(box);
  std::string torn = box.read("lib.a");
  Result r = list_with_four_descriptors();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ar: lib.a.ar-journal: Too many open files\n");
  EXPECT_TRUE(box.read("lib.a") == torn);
  EXPECT_TRUE(box.exists(kJournal));
}

// A large new member's file stays open until the copy back takes its data
// from it; short of descriptors, its data are staged as a small member's
// are (a few descriptors are kept free for the journal and its syncs), and
// the archive comes out the same.
TEST(Journal, LargeNewMembersAtTheDescriptorLimitAreStaged) {
  Sandbox box;
  box.write("s.o", std::string(300000, 's'));
  for (char fill : {'x', 'y', 'z'})
    box.write(std::string(1, fill) + ".o", std::string(2000000 + fill, fill));
  const std::vector<std::string> args = {"rS", "lib.a", "s.o", "x.o", "y.o", "z.o"};
  box.write("lib.a", archive({short_member("s.o", "old")}));
  ASSERT_EQ(box.ar(args).exit_code, 0);
  const std::string expected = box.read("lib.a");
  for (int limit : {7, 16, 64}) {
    SCOPED_TRACE(limit);
    box.write("lib.a", archive({short_member("s.o", "old")}));
    Result r = ar_with_descriptor_limit(box, limit, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(box.read("lib.a") == expected);
    EXPECT_FALSE(box.exists(kJournal));
  }
}

// q holds its journal by name, not by a descriptor: with the archive and
// one member file open at a time, five descriptors are enough, as they
// are without a journal.
TEST(Journal, AnAppendsJournalTakesNoDescriptorWhileFilesAreAppended) {
  Sandbox box;
  box.write("lib.a", old_archive());
  box.write("d.o", "dd");
  box.write("e.o", "eee");
  Result r = ar_with_descriptor_limit(box, 5, {"qS", "lib.a", "d.o", "e.o"},
                                      {{"AR_THREADS", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(box.read("lib.a") ==
              old_archive() + short_member("d.o", "dd", file_options(box, "d.o")) +
                  short_member("e.o", "eee", file_options(box, "e.o")));
  EXPECT_FALSE(box.exists(kJournal));
}

// A journal that a killed run left stays when the archive is removed (a
// make clean, or .DELETE_ON_ERROR, takes *.a only): it cannot be the journal
// of a new archive of that name, so the next update removes it, with one
// line, and creates the archive; a reader of the missing archive says only
// that it is missing.
TEST(Journal, AJournalWhoseArchiveWasRemovedIsClearedByTheNextUpdate) {
  for (const char* command : {"rcS", "qcS", "rS"}) {
    SCOPED_TRACE(command);
    Sandbox box;
    box.write("lib.a", old_archive());
    SKIP_WITHOUT_A_TORN_ARCHIVE(box);
    std::string journal_bytes = box.read(kJournal);
    ASSERT_EQ(unlink(box.path("lib.a").c_str()), 0);
    box.write("a.o", "aa");
    Result reader = box.ar({"t", "lib.a"});
    EXPECT_EQ(reader.exit_code, 1);
    EXPECT_EQ(reader.err, "ar: lib.a: No such file or directory\n");
    EXPECT_EQ(box.read(kJournal), journal_bytes);

    Result r = box.ar({command, "lib.a", "a.o"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, std::string("ar: lib.a.ar-journal: a stale undo journal, whose "
                                 "archive lib.a is gone; removed\n") +
                         (command[1] == 'c' ? "" : "ar: creating archive lib.a\n"));
    EXPECT_EQ(box.ar({"t", "lib.a"}).out, "a.o\n");
    EXPECT_FALSE(box.exists(kJournal));
  }
}

// A region of several chunks is read ahead on a second thread. A read that
// fails anywhere, an archive that ends early, a kill or a signal at any
// write and no thread to be had end the update as they do in one thread: the same
// status, messages and archive, the old one or the new one once the next
// command has put back what a kill left torn.
TEST(Journal, AJournalReadAheadEndsAsInOneThreadWhateverStopsIt) {
  std::vector<std::string> members = {short_member("a.o", std::string(1000, 'a'))};
  for (char letter = 'b'; letter <= 'i'; letter++)
    members.push_back(
        short_member(std::string(1, letter) + ".o", std::string(200001, letter)));
  std::string old_bytes = archive(members);
  std::string new_bytes =
      archive(std::vector<std::string>(members.begin() + 1, members.end()));
  const int64_t region = 8 + static_cast<int64_t>(members[0].size());
  const int64_t chunk = 256 * 1024;
  auto run = [&](Env faults, const char* threads) {
    Sandbox box;
    box.write("lib.a", old_bytes);
    faults["LD_PRELOAD"] = AR_FAULT_PRELOAD;
    faults["AR_FAULT_FILE"] = box.path("lib.a");
    faults["AR_THREADS"] = threads;
    Result r = box.ar({"dS", "lib.a", "a.o"}, faults);
    box.ar({"t", "lib.a"});  // puts back what a kill left torn
    std::string left = box.read("lib.a");
    EXPECT_TRUE(left == old_bytes || left == new_bytes) << threads;
    EXPECT_EQ(box.list(), std::vector<std::string>{"lib.a"}) << threads;
    return std::make_tuple(r.exit_code, r.term_signal, r.err, left == new_bytes);
  };
  std::vector<Env> rows = {{}, {{"AR_FAULT_THREADS", "0"}}};
  for (int64_t offset : {int64_t{100}, region, region + chunk - 1, region + 3 * chunk + 7,
                         static_cast<int64_t>(old_bytes.size()) - 1}) {
    rows.push_back({{"AR_FAULT_READ_AT", std::to_string(offset)}});
    rows.push_back({{"AR_FAULT_END_AT", std::to_string(offset)}});
  }
  // The write-like calls of d: the journal's header, seven chunks and its
  // trailer, then the copy back and the cut.
  // SIGKILL acts at once; SIGTERM waits while the journal is written and
  // the archive rewritten, then acts.
  for (int signal_number : {SIGKILL, SIGTERM})
    for (int at = 1; at <= 12; at++)
      rows.push_back({{"AR_FAULT_SIGNAL", std::to_string(signal_number)},
                      {"AR_FAULT_SIGNAL_AT", std::to_string(at)}});
  for (const Env& faults : rows) {
    std::string what;
    for (const auto& [name, value] : faults)
      what += name + "=" + value.value_or("") + " ";
    SCOPED_TRACE(what);
    auto serial = run(faults, "1");
    EXPECT_EQ(run(faults, "2"), serial);
    if (faults.empty()) {
      EXPECT_EQ(serial, std::make_tuple(0, 0, std::string(), true));
    }
    // An archive cut while it is read is damaged, wherever the cut lies.
    if (faults.count("AR_FAULT_END_AT") != 0) {
      EXPECT_EQ(serial, std::make_tuple(
                            1, 0, std::string("ar: lib.a: Invalid argument\n"), false));
    }
  }
}

}  // namespace
}  // namespace e2e
