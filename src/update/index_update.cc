// The index tool's update: the walk over the archive's headers, the
// symbols of each member that changed, the table written in its room or
// placed first by a rewrite.
#include "update/index_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/archive.h"
#include "archive/elf_symbols.h"
#include "archive/symbol_table.h"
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

// What one run of index_archive holds; process-wide, since a fatal report
// may end the run anywhere.
struct IndexRun {
  const char* map = nullptr;  // the archive, mapped read-only
  int64_t length = 0;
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
  int64_t current_offset = 0;
  int members_read = 0;
  char* bytes = nullptr;  // the table written in place
  size_t bytes_length = 0;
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

// The header at offset, checked as the member reader checks it; false at
// the archive's end.
bool walk_header(int64_t offset, WalkedMember* member) {
  if (offset == run.length) return false;
  if (run.length - offset < HEADER_SIZE) fail_bad_format();
  const char* header = run.map + offset;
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
  const char* start = run.map + run.name_table + reference;
  const void* end =
      memchr(start, '/', static_cast<size_t>(run.name_table_size - reference));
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
  symbol_table_parse(run.map + table.data_offset, static_cast<size_t>(table.data_size),
                     run.stored_wide, &run.stored);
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

void read_member_symbols(WalkedMember* member) {
  run.members_read++;
  run.current_offset = member->offset;
  const char* reason = nullptr;
  auto bytes = reinterpret_cast<const unsigned char*>(run.map + member->data_offset);
  if (elf_defined_symbols(bytes, static_cast<size_t>(member->data_size), add_fresh_symbol,
                          nullptr, &reason) == ElfObject::kDamaged)
    fatal_with_text("%s: %s: %s", shown_text(stderr, archive_path),
                    shown_text(stderr, shown_member_name(member)), reason);
}

// Walks every header of the mapped archive and builds the fresh table.
void build_fresh_table() {
  WalkedMember member;
  for (int64_t offset = ARCHIVE_MAGIC_LENGTH; walk_header(offset, &member);
       offset = member.next) {
    bool first = offset == ARCHIVE_MAGIC_LENGTH;
    const char* name_field = run.map + offset;
    if (short_name_is(name_field, "/") || short_name_is(name_field, "/SYM64/")) {
      if (!first) fail_bad_format();
      read_stored_table(member);
      continue;
    }
    if (short_name_is(name_field, "//")) {
      run.name_table = member.data_offset;
      run.name_table_size = member.data_size;
      continue;
    }
    uint64_t hash = member_header_hash(run.map + offset, run.map + offset + HEADER_SIZE,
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
  journal_fingerprint_bytes(run.bytes + (region_start - ARCHIVE_MAGIC_LENGTH),
                            static_cast<size_t>(region_end - region_start));
}

// Writes the table over the stored one, under the journal; nothing when its
// data come out as they stand.
void write_in_stored_room(int archive_fd, const SymbolTableStamp& stamp) {
  auto length = static_cast<size_t>(run.stored_length);
  run.bytes = static_cast<char*>(xrealloc(run.bytes, length));
  run.bytes_length = length;
  symbol_table_format_header(run.stored_wide, run.stored_size, stamp.date, stamp.uid,
                             stamp.gid, run.bytes);
  symbol_table_format(run.fresh, run.stored_wide, run.bytes + HEADER_SIZE,
                      static_cast<size_t>(run.stored_size));
  if (run.stored_size & 1) run.bytes[length - 1] = PAD_BYTE;
  const char* stored = run.map + ARCHIVE_MAGIC_LENGTH;
  if (memcmp(run.bytes + HEADER_SIZE, stored + HEADER_SIZE,
             static_cast<size_t>(run.stored_size)) == 0)
    return;
  sigset_t previous;
  block_terminating_signals(&previous);
  int64_t end = ARCHIVE_MAGIC_LENGTH + run.stored_length;
  bool journaled = journal_begin_rewrite(archive_fd, ARCHIVE_MAGIC_LENGTH, end,
                                         run.length, run.length, describe_table_bytes);
  archive_changed = true;
  if (!call_retrying(journaled ? kOnlyWhenInterrupted : kTries, [archive_fd, length] {
        return write_all_at(archive_fd, run.bytes, length, ARCHIVE_MAGIC_LENGTH);
      }))
    fail_with_path(archive_path);
  journal_finish();
  restore_signal_mask(&previous);
}

// Places the table first through the rewrite, which moves the members.
void rewrite_with_table(int archive_fd, const SymbolTableStamp& stamp) {
  rewrite_begin();
  while (member_read_header()) rewrite_keep_member(RewriteList::kFront);
  rewrite_set_symbol_table(&run.fresh, stamp);
  rewrite_finish(archive_fd);
}

void forget_run() {
  if (run.map != nullptr)
    munmap(const_cast<char*>(run.map), static_cast<size_t>(run.length));
  char* bytes = run.bytes;
  run = IndexRun{};
  run.bytes = bytes;
}

}  // namespace

int index_members_read() { return run.members_read; }

void index_archive(const SymbolTableStamp& stamp) {
  forget_run();
  int fd = archive_open(O_RDWR);
  run.length = archive_length();
  void* map =
      mmap(nullptr, static_cast<size_t>(run.length), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) fail_with_path(archive_path);
  run.map = static_cast<const char*>(map);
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
