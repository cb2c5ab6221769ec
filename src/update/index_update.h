// The index tool's update of one archive: its table of contents made
// anew from the members' ELF symbols and written first, under the lock and
// the undo journal like every other update.
#pragma once
#include "update/rewrite.h"

// Indexes archive_path: every member that is an ELF relocatable object
// gives the global and weak symbols it defines; members that are not give
// none and stay as they are. A member that a stored table already names
// with the same offset and header is not read again. A table that fits the
// stored one's room is written over it; a larger one moves the members
// once, with room to spare. An archive whose table is already right, or
// that has no table and no symbol to give one, is left byte for byte. A
// damaged object ends the run (status 1) naming the member and the
// reason, the archive as it was.
void index_archive(const SymbolTableStamp& stamp);

// How many members the last index_archive read (for the tests of what it
// reads again).
int index_members_read();
