#include "commands/positioning.h"

#include <err.h>

#include "archive/archive.h"
#include "archive/selection.h"
#include "driver/options.h"
#include "support/terminal_text.h"

Positioning positioning_start() {
  return Positioning{(option_flags & (OPT_AFTER | OPT_BEFORE)) != 0};
}

void positioning_keep_member(Positioning* state) {
  if (state->pending && member_name_matches(position_name)) {
    state->pending = false;
    if (option_flags & OPT_BEFORE) {
      state->current = RewriteList::kBack;
      rewrite_keep_member(state->current);
    } else {
      rewrite_keep_member(state->current);
      state->current = RewriteList::kBack;
    }
    return;
  }
  rewrite_keep_member(state->current);
}

bool positioning_found(const Positioning& state) {
  if (!state.pending) return true;
  warnx("%s: archive member not found", shown_text(stderr, position_operand));
  return false;
}
