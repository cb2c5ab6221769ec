// Where r and m put the members that no operand took, and r the members it
// replaces or keeps in place: the front list until the position member is
// met, the back list from then on.
#pragma once
#include "update/rewrite.h"

struct Positioning {
  bool pending;  // a, b or i given and the position member not met yet
  RewriteList current = RewriteList::kFront;
};

Positioning positioning_start();

// The list that current_member, or the member that takes its place, goes
// to; when it is the position member, it is met now.
RewriteList positioning_list_for_member(Positioning* state);

// Takes current_member over unchanged into the list the state gives.
void positioning_keep_member(Positioning* state);

// At the end of the archive: false (after the report) when the position
// member was never met.
bool positioning_found(const Positioning& state);
