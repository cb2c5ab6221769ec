// Placing the table of contents of a rewrite: the stored table read, the
// symbols moved, the room chosen, the bytes made.
#include "update/table_placement.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/format.h"
#include "archive/header_layout.h"
#include "archive/reports.h"
#include "archive/symbol_table.h"
#include "options/run_options.h"
#include "support/alloc.h"
#include "support/io.h"

namespace {

// The table of contents as it stands in the archive and as it comes out;
// process-wide, since a fatal report may end the run in between.
struct TablePlacement {
  const std::vector<MemberMove>* moves = nullptr;  // sorted by the old offset
  const SymbolTable* new_table = nullptr;
  SymbolTable stored;
  SymbolTable placed;
  char* old_bytes = nullptr;  // header, data and pad of the stored table
  int64_t old_length = 0;     // its stored length, 0 without one
  char* new_bytes = nullptr;
  size_t new_capacity = 0;
};

TablePlacement placement;

// The new offset of the member now at offset, behind a table of
// table_length stored bytes; -1 for a member that does not stay.
int64_t moved_to(int64_t offset, int64_t table_length) {
  auto found = std::lower_bound(
      placement.moves->begin(), placement.moves->end(), offset,
      [](const MemberMove& move, int64_t value) { return move.from < value; });
  if (found == placement.moves->end() || found->from != offset) return -1;
  return ARCHIVE_MAGIC_LENGTH + table_length + found->to;
}

// The source table with every offset moved; what does not stay is left out.
void move_table(const SymbolTable& source, int64_t table_length) {
  SymbolTable& placed = placement.placed;
  symbol_table_clear(&placed);
  const char* name = source.names.data();
  for (int64_t member : source.symbol_members) {
    size_t length = strlen(name);
    int64_t to = moved_to(member, table_length);
    if (to >= 0) symbol_table_add(&placed, to, name, length);
    name += length + 1;
  }
  for (const IndexedMember& member : source.members) {
    int64_t to = moved_to(member.offset, table_length);
    if (to >= 0) placed.members.push_back(IndexedMember{to, member.header_hash});
  }
}

// The data size in the stored table's header; its terminator, which the
// reader checked, ends the field.
int64_t stored_table_size() {
  return strtoll(placement.old_bytes + HEADER_LAYOUT.size.offset, nullptr, 10);
}

// Reads the table that stands first in the archive, when it does.
void read_stored_table(int archive_fd, int64_t end) {
  symbol_table_clear(&placement.stored);
  placement.old_length = 0;
  if (end <= ARCHIVE_MAGIC_LENGTH) return;
  placement.old_length = end - ARCHIVE_MAGIC_LENGTH;
  placement.old_bytes = static_cast<char*>(
      xrealloc(placement.old_bytes, static_cast<size_t>(placement.old_length)));
  if (!read_all_at(archive_fd, placement.old_bytes,
                   static_cast<size_t>(placement.old_length), ARCHIVE_MAGIC_LENGTH)) {
    if (errno == 0) fail_bad_format();
    fail_with_path(archive_path);
  }
  int64_t size = stored_table_size();
  bool wide = placement.old_bytes[1] == 'S';
  // A table that cannot be read is emptied: none of it can be trusted.
  symbol_table_parse(placement.old_bytes + HEADER_SIZE, static_cast<size_t>(size), wide,
                     &placement.stored);
}

char* new_table_bytes(size_t length) {
  if (length > placement.new_capacity) {
    placement.new_bytes = static_cast<char*>(xrealloc(placement.new_bytes, length));
    placement.new_capacity = length;
  }
  return placement.new_bytes;
}

// The index tool's table moved into place: its stored length is the old
// one where it fits the old data, else the room symbol_table_room_for
// gives; *wide and *data_size get its form and data size.
int64_t place_new_table(bool* wide, size_t* data_size) {
  const SymbolTable& source = *placement.new_table;
  for (bool try_wide : {false, true}) {
    *wide = try_wide;
    int64_t length = placement.old_length;
    if (length > 0) {
      move_table(source, length);
      size_t needed = symbol_table_needed(placement.placed, try_wide);
      bool old_wide = placement.old_bytes[1] == 'S';
      if (old_wide == try_wide && needed <= static_cast<size_t>(stored_table_size()) &&
          (try_wide || !symbol_table_needs_wide(placement.placed))) {
        *data_size = static_cast<size_t>(stored_table_size());
        return length;
      }
    }
    move_table(source, 0);
    size_t room = symbol_table_room_for(symbol_table_needed(placement.placed, try_wide));
    length = HEADER_SIZE + static_cast<int64_t>(room);
    move_table(source, length);
    if (try_wide || !symbol_table_needs_wide(placement.placed)) {
      *data_size = room;
      return length;
    }
  }
  return -1;  // not reached: the wide form takes any offset
}

// The stored table renewed in its own header and room; emptied where its
// offsets no longer fit its form or its room.
void renew_stored_table(bool* wide, size_t* data_size) {
  *wide = placement.old_bytes[1] == 'S';
  int64_t size = stored_table_size();
  *data_size = static_cast<size_t>(size);
  move_table(placement.stored, placement.old_length);
  if ((!*wide && symbol_table_needs_wide(placement.placed)) ||
      symbol_table_needed(placement.placed, *wide) > static_cast<size_t>(size)) {
    symbol_table_clear(&placement.placed);
    placement.placed.members_noted = false;
  }
}

}  // namespace

PlacedTable table_place(int archive_fd, int64_t stored_end,
                        std::vector<MemberMove>* moves, const SymbolTable* new_table,
                        const SymbolTableStamp& stamp) {
  std::sort(moves->begin(), moves->end(),
            [](const MemberMove& a, const MemberMove& b) { return a.from < b.from; });
  placement.moves = moves;
  placement.new_table = new_table;
  read_stored_table(archive_fd, stored_end);
  bool wide = false;
  size_t data_size = 0;
  bool renewal = new_table == nullptr;
  int64_t length = placement.old_length;
  if (renewal)
    renew_stored_table(&wide, &data_size);
  else
    length = place_new_table(&wide, &data_size);
  char* bytes = new_table_bytes(static_cast<size_t>(length));
  if (renewal)
    memcpy(bytes, placement.old_bytes, HEADER_SIZE);
  else
    symbol_table_format_header(wide, static_cast<int64_t>(data_size), stamp.date,
                               stamp.uid, stamp.gid, bytes);
  if (data_size >= symbol_table_needed(placement.placed, wide))
    symbol_table_format(placement.placed, wide, bytes + HEADER_SIZE, data_size);
  else  // a stored table too small for even an empty note: no symbols
    memset(bytes + HEADER_SIZE, 0, data_size);
  if (static_cast<int64_t>(HEADER_SIZE + data_size) < length)
    bytes[length - 1] = PAD_BYTE;
  // Data that come out as they stand keep the stored header, date included.
  bool as_stored = length == placement.old_length &&
                   memcmp(bytes + HEADER_SIZE, placement.old_bytes + HEADER_SIZE,
                          static_cast<size_t>(length) - HEADER_SIZE) == 0;
  return PlacedTable{bytes, length, as_stored};
}
