// Planning an in-place shift: the moves in a safe order, the last phase,
// and the old bytes the journal must hold.
#include "update/shift_plan.h"

#include <algorithm>

namespace {

struct Range {
  int64_t start;
  int64_t end;
};

// Sorts and joins ranges that overlap or touch.
void join(std::vector<Range>* ranges) {
  std::sort(ranges->begin(), ranges->end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> joined;
  for (const Range& range : *ranges) {
    if (range.end <= range.start) continue;
    if (!joined.empty() && range.start <= joined.back().end)
      joined.back().end = std::max(joined.back().end, range.end);
    else
      joined.push_back(range);
  }
  ranges->swap(joined);
}

// The parts of `from` that `take` does not cover; both joined.
std::vector<Range> subtract(const std::vector<Range>& from,
                            const std::vector<Range>& take) {
  std::vector<Range> left;
  size_t next = 0;
  for (Range range : from) {
    while (next < take.size() && take[next].end <= range.start) next++;
    for (size_t at = next; at < take.size() && take[at].start < range.end; at++) {
      if (take[at].start > range.start)
        left.push_back(Range{range.start, take[at].start});
      range.start = std::max(range.start, take[at].end);
    }
    if (range.start < range.end) left.push_back(range);
  }
  return left;
}

// Splits a move into steps no longer than its distance or max_step, front
// to back for a move toward the front, back to front for one toward the end.
void add_steps(const ShiftSegment& segment, int64_t max_step,
               std::vector<ShiftMove>* steps) {
  int64_t distance = segment.destination - segment.source;
  int64_t step = std::min(max_step, distance < 0 ? -distance : distance);
  for (int64_t done = 0; done < segment.length; done += step) {
    int64_t length = std::min(step, segment.length - done);
    int64_t at = distance < 0 ? done : segment.length - done - length;
    steps->push_back(ShiftMove{segment.source + at, segment.destination + at, length});
  }
}

}  // namespace

bool shift_plan_make(const std::vector<ShiftSegment>& segments, int64_t old_length,
                     int64_t new_length, const ShiftLimits& limits, ShiftPlan* plan) {
  *plan = ShiftPlan{};
  std::vector<ShiftMove> forward;
  std::vector<size_t> backward;  // segments that move toward the end
  std::vector<Range> written, sources, must_hold;
  int64_t last_source_end = 0;
  int64_t moved = 0;
  for (size_t index = 0; index < segments.size(); index++) {
    const ShiftSegment& segment = segments[index];
    int64_t distance = segment.destination - segment.source;
    bool moves = segment.from == ShiftSource::kArchive && segment.keeps_order &&
                 segment.length >= limits.min_length &&
                 (distance >= limits.min_distance || -distance >= limits.min_distance) &&
                 segment.source >= last_source_end;
    written.push_back(Range{segment.destination, segment.destination + segment.length});
    if (moves) {
      moved += segment.length;
      if (distance < 0)
        add_steps(segment, limits.max_step, &forward);
      else
        backward.push_back(index);
      sources.push_back(Range{segment.source, segment.source + segment.length});
      last_source_end = segment.source + segment.length;
      continue;
    }
    plan->last_phase.push_back(index);
    if (segment.from == ShiftSource::kArchive)
      must_hold.push_back(Range{segment.source, segment.source + segment.length});
  }
  if (forward.empty() && backward.empty()) return false;
  plan->moves = std::move(forward);
  // Toward the end: the move nearest the end first.
  for (auto index = backward.rbegin(); index != backward.rend(); ++index)
    add_steps(segments[*index], limits.max_step, &plan->moves);

  // Old bytes written over or cut off, that no step takes elsewhere first,
  // and those that the last phase copies from the journal.
  for (Range& range : written) range.end = std::min(range.end, old_length);
  if (new_length < old_length) written.push_back(Range{new_length, old_length});
  join(&written);
  join(&sources);
  std::vector<Range> held = subtract(written, sources);
  held.insert(held.end(), must_hold.begin(), must_hold.end());
  join(&held);
  for (const Range& range : held) {
    plan->saved.push_back(
        ShiftSaved{range.start, range.end - range.start, plan->saved_length});
    plan->saved_length += range.end - range.start;
  }
  return moved > plan->saved_length;
}

int64_t shift_saved_offset(const ShiftPlan& plan, int64_t old_offset) {
  auto found = std::upper_bound(
      plan.saved.begin(), plan.saved.end(), old_offset,
      [](int64_t value, const ShiftSaved& saved) { return value < saved.from; });
  if (found == plan.saved.begin()) return -1;
  --found;
  if (old_offset >= found->from + found->length) return -1;
  return found->journal_offset + old_offset - found->from;
}
