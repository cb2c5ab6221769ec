// The System V variant as the reader meets it: its form told, "/N" names
// looked up in the name table, its name fields formatted, q's plan for it.
#include "archive/variant.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "archive/format.h"
#include "archive/reports.h"
#include "archive/run_flags.h"
#include "options/run_options.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/terminal_text.h"

namespace {

// A window of the name table: "/N" names are looked up where they stand in
// the archive, never by reading the table whole, and names mostly follow
// each other, so one read serves many.
constexpr int64_t kWindowSize = 4096;
// The longest entry that a look-up needs: a name and its "/\n".
constexpr int64_t kLongestEntry = MAX_NAME_AREA + 2;
static_assert(kWindowSize >= kLongestEntry);

// What the walk has seen of the variant; starts anew with every archive and
// with the first member of every walk.
struct Variant {
  bool own_form_seen = false;  // a "#1/L" member
  bool variant_seen = false;   // a table, a "name/" or a "/N"
  int64_t symbol_table_end = -1;
  int64_t members_start = ARCHIVE_MAGIC_LENGTH;
  int64_t name_table_offset = -1;  // first byte of the table's data
  int64_t name_table_size = 0;
  int64_t current_reference = -1;
  size_t current_length = 0;
  int64_t window_start = -1;  // offset in the table of window[0]
  int64_t window_length = 0;
  char window[kWindowSize];
};

Variant variant;
// The archive whose name table the look-ups read.
int table_fd = -1;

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
  if (read_all_at(fd, bytes, static_cast<size_t>(count), offset)) return true;
  if (errno != 0) fail_with_path(archive_path);
  return false;
}

// The bytes of the name table from offset on, at most kLongestEntry of them
// (fewer where the table ends); *available gets their count.
const char* table_bytes_at(int64_t offset, int64_t* available) {
  int64_t wanted = variant.name_table_size - offset;
  if (wanted > kLongestEntry) wanted = kLongestEntry;
  if (offset < variant.window_start ||
      offset + wanted > variant.window_start + variant.window_length) {
    int64_t length = variant.name_table_size - offset;
    if (length > kWindowSize) length = kWindowSize;
    variant.window_start = -1;
    if (!read_archive_at(table_fd, variant.name_table_offset + offset, variant.window,
                         length))
      fail_bad_format();
    variant.window_start = offset;
    variant.window_length = length;
  }
  *available = wanted;
  return variant.window + (offset - variant.window_start);
}

int64_t parse_reference(std::string_view reference) {
  if (reference.size() > 16) fail_bad_format();
  int64_t offset = 0;
  for (char c : reference.substr(1)) offset = offset * 10 + (c - '0');
  return offset;
}

// Notes the form the current member shows; a member of one form in an
// archive of the other ends an update.
void note_form(bool own_form) {
  bool& seen = own_form ? variant.own_form_seen : variant.variant_seen;
  seen = true;
  if (variant.own_form_seen && variant.variant_seen && archive_opened_for_update)
    variant_refuse_update();
}

}  // namespace

void variant_reset() { variant = Variant{}; }

void variant_attach(int fd) {
  variant_reset();
  table_fd = fd;
}

void variant_refuse_update() {
  fatal_with_text(
      "%s: cannot change an archive that mixes two forms of long member names "
      "(\"/N\" and \"#1/L\"); left as it was",
      shown_text(stderr, archive_path));
}

const char* variant_long_name_at(int64_t reference, size_t* length) {
  if (variant.name_table_offset < 0 || reference < 0 ||
      reference >= variant.name_table_size)
    fail_bad_format();
  int64_t available;
  const char* start = table_bytes_at(reference, &available);
  const void* newline = memchr(start, '\n', static_cast<size_t>(available));
  if (newline == nullptr) fail_bad_format();
  size_t end = static_cast<size_t>(static_cast<const char*>(newline) - start);
  if (end < 2 || start[end - 1] != '/') fail_bad_format();
  *length = end - 1;
  return start;
}

