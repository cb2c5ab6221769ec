// Where each field of a 60-byte member header lies. The reader, the writer
// and the tests' archive builders all take the offsets and widths from
// here; the header depends on nothing, so that programs which do not link
// the archive code (the end-to-end harness) can use it too.
#pragma once
#include <cstdint>

struct HeaderField {
  int offset;
  int width;
  constexpr int end() const { return offset + width; }
};

// Every field but the terminator is text, left-justified and filled with
// spaces; date, owner, group and size are decimal, the mode is octal.
struct HeaderLayout {
  HeaderField name;
  HeaderField date;
  HeaderField uid;
  HeaderField gid;
  HeaderField mode;
  HeaderField size;
  HeaderField terminator;  // "`\n"
};

inline constexpr HeaderLayout HEADER_LAYOUT = {
    {0, 16}, {16, 12}, {28, 6}, {34, 6}, {40, 8}, {48, 10}, {58, 2},
};

static_assert(HEADER_LAYOUT.date.offset == HEADER_LAYOUT.name.end() &&
                  HEADER_LAYOUT.uid.offset == HEADER_LAYOUT.date.end() &&
                  HEADER_LAYOUT.gid.offset == HEADER_LAYOUT.uid.end() &&
                  HEADER_LAYOUT.mode.offset == HEADER_LAYOUT.gid.end() &&
                  HEADER_LAYOUT.size.offset == HEADER_LAYOUT.mode.end() &&
                  HEADER_LAYOUT.terminator.offset == HEADER_LAYOUT.size.end(),
              "the header fields follow each other without a gap");

inline constexpr int HEADER_SIZE = HEADER_LAYOUT.terminator.end();
static_assert(HEADER_SIZE == 60);

// The widest dates the 12-column date field holds.
inline constexpr int64_t HEADER_MAX_DATE = 999999999999LL;
inline constexpr int64_t HEADER_MIN_DATE = -99999999999LL;

// A member's name area and data are followed by one pad byte when together
// they have an odd length.
constexpr int64_t member_pad_length(int64_t name_area_length, int64_t size) {
  return (name_area_length + size) & 1;
}
