// Rewriting an archive in place. The commands that rewrite (d, m, r) describe
// the new member sequence piece by piece; rewrite_finish then writes only
// what differs from the old archive. Every byte to be written is held
// before the archive is touched: new members in a staging file, kept ones
// of the changed region in the undo journal (update/journal.h), or, where
// no journal can be made, staged too.
#pragma once
#include <sys/stat.h>
#include <cstdint>

#include "update/table_placement.h"

struct SymbolTable;

enum class RewriteList { kFront, kMoved, kBack };

// Creates the staging file; call after archive_open, before the walk.
void rewrite_begin();

// Takes current_member over unchanged into the list and moves the reader
// past it.
void rewrite_keep_member(RewriteList list);

// For the index tool, which walks the headers itself: takes the member whose
// header stands at offset over unchanged, stored_length bytes from its header
// to its pad byte; pad_rewritten when that pad byte is not a newline (a copy
// makes it one). Only for an archive of this program's own form.
void rewrite_keep_stored_member(int64_t offset, int64_t stored_length,
                                bool pad_rewritten);

// Writes a new member from the file open on fd (path as the operand reads,
// status its fstat) into the staging file and appends it to the list.
void rewrite_add_file(RewriteList list, int fd, const char* path,
                      const struct stat& status);

// Called before files are added at the end: when every member so far stays
// where it is, returns true and the caller appends the new members straight
// behind the archive's end (update/member_append.h), positioned there,
// instead of through the staging file. All of them stay, or none: a fatal
// error cuts the archive back to its old length.
bool rewrite_prepare_append(int archive_fd);

// For the index tool: the table of contents of the new sequence, its
// symbols and members given by the offsets their headers have in the
// archive now. rewrite_finish puts it first, with the offsets the members
// get, where the old table stands when it fits its room, else with room to
// spare; a table whose data come out as they stand stays as it is. The
// table is read in rewrite_finish and must live until then.
void rewrite_set_symbol_table(const SymbolTable* table, const SymbolTableStamp& stamp);

// Writes the new sequence (front, moved, back) over the archive behind its
// signature and cuts the archive to its new length. An archive of this
// program's own form with a table of contents keeps it in its place and
// room, renewed: the symbols of the members that stay point where those
// members go, those of the others are left out (the index tool adds them);
// nothing of the table ever points into another member.
void rewrite_finish(int archive_fd);
