// The index tool's update: the walk over the archive's headers (one
// positioned read each, which also brings the start of the member), the
// symbols of each member that changed, the table written in its room or
// placed first by a rewrite.
#include "update/index_update.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/elf_symbols.h"
#include "archive/format.h"
#include "archive/open_steps.h"
#include "archive/reader.h"
#include "archive/reports.h"
#include "archive/run_flags.h"
#include "archive/symbol_table.h"
#include "options/run_options.h"
#include "support/alloc.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/signals.h"
#include "support/terminal_text.h"
#include "update/archive_open.h"
#include "update/journal.h"

namespace {

// A member header as the walk sees it.
struct WalkedMember {
  int64_t offset;
  int64_t data_offset;  // behind the name area
  int64_t data_size;
  int64_t next;  // the next header
  int name_area_length;
  char name[MAX_NAME_AREA + 1];
};

// A member's stored bytes, header to pad byte.
struct WalkedPiece {
  int64_t offset;
  int64_t length;
  bool padded;         // its size field is odd: a pad byte ends it
  bool pad_rewritten;  // that pad byte is not a newline
};

// What one run of index_archive holds; process-wide, since a fatal report
// may end the run anywhere.
struct IndexRun {
  int fd = -1;
  int64_t length = 0;
  // What the walk read at the current header: the byte before it (the last
  // member's pad byte), the header, and as much behind it as a name area
  // takes, or less where the archive ends.
  char area[1 + HEADER_SIZE + MAX_NAME_AREA];
  size_t area_length = 0;
  char* stored_bytes = nullptr;  // the stored table's data
  char* data = nullptr;          // the data of a member read for its symbols
  size_t data_capacity = 0;
  SymbolTable stored;
  int64_t stored_length = 0;  // stored length of the table in front, 0 without
  int64_t stored_size = 0;    // its data size
  bool stored_wide = false;
  // The stored table's symbols by member offset, and its members by offset.
  std::vector<std::pair<int64_t, size_t>> stored_symbols;
  std::vector<IndexedMember> stored_members;
  std::vector<size_t> name_starts;  // per stored symbol, its name in names
  int64_t name_table = -1;          // data offset of a "//" name table
  int64_t name_table_size = 0;
  SymbolTable fresh;
  // Every member as the walk found it, for a rewrite that places the table.
  std::vector<WalkedPiece> pieces;
  bool variant_names = false;  // "//", "name/" or "/N": the reader lays it out
  int64_t current_offset = 0;
  int members_read = 0;
  char* bytes = nullptr;  // the table written in place
};

IndexRun run;

int64_t decimal_field(const char* header, HeaderField where) {
  char text[16];
  memcpy(text, header + where.offset, static_cast<size_t>(where.width));
  text[where.width] = '\0';
  return strtoll(text, nullptr, 10);
}

// Whether a header's name field holds name, filled with spaces.
bool short_name_is(const char* header, const char* name) {
  size_t length = strlen(name);
  if (memcmp(header, name, length) != 0) return false;
  for (size_t i = length; i < 16; i++)
    if (header[i] != ' ') return false;
  return true;
}

// Reads count bytes of the archive at offset into bytes; the archive ending
// first is a format fault.
void read_archive(char* bytes, size_t count, int64_t offset) {
  if (read_all_at(run.fd, bytes, count, offset)) return;
  if (errno == 0) fail_bad_format();
  fail_with_path(archive_path);
}

// Reads the area at the header at offset.
void read_area(int64_t offset) {
  int64_t wanted = std::min<int64_t>(sizeof run.area, run.length - offset + 1);
  errno = 0;
  run.area_length =
      read_at_most(run.fd, run.area, static_cast<size_t>(wanted), offset - 1);
  if (run.area_length < static_cast<size_t>(wanted)) {
    if (errno != 0) fail_with_path(archive_path);
    fail_bad_format();  // cut short meanwhile
  }
}

const char* area_header() { return run.area + 1; }

// The header at offset, checked as the member reader checks it; false at
// the archive's end.
bool walk_header(int64_t offset, WalkedMember* member) {
  if (offset == run.length) return false;
  if (run.length - offset < HEADER_SIZE) fail_bad_format();
  read_area(offset);
  const char* header = area_header();
  if (header[58] != '`' || header[59] != '\n' || header[0] == ' ') fail_bad_format();
  int64_t size = decimal_field(header, HEADER_LAYOUT.size);
  if (size < 0 || size > run.length - offset - HEADER_SIZE) fail_bad_format();
  member->offset = offset;
  member->name_area_length = 0;
  if (memcmp(header, LONG_NAME_PREFIX, LONG_NAME_PREFIX_LENGTH) == 0) {
    long long length = strtoll(header + LONG_NAME_PREFIX_LENGTH, nullptr, 10);
    if (length < 1 || length > MAX_NAME_AREA || length > size) fail_bad_format();
    member->name_area_length = static_cast<int>(length);
    memcpy(member->name, header + HEADER_SIZE, static_cast<size_t>(length));
    member->name[length] = '\0';
  } else {
    memcpy(member->name, header, 16);
    int end = 16;
    while (member->name[end - 1] == ' ') end--;
    member->name[end] = '\0';
  }
  member->data_offset = offset + HEADER_SIZE + member->name_area_length;
  member->data_size = size - member->name_area_length;
  member->next = offset + HEADER_SIZE + size + (size & 1);
  return true;
}

// The name a message gives a member: a "/N" looked up in the name table, a
// "name/" without its slash.
const char* shown_member_name(WalkedMember* member) {
  char* name = member->name;
  size_t length = strlen(name);
  if (member->name_area_length > 0 || length < 2 || name[0] != '/') {
    if (member->name_area_length == 0 && length > 0 && name[length - 1] == '/')
      name[length - 1] = '\0';
    return name;
  }
  int64_t reference = strtoll(name + 1, nullptr, 10);
  if (run.name_table < 0 || reference < 0 || reference >= run.name_table_size)
    return name;
  char bytes[MAX_NAME_AREA + 2];
  size_t available = std::min<size_t>(
      sizeof bytes, static_cast<size_t>(run.name_table_size - reference));
  read_archive(bytes, available, run.name_table + reference);
  const char* start = bytes;
  const void* end = memchr(start, '/', available);
  size_t found = end ? static_cast<size_t>(static_cast<const char*>(end) - start) : 0;
  found = std::min<size_t>(found, MAX_NAME_AREA);
  memcpy(name, start, found);
  name[found] = '\0';
  return name;
}

void read_stored_table(const WalkedMember& table) {
  run.stored_length = table.next - table.offset;
  run.stored_size = table.data_size;
  run.stored_wide = table.name[1] == 'S';  // "/SYM64/"
  auto size = static_cast<size_t>(table.data_size);
  run.stored_bytes = static_cast<char*>(xrealloc(run.stored_bytes, size + 1));
  read_archive(run.stored_bytes, size, table.data_offset);
  symbol_table_parse(run.stored_bytes, size, run.stored_wide, &run.stored);
  size_t at = 0;
  for (size_t i = 0; i < run.stored.symbol_members.size(); i++) {
    run.stored_symbols.emplace_back(run.stored.symbol_members[i], i);
    run.name_starts.push_back(at);
    at += strlen(run.stored.names.data() + at) + 1;
  }
  std::sort(run.stored_symbols.begin(), run.stored_symbols.end());
  run.stored_members = run.stored.members;
  std::sort(
      run.stored_members.begin(), run.stored_members.end(),
      [](const IndexedMember& a, const IndexedMember& b) { return a.offset < b.offset; });
}

// Whether the stored table was made from this very member.
bool stored_knows(int64_t offset, uint64_t hash) {
  auto found = std::lower_bound(
      run.stored_members.begin(), run.stored_members.end(), offset,
      [](const IndexedMember& member, int64_t value) { return member.offset < value; });
  return found != run.stored_members.end() && found->offset == offset &&
         found->header_hash == hash;
}

void take_stored_symbols(int64_t offset) {
  auto at = std::lower_bound(run.stored_symbols.begin(), run.stored_symbols.end(),
                             std::make_pair(offset, size_t{0}));
  for (; at != run.stored_symbols.end() && at->first == offset; ++at) {
    const char* name = run.stored.names.data() + run.name_starts[at->second];
    symbol_table_add(&run.fresh, offset, name, strlen(name));
  }
}

void add_fresh_symbol(void* /*context*/, const char* name, size_t length) {
  symbol_table_add(&run.fresh, run.current_offset, name, length);
}

// Whether the member's first bytes, in the area, can begin an ELF object:
// no other member needs its data read.
bool may_be_elf(const WalkedMember& member) {
  size_t start = 1 + HEADER_SIZE + static_cast<size_t>(member.name_area_length);
  return member.data_size < 4 || start + 4 > run.area_length ||
         memcmp(run.area + start,
                "\x7f"
                "ELF",
                4) == 0;
}

void read_member_symbols(WalkedMember* member) {
  run.members_read++;
  if (!may_be_elf(*member)) return;
  run.current_offset = member->offset;
  auto size = static_cast<size_t>(member->data_size);
  if (size > run.data_capacity) {
    run.data = static_cast<char*>(xrealloc(run.data, size));
    run.data_capacity = size;
  }
  read_archive(run.data, size, member->data_offset);
  const char* reason = nullptr;
  auto bytes = reinterpret_cast<const unsigned char*>(run.data);
  if (elf_defined_symbols(bytes, size, add_fresh_symbol, nullptr, &reason) ==
      ElfObject::kDamaged)
    fatal_with_text("%s: %s: %s", shown_text(stderr, archive_path),
                    shown_text(stderr, shown_member_name(member)), reason);
}

// Notes whether the last member's pad byte, the byte before offset, is one
// a copy keeps.
void note_pad_before(int64_t offset) {
  if (run.pieces.empty() || !run.pieces.back().padded) return;
  char pad = run.area[0];
  if (offset == run.length) read_archive(&pad, 1, offset - 1);
  run.pieces.back().pad_rewritten = pad != PAD_BYTE;
}

// Walks every header of the archive and builds the fresh table.
void build_fresh_table() {
  WalkedMember member;
  for (int64_t offset = ARCHIVE_MAGIC_LENGTH;; offset = member.next) {
    bool more = walk_header(offset, &member);
    note_pad_before(offset);
    if (!more) break;
    bool first = offset == ARCHIVE_MAGIC_LENGTH;
    const char* name_field = area_header();
    if (short_name_is(name_field, "/") || short_name_is(name_field, "/SYM64/")) {
      if (!first) fail_bad_format();
      read_stored_table(member);
      continue;
    }
    if (short_name_is(name_field, "//")) {
      run.name_table = member.data_offset;
      run.name_table_size = member.data_size;
      run.variant_names = true;
      continue;
    }
    size_t name_length = strlen(member.name);
    if (member.name_area_length == 0 && name_length > 0 &&
        (member.name[name_length - 1] == '/' || member.name[0] == '/'))
      run.variant_names = true;
    bool padded = (member.data_size + member.name_area_length) % 2 != 0;
    run.pieces.push_back(WalkedPiece{offset, member.next - offset, padded, false});
    uint64_t hash = member_header_hash(area_header(), area_header() + HEADER_SIZE,
                                       static_cast<size_t>(member.name_area_length));
    if (stored_knows(offset, hash))
      take_stored_symbols(offset);
    else
      read_member_symbols(&member);
    run.fresh.members.push_back(IndexedMember{offset, hash});
  }
}

// Whether the fresh table can take the stored one's room: the members stay
// where they are, so their offsets do too.
bool fits_stored_room() {
  if (run.stored_length == 0) return false;
  if (!run.stored_wide && symbol_table_needs_wide(run.fresh)) return false;
  return symbol_table_needed(run.fresh, run.stored_wide) <=
         static_cast<size_t>(run.stored_size);
}

void describe_table_bytes(int /*archive_fd*/, int64_t region_start, int64_t region_end) {
  journal_new_bytes(run.bytes + (region_start - ARCHIVE_MAGIC_LENGTH),
                    static_cast<size_t>(region_end - region_start));
}

// Writes the table over the stored one, under the journal; nothing when its
// data come out as they stand.
void write_in_stored_room(int archive_fd, const SymbolTableStamp& stamp) {
  auto length = static_cast<size_t>(run.stored_length);
  run.bytes = static_cast<char*>(xrealloc(run.bytes, length));
  symbol_table_format_header(run.stored_wide, run.stored_size, stamp.date, stamp.uid,
                             stamp.gid, run.bytes);
  symbol_table_format(run.fresh, run.stored_wide, run.bytes + HEADER_SIZE,
                      static_cast<size_t>(run.stored_size));
  if (run.stored_size & 1) run.bytes[length - 1] = PAD_BYTE;
  if (memcmp(run.bytes + HEADER_SIZE, run.stored_bytes,
             static_cast<size_t>(run.stored_size)) == 0)
    return;
  sigset_t previous;
  block_terminating_signals(&previous);
  int64_t end = ARCHIVE_MAGIC_LENGTH + run.stored_length;
  bool journaled = journal_begin_rewrite(archive_fd, ARCHIVE_MAGIC_LENGTH, end,
                                         run.length, run.length, describe_table_bytes);
  archive_note_changed();
  if (!call_retrying(journaled ? kOnlyWhenInterrupted : kTries, [archive_fd, length] {
        return write_all_at(archive_fd, run.bytes, length, ARCHIVE_MAGIC_LENGTH);
      }))
    fail_with_path(archive_path);
  journal_finish(archive_fd);
  restore_signal_mask(&previous);
}

// Places the table first through the rewrite, which moves the members. The
// variant's names need the reader's walk; this program's own form takes the
// pieces the walk found, so that no member's data is read again.
void rewrite_with_table(int archive_fd, const SymbolTableStamp& stamp) {
  rewrite_begin();
  if (run.variant_names) {
    while (member_read_header()) rewrite_keep_member(RewriteList::kFront);
  } else {
    for (const WalkedPiece& piece : run.pieces)
      rewrite_keep_stored_member(piece.offset, piece.length, piece.pad_rewritten);
  }
  rewrite_set_symbol_table(&run.fresh, stamp);
  rewrite_finish(archive_fd);
}

// Forgets the last run but its buffers, which stay for the process.
void forget_run() {
  char* bytes = run.bytes;
  char* stored_bytes = run.stored_bytes;
  char* data = run.data;
  size_t data_capacity = run.data_capacity;
  run = IndexRun{};
  run.bytes = bytes;
  run.stored_bytes = stored_bytes;
  run.data = data;
  run.data_capacity = data_capacity;
}

}  // namespace

int index_members_read() { return run.members_read; }

void index_archive(const SymbolTableStamp& stamp) {
  forget_run();
  int fd = archive_open(O_RDWR);
  run.fd = fd;
  run.length = archive_length();
  build_fresh_table();
  int members_read = run.members_read;
  if (fits_stored_room())
    write_in_stored_room(fd, stamp);
  else if (!run.fresh.symbol_members.empty() || run.stored_length > 0)
    rewrite_with_table(fd, stamp);
  archive_close(fd);
  forget_run();
  run.members_read = members_read;
}
