// The plan of a rewrite that moves the members that stay inside the archive
// itself: which kept bytes move in place and in what order, which bytes are
// written last (new ones, and kept ones that cannot move in place), and
// which old bytes the undo journal must hold because nothing else will.
//
// The moves keep their order: those toward the front go first, front to
// back, then those toward the end, back to front, each in steps no longer
// than its distance, so that a step never reads what another step (or
// itself) has written. Then the last phase writes the rest. Before a step
// writes over old bytes, they are either the source of a step already made
// (and so stand at its destination) or held in the journal: undoing the
// steps in reverse order puts every old byte back from one of the two.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Where a piece of the new archive comes from.
enum class ShiftSource : uint8_t {
  kArchive,  // old bytes of the archive at `source`
  kFile,     // another file (the staging file, a member file) at `source`
  kNewline,  // one pad byte, a newline
};

// A piece of the new archive that is not in its place already, in order.
struct ShiftSegment {
  int64_t destination;
  int64_t length;
  int64_t source;
  ShiftSource from;
  // kArchive: the piece keeps its order among the others that do (not a
  // member that m takes elsewhere), and may move in place.
  bool keeps_order;
  int fd = -1;  // kFile: the file open
};

// A step of the moves: length old bytes from `from` to `to`.
struct ShiftMove {
  int64_t from;
  int64_t to;
  int64_t length;
};

// Old bytes the journal holds, at journal_offset of its copy.
struct ShiftSaved {
  int64_t from;
  int64_t length;
  int64_t journal_offset;
};

struct ShiftPlan {
  std::vector<ShiftMove> moves;    // in the order they are made
  std::vector<size_t> last_phase;  // segments written after the moves
  std::vector<ShiftSaved> saved;   // by old offset, disjoint, not touching
  int64_t saved_length = 0;        // the journal's copy
};

// When a kept piece moves in place, and how long a step may be.
struct ShiftLimits {
  int64_t min_distance;  // nearer moves would need too many steps
  int64_t min_length;    // shorter pieces cost less to copy twice
  int64_t max_step;
};

// Plans segments (the new archive from its first changed byte, old_length
// and new_length its lengths before and after). False where moving in
// place would not save more bytes than the journal then holds.
bool shift_plan_make(const std::vector<ShiftSegment>& segments, int64_t old_length,
                     int64_t new_length, const ShiftLimits& limits, ShiftPlan* plan);

// Where the journal's copy holds the old byte at old_offset, which must be
// among the saved; -1 when it is not.
int64_t shift_saved_offset(const ShiftPlan& plan, int64_t old_offset);