bool variant_adopt_member(Member& member, const MemberPlace& place) {
  bool first = place.offset == ARCHIVE_MAGIC_LENGTH;
  if (first) variant_reset();
  variant.current_reference = -1;
  if (member.name_area_length != 0) {
    note_form(true);
    return true;
  }
  std::string_view name(member.name);
  // A symbol table belongs to either form: the index tool puts one in front
  // of this program's own names too.
  if (is_symbol_table(name)) {
    if (!first) fail_bad_format();
    variant.symbol_table_end = place.offset + place.stored_length;
    variant.members_start = variant.symbol_table_end;
    return false;
  }
  if (!name_marks_variant(name)) return true;
  note_form(false);

  if (name == "//") {
    bool in_place = first || place.offset == variant.symbol_table_end;
    if (!in_place || variant.name_table_offset >= 0) fail_bad_format();
    variant.name_table_offset = place.data_offset;
    variant.name_table_size = member.size;
    variant.members_start = place.offset + place.stored_length;
    return false;
  }
  if (is_long_name_reference(name)) {
    int64_t reference = parse_reference(name);
    size_t length;
    const char* long_name = variant_long_name_at(reference, &length);
    memcpy(member.name, long_name, length);
    member.name[length] = '\0';
    variant.current_reference = reference;
    variant.current_length = length;
    return true;
  }
  member.name[name.size() - 1] = '\0';
  return true;
}

bool variant_form_active() { return variant.variant_seen && !variant.own_form_seen; }

int64_t variant_members_start() { return variant.members_start; }

int64_t variant_symbol_table_end() { return variant.symbol_table_end; }

int64_t variant_current_long_name(size_t* stored_length) {
  *stored_length = variant.current_length;
  return variant.current_reference;
}

bool variant_name_needs_table(const char* name) {
  if (name[0] == ' ') return true;
  return !(option_flags & OPT_TRUNCATE_NAMES) && strlen(name) > 15;
}

void variant_format_name_field(const char* name, int64_t reference, char* field) {
  const HeaderField& layout = HEADER_LAYOUT.name;
  char text[32];
  if (reference >= 0)
    snprintf(text, sizeof text, "/%-*lld", layout.width - 1,
             static_cast<long long>(reference));
  else
    snprintf(text, sizeof text, "%.15s/%-*s", name,
             layout.width - 1 - static_cast<int>(strnlen(name, 15)), "");
  memcpy(field, text, static_cast<size_t>(layout.width));
}

void variant_format_name_table_header(int64_t size, char* header) {
  char text[HEADER_SIZE + 1];
  snprintf(text, sizeof text, "%-*s%-*lld`\n", HEADER_LAYOUT.size.offset, "//",
           HEADER_LAYOUT.size.width, static_cast<long long>(size));
  memcpy(header, text, HEADER_SIZE);
}

// The name in a header's name field, trailing spaces cut; a long name's
// "#1/L" stays as it is.
static std::string_view stored_short_name(const char* field) {
  std::string_view name(field, 16);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

// Reads into field the header behind the first member, whose header field
// holds; false when there is none.
static bool read_member_behind(int fd, char* field) {
  char text[HEADER_LAYOUT.size.width + 1];
  memcpy(text, field + HEADER_LAYOUT.size.offset, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  int64_t size = strtoll(text, nullptr, 10);
  if (size < 0) return false;
  int64_t next = ARCHIVE_MAGIC_LENGTH + HEADER_SIZE + size + (size & 1);
  return read_archive_at(fd, next, field, HEADER_SIZE);
}

VariantAppend variant_plan_quick_append(int fd, char** operands) {
  char field[HEADER_SIZE];
  if (!read_archive_at(fd, ARCHIVE_MAGIC_LENGTH, field, HEADER_SIZE))
    return VariantAppend::kOwnForm;
  if (memcmp(field, LONG_NAME_PREFIX, LONG_NAME_PREFIX_LENGTH) == 0)
    return VariantAppend::kOwnForm;
  std::string_view name = stored_short_name(field);
  bool symbol_table = is_symbol_table(name);
  // Behind a symbol table, the next member tells the form; this program's
  // own form keeps its table, whose members do not move.
  if (symbol_table && !read_member_behind(fd, field)) return VariantAppend::kOwnForm;
  if (symbol_table && !name_marks_variant(stored_short_name(field)))
    return VariantAppend::kOwnForm;
  if (!symbol_table && !name_marks_variant(name)) return VariantAppend::kOwnForm;
  variant.variant_seen = true;
  // The variant's symbol table no longer matches once a member is added,
  // and a "/N" first needs the name table that the walk checks.
  if (symbol_table || (name.front() == '/' && name != "//"))
    return VariantAppend::kRewrite;
  for (char** operand = operands; *operand != nullptr; operand++)
    if (variant_name_needs_table(path_basename(*operand))) return VariantAppend::kRewrite;
  return VariantAppend::kAppend;
}
