// Unit tests of the undo journal: each kind of journal left behind is put
// back by the next open.
#include "update/journal.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/open_steps.h"
#include "archive/test_helpers.h"
#include "options/run_options.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/test_directory.h"
#include "update/archive_open.h"
#include "update/journal_identity.h"
#include "update/shift_plan.h"

namespace {

const std::string kOld = "!<arch>\n" + header({.name = "a.o", .size = "4"}) + "aaaa" +
                         header({.name = "b.o", .size = "6"}) + "bbbbbb" +
                         header({.name = "c.o", .size = "2"}) + "cc";
const std::string kStruck = "!<busy>\n";

std::string new_region;  // what the rewrite under test leaves from its region's start

void describe_new_region(int, int64_t, int64_t) {
  journal_new_bytes(new_region.data(), new_region.size());
}

// The archive with its signature standing, as a recovery leaves it.
std::string whole(const std::string& archive) { return "!<arch>\n" + archive.substr(8); }

class JournalTest : public ArchiveFileTest {
 protected:
  JournalTest() : ArchiveFileTest("journal_test") {}
  void SetUp() override {
    ArchiveFileTest::SetUp();
    journal_path_ = path_ + ".ar-journal";
    std::ofstream(path_, std::ios::binary) << kOld;
  }
  void TearDown() override {
    journal_kept_at_finish = false;
    journal_reset();
    ArchiveFileTest::TearDown();
  }

  // Writes text over the archive from offset on and cuts it behind, as a
  // rewrite does.
  void overwrite(int fd, int64_t offset, const std::string& text) {
    ASSERT_TRUE(write_all_at(fd, text.data(), text.size(), offset));
    ASSERT_EQ(ftruncate(fd, offset + static_cast<int64_t>(text.size())), 0);
  }

  // Opens the archive as a reader would, which recovers, and closes it.
  void open_as_reader() { archive_close(archive_open(O_RDONLY)); }

  std::string journal_path_;
};

// Each kind of journal, left as a run killed at the end of its work leaves
// it, puts back the old archive byte for byte, or (a shrinking rewrite that
// was done) keeps the new one; either way the journal goes.
TEST_F(JournalTest, AJournalLeftBehindIsPutBackByTheNextOpen) {
  const int64_t b_offset = 8 + 60 + 4;
  struct Case {
    const char* label;
    bool append;
    std::string written;  // from b.o's header on
    bool shrinks_to_new;
  } cases[] = {
      {"append", true, "", false},
      {"rewrite of the same length", false, std::string(kOld.size() - b_offset, 'x'),
       false},
      {"growing rewrite", false, std::string(kOld.size(), 'x'), false},
      {"shrinking rewrite", false, "xy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << kOld;
    int fd = archive_open(O_RDWR);
    journal_kept_at_finish = true;
    if (c.append) {
      ASSERT_TRUE(journal_begin_append(fd, static_cast<int64_t>(kOld.size())));
      overwrite(fd, static_cast<int64_t>(kOld.size()), "appended member");
    } else {
      int64_t new_length = b_offset + static_cast<int64_t>(c.written.size());
      new_region = c.written;
      ASSERT_TRUE(journal_begin_rewrite(fd, b_offset, new_length,
                                        static_cast<int64_t>(kOld.size()), new_length,
                                        describe_new_region));
      overwrite(fd, b_offset, c.written);
    }
    journal_finish(fd);
    journal_kept_at_finish = false;
    archive_close(fd);
    std::string left = read_file(path_);
    ASSERT_EQ(left.substr(0, 8), kStruck);
    ASSERT_TRUE(std::filesystem::exists(journal_path_));

    open_as_reader();
    EXPECT_TRUE(read_file(path_) == (c.shrinks_to_new ? whole(left) : kOld));
    EXPECT_FALSE(std::filesystem::exists(journal_path_));
  }
}

TEST_F(JournalTest, AFinishedJournalLeavesNothingBehind) {
  int fd = archive_open(O_RDWR);
  new_region = kOld.substr(20, 12);
  ASSERT_TRUE(journal_begin_rewrite(fd, 8, 20, static_cast<int64_t>(kOld.size()), 20,
                                    describe_new_region));
  EXPECT_TRUE(std::filesystem::exists(journal_path_));
  EXPECT_EQ(read_file(path_).substr(0, 8), kStruck);
  journal_finish(fd);
  archive_close(fd);
  EXPECT_EQ(read_file(path_).substr(0, 8), "!<arch>\n");
  EXPECT_EQ(std::filesystem::directory_iterator(directory_)->path(), path_);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_),
                          std::filesystem::directory_iterator()),
            1);
}

