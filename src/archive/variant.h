// The other variant of the "!<arch>\n" format, which many host tools write:
// a symbol table member "/" (or "/SYM64/") first, a name table "//" first or
// right behind it, short names ending in "/" ("add.o/"), and long names
// stored as "/N", the offset of the name in the name table, where each name
// ends with "/\n". This program reads such an archive under its real member
// names and never changes one, so the two variants are never mixed.
#pragma once

// Called by the reader for every header it has read. Gives current_member
// its real name, or returns false for the symbol table and the name table,
// which are no members (the reader passes over them). A "/N" outside the
// name table, or a table where it must not be, is a format fault. In an
// archive opened for update, a member of the variant ends the run.
bool variant_adopt_member();

// For q, which reads no member: ends the run when the archive's first
// member marks the variant. fd stands anywhere; it is not moved.
void variant_refuse_update_by_first_member(int fd);

// The report for an archive of the variant that a command was to change,
// and the end of the run with status 1.
[[noreturn]] void variant_refuse_update();
