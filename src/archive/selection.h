// Selecting members by the operands of the command line.
#pragma once

// Whether current_member's name names the same member as operand.
bool member_name_matches(const char* operand);

// Removes from the null-terminated list, and returns, the first operand that
// names current_member; null when none does. The list is indexed on the
// first call, so read it only through the functions below.
char* take_matching_operand(char** list);

// Whether every operand of the list has been taken.
bool operand_list_empty(char** list);

// The list with the taken operands removed, in their order.
char** remaining_operands(char** list);

// "%s: not found in archive" for every operand still in the list.
void report_unmatched_operands(char** list);

// The member loop of t, p and x: reads headers up to the next member that
// the operands select, passing over the others, and returns true; false at
// the end of the archive. Without operands every member is selected and
// *name is its own name; with operands *name is the operand that names the
// member, now taken from the list.
bool next_selected_member(char** operands, const char** name);

// The member loop of d, m and r, which keep what they do not select: reads
// the next header and returns true, false at the end of the archive.
// *operand is the operand that names the member, taken from the list, or
// null when none does.
bool next_member_and_operand(char** operands, const char** operand);

// Whether operands were given and every one of them has been taken, so that
// the rest of the archive need not be read.
bool every_operand_taken(char** operands);

// The end of a command: reports the operands that named no member and
// returns 1, or returns status when every operand was taken.
int finish_with_unmatched_operands(char** operands, int status);