using JournalDeathTest = JournalTest;

TEST_F(JournalDeathTest, AForeignFileStopsAnUpdateAndAReaderIgnoresIt) {
  std::ofstream(journal_path_, std::ios::binary) << std::string(200, 'j');
  EXPECT_EXIT(
      archive_open(O_RDWR), ::testing::ExitedWithCode(1),
      "lib.a.ar-journal \\(owner: root, uid 0\\): not an undo journal of .*lib.a; "
      "the archive is not updated while it is there; remove it to update the "
      "archive\n$");
  open_as_reader();
  EXPECT_EQ(read_file(journal_path_), std::string(200, 'j'));
  EXPECT_TRUE(read_file(path_) == kOld);
}

// A journal's rollback that can neither remove nor strike out its journal
// (here a directory has taken the name) warns and lets the report that ran
// it go on; at the end of an update the same is the run's fatal report.
TEST_F(JournalDeathTest, AJournalThatCannotGoWarnsInARollbackAndEndsAnUpdate) {
  const std::string short_name = program_invocation_short_name;
  const std::string cannot_go = short_name + ": .*lib.a.ar-journal: Is a directory\n";
  auto begin_and_take_the_name = [this] {
    int fd = archive_open(O_RDWR);
    if (!journal_begin_append(fd, static_cast<int64_t>(kOld.size()))) abort();
    std::filesystem::rename(journal_path_, directory_ + "/moved");
    std::filesystem::create_directory(journal_path_);
    return fd;
  };
  EXPECT_EXIT(
      {
        begin_and_take_the_name();
        fatal_with_text("the fault");
      },
      ::testing::ExitedWithCode(1), "^" + cannot_go + short_name + ": the fault\n$");
  std::filesystem::remove(journal_path_);  // what the child left
  std::filesystem::remove(directory_ + "/moved");
  EXPECT_EXIT(
      {
        journal_finish(begin_and_take_the_name());
        exit(0);
      },
      ::testing::ExitedWithCode(1), "^" + cannot_go + "$");
}

// A journal knows its archive by the bytes the update leaves, even where
// the file system names no archive (no birth time, no generation): a run
// killed anywhere in its copy back is put back, an archive made anew in the
// same file is not touched.
std::string member_of(char fill) {
  return header({.name = std::string(1, fill) + ".o", .size = "3000"}) +
         std::string(3000, fill);
}

const std::string kLarger =
    "!<arch>\n" + member_of('a') + member_of('b') + member_of('c') + member_of('d');
const std::string kAfterDelete =
    "!<arch>\n" + member_of('b') + member_of('c') + member_of('d');
class JournalProofTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    journal_identity_unreported = true;
  }
  void TearDown() override {
    journal_identity_unreported = false;
    JournalTest::TearDown();
  }

  // d of a.o, killed once it wrote `written` bytes of its new region.
  void kill_delete_after(size_t written) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << kLarger;
    new_region = kAfterDelete.substr(8);
    int fd = archive_open(O_RDWR);
    journal_kept_at_finish = true;
    ASSERT_TRUE(journal_begin_rewrite(fd, 8, static_cast<int64_t>(kAfterDelete.size()),
                                      static_cast<int64_t>(kLarger.size()),
                                      static_cast<int64_t>(kAfterDelete.size()),
                                      describe_new_region));
    ASSERT_TRUE(write_all_at(fd, new_region.data(), written, 8));
    journal_finish(fd);
    journal_kept_at_finish = false;
    archive_close(fd);
    ASSERT_TRUE(std::filesystem::exists(journal_path_));
  }
};

TEST_F(JournalProofTest, AKilledCopyBackIsPutBackWhereverItStopped) {
  for (size_t written : {size_t{0}, size_t{1}, size_t{511}, size_t{700}, size_t{4000},
                         kAfterDelete.size() - 9}) {
    SCOPED_TRACE(written);
    kill_delete_after(written);
    open_as_reader();
    EXPECT_TRUE(read_file(path_) == kLarger);
    EXPECT_FALSE(std::filesystem::exists(journal_path_));
  }
}

