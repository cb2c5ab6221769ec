// The table of contents' bytes: formatting, reading back, and the note of
// the members it was made from.
#include "archive/symbol_table.h"

#include <cstdio>
#include <cstring>

#include "archive/header_layout.h"

namespace {

// The note ends the table's data: records of offset and hash, their count
// and this mark.
constexpr char kNoteMark[] = "vm8idx1\n";
// sizeof counts the terminating NUL, which is not written: the mark is 8 bytes and the tail below
// 4 + 8 = 12.
constexpr size_t kNoteMarkLength = sizeof kNoteMark - 1;
constexpr size_t kRecordSize = 16;
constexpr size_t kNoteTail = 4 + kNoteMarkLength;

// The cast to unsigned char matters: a byte of 0x80 or more could otherwise be sign-extended and
// overwrite the higher bytes already gathered.
uint64_t big_endian_at(const char* bytes, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; i++)
    value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Fills from the last byte backwards and drops bits beyond width, so offsets above 32 bits need
// the wide form.
void put_big_endian(char* bytes, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; i--) {
    bytes[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

// Finds the note from the end of the data, so the gap behind the names may have any length. A note
// that is absent or does not fit leaves members_noted false without failing the parse.
void parse_note(const char* data, size_t size, size_t names_end, SymbolTable* table) {
  if (size < names_end + kNoteTail ||
      memcmp(data + size - kNoteMarkLength, kNoteMark, kNoteMarkLength) != 0)
    return;
  uint64_t count = big_endian_at(data + size - kNoteTail, 4);
  // Bounds count before the pointer arithmetic: with 101 bytes and names ending at 33, (101 - 33 -
  // 12) / 16 allows 3 records.
  if (count > (size - names_end - kNoteTail) / kRecordSize) return;
  const char* record = data + size - kNoteTail - count * kRecordSize;
  for (uint64_t i = 0; i < count; i++, record += kRecordSize)
    table->members.push_back(IndexedMember{static_cast<int64_t>(big_endian_at(record, 8)),
                                           big_endian_at(record + 8, 8)});
  table->members_noted = true;
}

}  // namespace

void symbol_table_clear(SymbolTable* table) {
  table->symbol_members.clear();
  table->names.clear();
  table->members.clear();
  table->members_noted = false;
}

// The two vectors grow together: the nth NUL-terminated name belongs to the nth offset. A NUL
// inside name would shift the pairs behind it.
void symbol_table_add(SymbolTable* table, int64_t member, const char* name,
                      size_t length) {
  table->symbol_members.push_back(member);
  table->names.insert(table->names.end(), name, name + length);
  table->names.push_back('\0');
}

uint64_t member_header_hash(const char* header, const char* name_area, size_t length) {
  uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  auto add = [&hash](const char* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
      hash ^= static_cast<unsigned char>(bytes[i]);
      hash *= 0x100000001b3ULL;
    }
  };
  add(header, HEADER_SIZE);
  add(name_area, length);
  return hash;
}

// Clears the table first, but a false return can leave the symbols read before the failure in it.
bool symbol_table_parse(const char* data, size_t size, bool wide, SymbolTable* table) {
  symbol_table_clear(table);
  int width = wide ? 8 : 4;
  if (size < static_cast<size_t>(width)) return false;
  uint64_t count = big_endian_at(data, width);
  // Every symbol takes its offset and at least a NUL.
  if (count > (size - static_cast<size_t>(width)) / static_cast<size_t>(width + 1))
    return false;
  // The names start behind the count and the offsets: at 4 * (3 + 1) = 16 for three symbols in the
  // narrow form. The check above keeps this product from overflowing.
  size_t names_at = static_cast<size_t>(width) * (count + 1);
  size_t at = names_at;
  for (uint64_t i = 0; i < count; i++) {
    // The search stops at the end of the data; with no bytes left it finds nothing and the table
    // is refused.
    const void* end = memchr(data + at, '\0', size - at);
    if (end == nullptr) return false;
    size_t length = static_cast<size_t>(static_cast<const char*>(end) - (data + at));
    auto member = static_cast<int64_t>(
        big_endian_at(data + static_cast<size_t>(width) * (i + 1), width));
    symbol_table_add(table, member, data + at, length);
    at += length + 1;
  }
  parse_note(data, size, at, table);
  return true;
}

bool symbol_table_needs_wide(const SymbolTable& table) {
  // 0xffffffff itself still fits in four bytes; one more needs the wide form.
  for (int64_t member : table.symbol_members)
    if (member > 0xffffffffLL) return true;
  return false;
}

size_t symbol_table_needed(const SymbolTable& table, bool wide) {
  size_t width = wide ? 8 : 4;
  return width * (table.symbol_members.size() + 1) + table.names.size() +
         table.members.size() * kRecordSize + kNoteTail;
}

// 93 needed bytes give 93 + 23 + 64 = 180, rounded up to 184. A multiple of 8 is even, so the
// member needs no pad byte.
size_t symbol_table_room_for(size_t needed) {
  size_t room = needed + needed / 4 + 64;
  return (room + 7) & ~size_t{7};
}

void symbol_table_format(const SymbolTable& table, bool wide, char* data, size_t room) {
  int width = wide ? 8 : 4;
  // Clears the gap between names and note, which nothing below writes.
  memset(data, 0, room);
  put_big_endian(data, table.symbol_members.size(), width);
  char* at = data + width;
  for (int64_t member : table.symbol_members) {
    put_big_endian(at, static_cast<uint64_t>(member), width);
    at += width;
  }
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!table.names.empty()) memcpy(at, table.names.data(), table.names.size());
  // The records are placed back from the end of the room, where parse_note looks for them; with
  // less room than needed they would overwrite the names.
  char* record = data + room - kNoteTail - table.members.size() * kRecordSize;
  for (const IndexedMember& member : table.members) {
    put_big_endian(record, static_cast<uint64_t>(member.offset), 8);
    put_big_endian(record + 8, member.header_hash, 8);
    record += kRecordSize;
  }
  put_big_endian(record, table.members.size(), 4);
  memcpy(record + 4, kNoteMark, kNoteMarkLength);
}

void symbol_table_format_header(bool wide, int64_t size, int64_t date, unsigned uid,
                                unsigned gid, char* header) {
  const HeaderLayout& layout = HEADER_LAYOUT;
  // One byte more than the header for snprintf's NUL, which the memcpy leaves out.
  char text[HEADER_SIZE + 1];
  snprintf(text, sizeof text, "%-*s%-*lld%-*u%-*u%-*o%-*lld`\n", layout.name.width,
           wide ? SYMBOL_TABLE_NAME_64 : SYMBOL_TABLE_NAME, layout.date.width,
           static_cast<long long>(date), layout.uid.width, uid, layout.gid.width, gid,
           layout.mode.width, 0U, layout.size.width, static_cast<long long>(size));
  memcpy(header, text, HEADER_SIZE);
}
