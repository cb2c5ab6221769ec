// Which rewrite list a member goes to around the position member of a, b
// and i, and the report of a position member that is missing.
#include "commands/positioning.h"

#include <err.h>

#include "archive/selection.h"
#include "options/run_options.h"
#include "support/terminal_text.h"

Positioning positioning_start() {
  return Positioning{(option_flags & (OPT_AFTER | OPT_BEFORE)) != 0};
}

RewriteList positioning_list_for_member(Positioning* state) {
  if (!state->pending || !member_name_matches(position_name)) return state->current;
  state->pending = false;
  // With b or i the position member opens the back list; with a it closes
  // the front list.
  RewriteList list =
      (option_flags & OPT_BEFORE) ? RewriteList::kBack : RewriteList::kFront;
  state->current = RewriteList::kBack;
  return list;
}

void positioning_keep_member(Positioning* state) {
  rewrite_keep_member(positioning_list_for_member(state));
}

// The report for a position member that the archive does not hold.
static void report_not_found() {
  warnx("%s: archive member not found", shown_text(stderr, position_operand));
}

bool positioning_found(const Positioning& state) {
  if (!state.pending) return true;
  report_not_found();
  return false;
}