// Bytes written over the archive in place (cp, cat >, rsync --inplace)
// keep its inode and birth time: only the proof tells. With the signature
// standing, the journal is stale whatever the bytes: a reader leaves it, an
// update removes it; struck (another torn archive), it is stale unless the
// bytes are what the update can leave.
TEST_F(JournalProofTest, AnArchiveMadeAnewInTheSameFileIsNotTouched) {
  struct Case {
    const char* label;
    std::string made_anew;  // as long as the old archive
  } cases[] = {
      {"other members of the same sizes",
       "!<arch>\n" + member_of('w') + member_of('x') + member_of('y') + member_of('z')},
      {"the same members but the last",
       "!<arch>\n" + member_of('a') + member_of('b') + member_of('c') + member_of('z')},
      {"the same members but the first",
       "!<arch>\n" + member_of('z') + member_of('b') + member_of('c') + member_of('d')},
      {"the new members in front, then others",
       "!<arch>\n" + member_of('b') + member_of('c') + member_of('z') + member_of('d')},
  };
  for (bool struck : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label + std::string(struck ? ", struck" : ""));
      ASSERT_EQ(c.made_anew.size(), kLarger.size());
      std::string made_anew = struck ? kStruck + c.made_anew.substr(8) : c.made_anew;
      kill_delete_after(2000);
      std::string journal = read_file(journal_path_);
      // Written over in place: the same inode, as a copy over it leaves.
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << made_anew;
      if (struck) {
        EXPECT_EXIT(open_as_reader(), ::testing::ExitedWithCode(1),
                    "a stale undo journal, not of .*lib.a as it is now; ignored\n.*"
                    "lib.a: Invalid argument");
      } else {
        open_as_reader();
      }
      EXPECT_TRUE(read_file(path_) == made_anew);
      EXPECT_TRUE(read_file(journal_path_) == journal);
      if (!struck) {
        archive_close(archive_open(O_RDWR));
        EXPECT_TRUE(read_file(path_) == made_anew);
        EXPECT_FALSE(std::filesystem::exists(journal_path_));
      }
      std::filesystem::remove(journal_path_);
    }
  }
}

// A new member of a MiB or more is known by its two ends: r of the middle
// member by such a file, killed anywhere in its copy back, is put back; an
// archive made anew in the same file, struck, whose member ends differ, is
// not touched.
std::string large_file_path;  // the staged bytes of the rewrite under test

void describe_large_member(int, int64_t, int64_t) {
  int fd = open(large_file_path.c_str(), O_RDONLY);
  journal_new_bytes_from_file(fd, 0,
                              static_cast<int64_t>(read_file(large_file_path).size()));
  close(fd);
}

TEST_F(JournalProofTest, ALargeNewMemberIsKnownByItsEnds) {
  const std::string large =
      header({.name = "n.o", .size = "2000000"}) + std::string(2000000, 'n');
  const std::string old_large =
      header({.name = "o.o", .size = "2000000"}) + std::string(2000000, 'o');
  const std::string before = "!<arch>\n" + member_of('a');
  const std::string after = member_of('c');
  const std::string old_archive = before + old_large + after;
  large_file_path = directory_ + "/staged";
  std::ofstream(large_file_path, std::ios::binary) << large;
  const auto start = static_cast<int64_t>(before.size());
  const auto end = start + static_cast<int64_t>(large.size());
  for (size_t written : {size_t{0}, size_t{100}, size_t{512}, size_t{700},
                         large.size() / 2, large.size() - 600, large.size()}) {
    SCOPED_TRACE(written);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << old_archive;
    int fd = archive_open(O_RDWR);
    journal_kept_at_finish = true;
    ASSERT_TRUE(journal_begin_rewrite(
        fd, start, end, static_cast<int64_t>(old_archive.size()),
        static_cast<int64_t>(old_archive.size()), describe_large_member));
    ASSERT_TRUE(write_all_at(fd, large.data(), written, start));
    journal_finish(fd);
    journal_kept_at_finish = false;
    archive_close(fd);
    open_as_reader();
    EXPECT_TRUE(read_file(path_) == old_archive);
    EXPECT_FALSE(std::filesystem::exists(journal_path_));
  }
  // Killed half way, then another archive of the same sizes copied over it.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << old_archive;
  int fd = archive_open(O_RDWR);
  journal_kept_at_finish = true;
  ASSERT_TRUE(journal_begin_rewrite(
      fd, start, end, static_cast<int64_t>(old_archive.size()),
      static_cast<int64_t>(old_archive.size()), describe_large_member));
  journal_finish(fd);
  journal_kept_at_finish = false;
  archive_close(fd);
  const std::string other = kStruck + before.substr(8) +
                            header({.name = "o.o", .size = "2000000"}) +
                            std::string(2000000, 'x') + after;
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << other;
  EXPECT_EXIT(open_as_reader(), ::testing::ExitedWithCode(1), "a stale undo journal");
  EXPECT_TRUE(read_file(path_) == other);
}

