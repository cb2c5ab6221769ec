#include "archive/variant.h"

#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/reader_state.h"
#include "support/fatal.h"

namespace {

// What the walk has seen of the variant's tables; starts anew with the
// first member of every walk.
struct Tables {
  int64_t symbol_table_end = -1;  // offset behind a symbol table in front
  bool has_name_table = false;
  std::vector<char> name_table;
};

Tables tables;

bool is_symbol_table(std::string_view name) { return name == "/" || name == "/SYM64/"; }

bool is_long_name_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '/') return false;
  for (char c : name.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// A short name of the variant: every one ends in "/" but the "/N" ones.
bool name_marks_variant(std::string_view name) {
  return !name.empty() && (name.back() == '/' || is_long_name_reference(name));
}

// Reads count bytes of the archive at offset; false when the file ends first.
bool read_archive_at(int fd, int64_t offset, char* bytes, int64_t count) {
  while (count > 0) {
    ssize_t got = pread(fd, bytes, static_cast<size_t>(count), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_with_path(archive_path);
    if (got == 0) return false;
    bytes += got;
    offset += got;
    count -= got;
  }
  return true;
}

void read_name_table() {
  int64_t size = current_member.size;
  if (size > archive_length() - member_position()) fail_bad_format();
  tables.name_table.resize(static_cast<size_t>(size));
  if (!read_archive_at(reader_fd(), member_position(), tables.name_table.data(), size))
    fail_bad_format();
  tables.has_name_table = true;
}

// The name at offset of the name table, up to its "/\n".
void take_long_name(std::string_view reference) {
  if (!tables.has_name_table || reference.size() > 16) fail_bad_format();
  int64_t offset = 0;
  for (char c : reference.substr(1)) offset = offset * 10 + (c - '0');
  const std::vector<char>& table = tables.name_table;
  if (offset >= static_cast<int64_t>(table.size())) fail_bad_format();
  const char* start = table.data() + offset;
  const void* newline = memchr(start, '\n', table.size() - static_cast<size_t>(offset));
  if (newline == nullptr) fail_bad_format();
  size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
  if (length < 2 || start[length - 1] != '/' ||
      length - 1 > static_cast<size_t>(MAX_NAME_AREA))
    fail_bad_format();
  memcpy(current_member.name, start, length - 1);
  current_member.name[length - 1] = '\0';
}

}  // namespace

void variant_refuse_update() {
  fatal_with_text(
      "%s: cannot change an archive of the System V variant "
      "(member names ending in \"/\"); left as it was",
      archive_path);
}

bool variant_adopt_member() {
  bool first = member_offset() == ARCHIVE_MAGIC_LENGTH;
  if (first) tables = Tables{};
  if (current_member.name_area_length != 0) return true;
  std::string_view name(current_member.name);
  if (!name_marks_variant(name)) return true;
  if (archive_opened_for_update) variant_refuse_update();

  if (is_symbol_table(name)) {
    if (!first) fail_bad_format();
    tables.symbol_table_end = member_offset() + member_stored_length();
    return false;
  }
  if (name == "//") {
    bool in_place = first || member_offset() == tables.symbol_table_end;
    if (!in_place || tables.has_name_table) fail_bad_format();
    read_name_table();
    return false;
  }
  if (is_long_name_reference(name)) {
    take_long_name(name);
    return true;
  }
  current_member.name[name.size() - 1] = '\0';
  return true;
}

void variant_refuse_update_by_first_member(int fd) {
  char field[HEADER_SIZE];
  if (!read_archive_at(fd, ARCHIVE_MAGIC_LENGTH, field, HEADER_SIZE)) return;
  if (memcmp(field, LONG_NAME_PREFIX, LONG_NAME_PREFIX_LENGTH) == 0) return;
  std::string_view name(field, 16);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name_marks_variant(name)) variant_refuse_update();
}
