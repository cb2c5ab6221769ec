// The archive's table of contents as linkers read it: a first member "/"
// (or "/SYM64/" where an offset needs 64 bits) whose data is a big-endian
// count, one member offset per symbol and the symbols' NUL-terminated
// names. Behind the names, in the room a table keeps for later growth,
// this program notes every member the table was made from (its offset and
// a hash of its header), so that the index tool reads again only the
// members that changed; readers of the format pass over those bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// A member that the table was made from, symbols or not.
struct IndexedMember {
  int64_t offset;  // of its header in the archive
  uint64_t header_hash;
};

struct SymbolTable {
  std::vector<int64_t> symbol_members;  // per symbol: its member's offset
  std::vector<char> names;              // per symbol: its name and a NUL
  std::vector<IndexedMember> members;   // in archive order
  bool members_noted = false;           // the note behind the names was there
};

inline constexpr char SYMBOL_TABLE_NAME[] = "/";
inline constexpr char SYMBOL_TABLE_NAME_64[] = "/SYM64/";

void symbol_table_clear(SymbolTable* table);
void symbol_table_add(SymbolTable* table, int64_t member, const char* name,
                      size_t length);

// The hash of a member's header and name area that the note keeps.
uint64_t member_header_hash(const char* header, const char* name_area, size_t length);

// Reads a table's data (wide for "/SYM64/"). False when the count, offsets
// or names do not fit; the note is read when it is there and whole.
bool symbol_table_parse(const char* data, size_t size, bool wide, SymbolTable* table);

// Whether some offset of the table needs "/SYM64/".
bool symbol_table_needs_wide(const SymbolTable& table);
// The data bytes the table needs, note included.
size_t symbol_table_needed(const SymbolTable& table, bool wide);
// The room to give a table that no longer fits where it stands: what it
// needs and a quarter more, so that later updates seldom move the members.
size_t symbol_table_room_for(size_t needed);
// Writes the table into data[0, room), room >= symbol_table_needed: the
// count, offsets and names, NUL bytes, and the note at the end.
void symbol_table_format(const SymbolTable& table, bool wide, char* data, size_t room);
// The 60-byte header of a table of size data bytes, with its date and owner.
void symbol_table_format_header(bool wide, int64_t size, int64_t date, unsigned uid,
                                unsigned gid, char* header);