TEST_F(JournalProofTest, AnAppendIsCutBackOnlyFromItsOwnArchive) {
  for (bool made_anew : {false, true}) {
    SCOPED_TRACE(made_anew ? "made anew" : "its own");
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << kLarger;
    int fd = archive_open(O_RDWR);
    journal_kept_at_finish = true;
    ASSERT_TRUE(journal_begin_append(fd, static_cast<int64_t>(kLarger.size())));
    overwrite(fd, static_cast<int64_t>(kLarger.size()), member_of('e'));
    journal_finish(fd);
    journal_kept_at_finish = false;
    archive_close(fd);
    std::string other = "!<arch>\n" + member_of('w') + member_of('x') + member_of('y') +
                        member_of('z') + member_of('e');
    if (made_anew)
      std::ofstream(path_, std::ios::binary | std::ios::trunc)
          << kStruck + other.substr(8);
    if (made_anew) {
      EXPECT_EXIT(open_as_reader(), ::testing::ExitedWithCode(1), "a stale undo journal");
    } else {
      open_as_reader();
    }
    EXPECT_TRUE(read_file(path_) == (made_anew ? kStruck + other.substr(8) : kLarger));
    EXPECT_EQ(std::filesystem::exists(journal_path_), made_anew);
    std::filesystem::remove(journal_path_);
  }
}

}  // namespace

// A rewrite that moves its kept members inside the archive, killed at
// every step of it (before the step, halfway through, one byte short of
// its end), is put back by the next open; the steps are the shortest the
// plan allows, so that each move takes several, each shorter than the
// distance. Killed once the archive was cut to a shorter length, the new
// archive stays.
struct ShiftCase {
  const char* label;
  // The new archive: a kept member by its index (the moved one marked by
  // '*' before it), or a new member's text as "+TEXT".
  std::vector<std::string> order;
};

class JournalShiftTest : public JournalTest {
 protected:
  const std::vector<std::string> members_ = {
      header({.name = "a.o", .size = "300"}) + std::string(300, 'a'),
      header({.name = "b.o", .size = "501"}) + std::string(501, 'b') + "\n",
      header({.name = "c.o", .size = "200"}) + std::string(200, 'c'),
      header({.name = "d.o", .size = "400"}) + std::string(400, 'd')};

  std::string old_archive() const {
    std::string archive = "!<arch>\n";
    for (const std::string& member : members_) archive += member;
    return archive;
  }

  int64_t old_offset(size_t index) const {
    int64_t offset = 8;
    for (size_t at = 0; at < index; at++)
      offset += static_cast<int64_t>(members_[at].size());
    return offset;
  }

  // The segments of the new order from its first changed byte, new member
  // bytes written into the staging file; the new archive in *after.
  std::vector<ShiftSegment> segments_of(const ShiftCase& c, int staging_fd,
                                        std::string* after, int64_t* region_start) {
    std::vector<ShiftSegment> segments;
    *after = "!<arch>\n";
    int64_t staged = 0;
    *region_start = -1;
    for (const std::string& item : c.order) {
      auto destination = static_cast<int64_t>(after->size());
      ShiftSegment segment{};
      if (item[0] == '+') {
        std::string bytes =
            header({.name = "new.o", .size = std::to_string(item.size() - 1)}) +
            item.substr(1);
        if (bytes.size() % 2) bytes += "\n";
        EXPECT_TRUE(write_all_at(staging_fd, bytes.data(), bytes.size(), staged));
        segment = ShiftSegment{destination, static_cast<int64_t>(bytes.size()),
                               staged,      ShiftSource::kFile,
                               false,       staging_fd};
        staged += static_cast<int64_t>(bytes.size());
        *after += bytes;
      } else {
        bool moved = item[0] == '*';
        size_t index = std::stoul(item.substr(moved ? 1 : 0));
        segment = ShiftSegment{destination, static_cast<int64_t>(members_[index].size()),
                               old_offset(index), ShiftSource::kArchive, !moved};
        *after += members_[index];
        if (segment.source == destination) continue;
      }
      if (*region_start < 0) *region_start = destination;
      segments.push_back(segment);
    }
    return segments;
  }

