// Unit tests of the shift's plan: made step by step over the old bytes,
// it leaves the new archive, reading no byte that a step wrote before, and
// the journal's copy holds every old byte that it needs or writes over
// without having moved it first.
#include "update/shift_plan.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct PlanCase {
  const char* label;
  std::vector<int64_t> lengths;  // of the old members
  std::vector<int> order;        // of the new archive; -1 for a new member
  int moved = -2;                // the one m takes elsewhere
};

TEST(ShiftPlan, MadeStepByStepItLeavesTheNewArchive) {
  const PlanCase cases[] = {
      {"d of the first", {300, 500, 200, 400}, {1, 2, 3}},
      {"d of the last but one", {300, 500, 200, 400}, {0, 1, 3}},
      {"m of the first to the end", {300, 500, 200, 400}, {1, 2, 3, 0}, 0},
      {"m of the last to the front", {300, 500, 200, 400}, {3, 0, 1, 2}, 3},
      {"r of the second by a longer one", {300, 500, 200, 400}, {0, -1, 2, 3}},
      {"one deleted, one moved to the end", {100, 70, 500, 90, 600}, {0, 2, 4, 3}, 3},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string old = "!<arch>\n";
    std::vector<int64_t> offsets;
    for (size_t index = 0; index < c.lengths.size(); index++) {
      offsets.push_back(static_cast<int64_t>(old.size()));
      old += std::string(static_cast<size_t>(c.lengths[index]),
                         static_cast<char>('a' + index));
    }
    std::string staging(777, 'N');
    std::string after = "!<arch>\n";
    std::vector<ShiftSegment> segments;
    for (int index : c.order) {
      auto destination = static_cast<int64_t>(after.size());
      if (index < 0) {
        segments.push_back(ShiftSegment{destination, 777, 0, ShiftSource::kFile, false});
        after += staging;
        continue;
      }
      int64_t length = c.lengths[static_cast<size_t>(index)];
      after += old.substr(static_cast<size_t>(offsets[static_cast<size_t>(index)]),
                          static_cast<size_t>(length));
      if (offsets[static_cast<size_t>(index)] != destination || !segments.empty())
        segments.push_back(ShiftSegment{destination, length,
                                        offsets[static_cast<size_t>(index)],
                                        ShiftSource::kArchive, index != c.moved});
    }
    ShiftPlan plan;
    ASSERT_TRUE(shift_plan_make(segments, static_cast<int64_t>(old.size()),
                                static_cast<int64_t>(after.size()), ShiftLimits{1, 1, 64},
                                &plan));
    // The journal's copy, and the archive as the steps leave it, with the
    // bytes each step wrote marked: a later step must not read them.
    std::string journal(static_cast<size_t>(plan.saved_length), '\0');
    for (const ShiftSaved& saved : plan.saved)
      journal.replace(
          static_cast<size_t>(saved.journal_offset), static_cast<size_t>(saved.length),
          old.substr(static_cast<size_t>(saved.from), static_cast<size_t>(saved.length)));
    std::string archive = old;
    std::vector<bool> written(std::max(old.size(), after.size()), false);
    archive.resize(written.size(), '\0');
    for (const ShiftMove& move : plan.moves) {
      for (int64_t at = 0; at < move.length; at++) {
        ASSERT_FALSE(written[static_cast<size_t>(move.from + at)])
            << "step reads a step's bytes";
        ASSERT_FALSE(written[static_cast<size_t>(move.to + at)])
            << "a byte written twice";
      }
      archive.replace(static_cast<size_t>(move.to), static_cast<size_t>(move.length),
                      archive.substr(static_cast<size_t>(move.from),
                                     static_cast<size_t>(move.length)));
      for (int64_t at = 0; at < move.length; at++)
        written[static_cast<size_t>(move.to + at)] = true;
    }
    for (size_t index : plan.last_phase) {
      const ShiftSegment& segment = segments[index];
      std::string bytes = staging.substr(0, static_cast<size_t>(segment.length));
      if (segment.from == ShiftSource::kArchive) {
        int64_t at = shift_saved_offset(plan, segment.source);
        ASSERT_GE(at, 0);
        bytes =
            journal.substr(static_cast<size_t>(at), static_cast<size_t>(segment.length));
      }
      archive.replace(static_cast<size_t>(segment.destination), bytes.size(), bytes);
    }
    archive.resize(after.size());
    EXPECT_TRUE(archive == after);
    // Every old byte written over that no step moved is in the copy.
    for (size_t at = 8; at < old.size(); at++) {
      bool overwritten = at >= after.size() || written[at] || archive[at] != old[at];
      bool moved = false;
      for (const ShiftMove& move : plan.moves)
        moved = moved || (static_cast<int64_t>(at) >= move.from &&
                          static_cast<int64_t>(at) < move.from + move.length);
      if (overwritten && !moved) {
        EXPECT_GE(shift_saved_offset(plan, static_cast<int64_t>(at)), 0) << at;
      }
    }
  }
}

// Nothing gained: no kept member moves far enough, or the journal would
// hold more than the moves spare.
TEST(ShiftPlan, IsRefusedWhereMovingInPlaceSavesNothing) {
  const std::vector<ShiftSegment> near = {
      ShiftSegment{8, 1000, 108, ShiftSource::kArchive, true}};
  ShiftPlan plan;
  EXPECT_FALSE(shift_plan_make(near, 1108, 1008, ShiftLimits{4096, 1, 64}, &plan));
  EXPECT_TRUE(shift_plan_make(near, 1108, 1008, ShiftLimits{100, 1, 64}, &plan));
  const std::vector<ShiftSegment> short_behind_long = {
      ShiftSegment{8, 10, 5008, ShiftSource::kArchive, true}};
  EXPECT_FALSE(
      shift_plan_make(short_behind_long, 5018, 18, ShiftLimits{1, 1, 64}, &plan));
}

}  // namespace
