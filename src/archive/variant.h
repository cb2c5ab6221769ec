// The other variant of the "!<arch>\n" format, which many host tools write:
// a symbol table member "/" (or "/SYM64/") first, a name table "//" first or
// right behind it, short names ending in "/" ("add.o/"), and long names
// stored as "/N", the offset of the name in the name table, where each name
// ends with "/\n". This program reads such an archive under its real member
// names and updates it in its own form; an archive that mixes this form
// with the "#1/L" long names is read but never changed. A symbol table
// alone marks neither form: the index tool writes one in front of this
// program's own names too.
#pragma once
#include <cstddef>
#include <cstdint>

#include "archive/format.h"

// Forgets what the last archive's walk learned.
void variant_reset();
// Forgets it, and reads the name table of the archive open on fd from now
// on (-1: none); the reader calls it when it is attached to an archive.
void variant_attach(int fd);

// Where the member the reader has just read stands in the archive.
struct MemberPlace {
  int64_t offset;         // of its header
  int64_t data_offset;    // of its first data byte, behind a name area
  int64_t stored_length;  // header, size field and pad byte
};

// Called by the reader for every header it has read. Gives member its real
// name, or returns false for the symbol table and the name table, which are
// no members (the reader passes over them). A "/N" outside the name table,
// or a table where it must not be, is a format fault. In an archive opened
// for update, a member that mixes the two forms ends the run.
bool variant_adopt_member(Member& member, const MemberPlace& place);

// Whether the archive being worked on is of the variant, as far as the walk
// (or q's look at the first member) has seen.
bool variant_form_active();
// Offset of the first member behind the tables (8 without them).
int64_t variant_members_start();
// The end of the symbol table that stands first, in either form; -1 when
// the archive has none.
int64_t variant_symbol_table_end();
// The current member's "/N" reference into the archive's name table, or -1
// when its name stands in its header; *stored_length gets the length of the
// name as it stands there (a NUL in it included).
int64_t variant_current_long_name(size_t* stored_length);
// The name that reference points at in the archive's name table, and its
// length; valid until the next look-up. Faults end the run.
const char* variant_long_name_at(int64_t reference, size_t* length);

// Whether a new member named name goes into the name table ("/N") rather
// than its header ("name/"): a name over 15 bytes (under T only one that
// begins with a space, as in this program's own form).
bool variant_name_needs_table(const char* name);
// The 16-byte name field of the variant for a new member: "name/", under T
// cut to 15 bytes first, or "/reference" for a name in the table; filled
// with spaces, no NUL.
void variant_format_name_field(const char* name, int64_t reference, char* field);
// The 60-byte header of a name table of size bytes (name and size only).
void variant_format_name_table_header(int64_t size, char* header);

// How q appends to the archive open on fd, which it has not walked.
enum class VariantAppend {
  kOwnForm,  // not of the variant (by its first member): append as always
  kAppend,   // of the variant, no symbol table, only short new names
  kRewrite,  // a symbol table to leave out or a name to add to the table
};
VariantAppend variant_plan_quick_append(int fd, char** operands);

// The report for an archive that mixes the two forms, which a command was
// to change, and the end of the run with status 1.
[[noreturn]] void variant_refuse_update();