  // Runs the shift up to step `stop`, of which it writes `part` bytes (all
  // of the steps before it), and lets the journal go as a kill would.
  void run_until(const std::vector<ShiftSegment>& segments, const ShiftPlan& plan,
                 int64_t region_start, int64_t old_length, int64_t new_length,
                 size_t stop, int64_t part) {
    int fd = archive_open(O_RDWR);
    ASSERT_TRUE(
        journal_begin_shift(fd, segments, plan, region_start, old_length, new_length));
    auto write_from = [&](int from_fd, int64_t from, int64_t to, int64_t length) {
      std::string bytes(static_cast<size_t>(length), '\0');
      ASSERT_TRUE(read_all_at(from_fd, bytes.data(), bytes.size(), from));
      ASSERT_TRUE(write_all_at(fd, bytes.data(), bytes.size(), to));
    };
    size_t steps = plan.moves.size() + (new_length < old_length ? 2 : 1);
    for (size_t step = 0; step <= stop && step < steps; step++) {
      journal_shift_step(step);
      int64_t budget = step == stop ? part : INT64_MAX;
      if (step < plan.moves.size()) {
        const ShiftMove& move = plan.moves[step];
        write_from(fd, move.from, move.to, std::min(budget, move.length));
      } else if (step == plan.moves.size()) {
        for (size_t index : plan.last_phase) {
          const ShiftSegment& segment = segments[index];
          int64_t length = std::min(budget, segment.length);
          budget -= length;
          if (segment.from == ShiftSource::kFile)
            write_from(segment.fd, segment.source, segment.destination, length);
          else if (segment.from == ShiftSource::kArchive)
            write_from(journal_fd(), journal_shift_source(plan, segment.source),
                       segment.destination, length);
        }
      } else if (budget > 0) {
        ASSERT_EQ(ftruncate(fd, new_length), 0);
      }
    }
    journal_kept_at_finish = true;
    journal_finish(fd);
    journal_kept_at_finish = false;
    archive_close(fd);
  }
};

TEST_F(JournalShiftTest, AShiftKilledAtAnyStepIsPutBack) {
  const ShiftCase cases[] = {
      {"d of the first member: all move toward the front", {"1", "2", "3"}},
      {"d of the last but one: the last moves", {"0", "1", "3"}},
      {"m of the first to the end", {"1", "2", "3", "*0"}},
      {"m of the last to the front: all move toward the end", {"*3", "0", "1", "2"}},
      {"r by a longer member: those behind move toward the end",
       {"0", "+" + std::string(700, 'n'), "2", "3"}},
      {"r by a shorter member", {"0", "+" + std::string(33, 'n'), "2", "3"}},
  };
  const ShiftLimits limits{1, 1, 64};
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(c.label);
    int staging_fd = open(directory_.c_str(), O_TMPFILE | O_RDWR, 0600);
    ASSERT_NE(staging_fd, -1);
    std::string after;
    int64_t region_start;
    std::vector<ShiftSegment> segments =
        segments_of(c, staging_fd, &after, &region_start);
    const std::string old = old_archive();
    auto old_length = static_cast<int64_t>(old.size());
    auto new_length = static_cast<int64_t>(after.size());
    ShiftPlan plan;
    ASSERT_TRUE(shift_plan_make(segments, old_length, new_length, limits, &plan));
    ASSERT_GT(plan.moves.size(), 3u);
    size_t steps = plan.moves.size() + (new_length < old_length ? 2 : 1);
    for (size_t stop = 0; stop < steps; stop++) {
      for (int64_t part : {int64_t{0}, int64_t{31}, int64_t{63}}) {
        SCOPED_TRACE("step " + std::to_string(stop) + ", " + std::to_string(part) +
                     " bytes of it");
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << old;
        run_until(segments, plan, region_start, old_length, new_length, stop, part);
        ASSERT_TRUE(std::filesystem::exists(journal_path_));
        open_as_reader();
        bool cut = stop == steps - 1 && new_length < old_length && part > 0;
        EXPECT_TRUE(read_file(path_) == (cut ? after : old));
        EXPECT_FALSE(std::filesystem::exists(journal_path_));
      }
    }
    close(staging_fd);
  }
}
