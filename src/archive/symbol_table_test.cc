// Unit tests of the table of contents' bytes: the layout linkers read, the
// note behind the names, and tables that cannot be read.
#include "archive/symbol_table.h"

#include <string>

#include <gtest/gtest.h>

#include "archive/header_layout.h"

namespace {

// Two symbols share the member at 100, and the member at 300 has none but is still noted.
// far_offset decides whether the narrow form is enough.
SymbolTable sample_table(int64_t far_offset) {
  SymbolTable table;
  symbol_table_add(&table, 100, "alpha", 5);
  symbol_table_add(&table, 100, "beta", 4);
  symbol_table_add(&table, far_offset, "gamma", 5);
  table.members = {{100, 0x1122334455667788ULL}, {far_offset, 7}, {300, 9}};
  return table;
}

std::string formatted(const SymbolTable& table, bool wide, size_t room) {
  // Starting from 'x' rather than NUL exposes bytes that the formatting fails to write.
  std::string data(room, 'x');
  symbol_table_format(table, wide, data.data(), room);
  return data;
}

TEST(SymbolTable, LaysOutCountOffsetsAndNamesBigEndian) {
  SymbolTable table = sample_table(0x01020304);
  size_t needed = symbol_table_needed(table, false);
  // The narrow table needs 16 bytes of count and offsets, 17 of names, 48 of records and 12 of
  // tail, 93 in all; the 8 extra ones become the gap at 33.
  std::string data = formatted(table, false, needed + 8);
  EXPECT_EQ(data.substr(0, 16), std::string("\0\0\0\3\0\0\0\x64\0\0\0\x64\1\2\3\4", 16));
  EXPECT_EQ(data.substr(16, 17), std::string("alpha\0beta\0gamma\0", 17));
  EXPECT_EQ(data.substr(33, 8), std::string(8, '\0'));  // the room to spare
  EXPECT_EQ(data.substr(data.size() - 8), "vm8idx1\n");
}

TEST(SymbolTable, ReadsBackWhatItWroteInBothForms) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    // 0x123456789a does not fit in 32 bits, 200 does, so the same flag also tells what
    // symbol_table_needs_wide must answer.
    SymbolTable table = sample_table(wide ? 0x123456789aLL : 200);
    EXPECT_EQ(symbol_table_needs_wide(table), wide);
    size_t room = symbol_table_room_for(symbol_table_needed(table, wide));
    EXPECT_GE(room, symbol_table_needed(table, wide) * 5 / 4);
    std::string data = formatted(table, wide, room);
    SymbolTable back;
    ASSERT_TRUE(symbol_table_parse(data.data(), data.size(), wide, &back));
    EXPECT_EQ(back.symbol_members, table.symbol_members);
    EXPECT_EQ(back.names, table.names);
    ASSERT_TRUE(back.members_noted);
    ASSERT_EQ(back.members.size(), 3u);
    EXPECT_EQ(back.members[0].header_hash, 0x1122334455667788ULL);
    EXPECT_EQ(back.members[1].offset, table.members[1].offset);
  }
}

// Another writer's table has no note; one whose counts run past its data
// is refused.
TEST(SymbolTable, ReadsForeignTablesAndRefusesBrokenOnes) {
  // One symbol at 0x44, its name and one more NUL. The explicit length keeps the embedded NULs, at
  // which the string would otherwise end.
  const std::string foreign("\0\0\0\1\0\0\0\x44name\0\0", 14);
  SymbolTable table;
  ASSERT_TRUE(symbol_table_parse(foreign.data(), foreign.size(), false, &table));
  EXPECT_EQ(table.symbol_members, std::vector<int64_t>{0x44});
  EXPECT_FALSE(table.members_noted);
  // In turn: too short for the count itself; a count of 9 where (8 - 4) / 5 allows none; a count
  // that fits but a name without its NUL.
  for (const std::string& broken :
       {std::string("\0\0", 2), std::string("\0\0\0\x09\0\0\0\x44", 8),
        std::string("\0\0\0\1\0\0\0\x44name", 12)})
    EXPECT_FALSE(symbol_table_parse(broken.data(), broken.size(), false, &table));
}

TEST(SymbolTable, HeadersNameTheFormAndTheStamp) {
  char header[HEADER_SIZE];
  symbol_table_format_header(false, 1234, 0, 0, 0, header);
  EXPECT_EQ(std::string(header, HEADER_SIZE),
            "/               0           0     0     0       1234      `\n");
  // The wide name takes seven of the sixteen columns, and the date and owner appear in decimal,
  // left-aligned; the mode stays 0 in both forms.
  symbol_table_format_header(true, 8, 1700000000, 1000, 100, header);
  EXPECT_EQ(std::string(header, HEADER_SIZE),
            "/SYM64/         1700000000  1000  100   0       8         `\n");
}

}  // namespace
