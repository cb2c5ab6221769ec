// Unit tests of the table of contents placed by a rewrite: the stored one
// renewed in its room, kept as it stands when nothing moves, and the index
// tool's given room to spare when the old room is too small.
#include "update/table_placement.h"

#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "archive/symbol_table.h"
#include "support/test_directory.h"

namespace {

// A table's whole stored form: header, data of `room` bytes, pad.
std::string stored_table(const SymbolTable& table, size_t room) {
  std::string bytes(HEADER_SIZE + room + room % 2, '\0');
  symbol_table_format_header(false, static_cast<int64_t>(room), 0, 0, 0, bytes.data());
  symbol_table_format(table, false, bytes.data() + HEADER_SIZE, room);
  if (room % 2) bytes.back() = PAD_BYTE;
  return bytes;
}

SymbolTable parsed(const PlacedTable& placed) {
  SymbolTable table;
  std::string header(placed.bytes, HEADER_SIZE);
  size_t size = std::stoul(header.substr(48, 10));
  EXPECT_TRUE(symbol_table_parse(placed.bytes + HEADER_SIZE, size, false, &table));
  return table;
}

class TablePlacementTest : public ::testing::Test {
 protected:
  void SetUp() override { directory_ = make_test_directory("table_placement_test"); }
  void TearDown() override {
    if (fd_ != -1) close(fd_);
    std::filesystem::remove_all(directory_);
  }
  // An archive whose stored table names alpha (member at 1000) and beta
  // (member at 2000) in room bytes; returns the table's end.
  int64_t archive_with_table(size_t room) {
    SymbolTable table;
    symbol_table_add(&table, 1000, "alpha", 5);
    symbol_table_add(&table, 2000, "beta", 4);
    stored_ = stored_table(table, room);
    std::string path = directory_ + "/lib.a";
    std::ofstream(path, std::ios::binary) << "!<arch>\n"
                                          << stored_ << std::string(3000, 'm');
    fd_ = open(path.c_str(), O_RDONLY);
    return ARCHIVE_MAGIC_LENGTH + static_cast<int64_t>(stored_.size());
  }
  std::string directory_;
  std::string stored_;
  int fd_ = -1;
};

TEST_F(TablePlacementTest, TheStoredTableIsRenewedInItsRoom) {
  int64_t end = archive_with_table(200);
  auto table_length = static_cast<int64_t>(stored_.size());
  // alpha's member goes; beta's comes first behind the table.
  std::vector<MemberMove> moves = {{2000, 0}, {3000, 500}};
  PlacedTable placed = table_place(fd_, end, &moves, nullptr, SymbolTableStamp{});
  EXPECT_EQ(placed.length, table_length);
  EXPECT_FALSE(placed.as_stored);
  EXPECT_EQ(std::string(placed.bytes, HEADER_SIZE), stored_.substr(0, HEADER_SIZE));
  SymbolTable renewed = parsed(placed);
  ASSERT_EQ(renewed.symbol_members.size(), 1u);
  EXPECT_EQ(renewed.symbol_members[0], ARCHIVE_MAGIC_LENGTH + table_length);
  EXPECT_EQ(std::string(renewed.names.data()), "beta");
}

TEST_F(TablePlacementTest, ATableWhoseMembersStayComesOutAsStored) {
  int64_t end = archive_with_table(200);
  int64_t behind = end - ARCHIVE_MAGIC_LENGTH;
  std::vector<MemberMove> moves = {{2000, 2000 - ARCHIVE_MAGIC_LENGTH - behind},
                                   {1000, 1000 - ARCHIVE_MAGIC_LENGTH - behind}};
  PlacedTable placed = table_place(fd_, end, &moves, nullptr, SymbolTableStamp{});
  EXPECT_TRUE(placed.as_stored);
  EXPECT_EQ(std::string(placed.bytes, static_cast<size_t>(placed.length)), stored_);
}

// The index tool's table that outgrows the stored room gets room to spare,
// its offsets counted behind its own new length, its stamp in its header.
TEST_F(TablePlacementTest, ANewTableTooLargeForTheRoomTakesRoomToSpare) {
  int64_t end = archive_with_table(40);
  SymbolTable fresh;
  std::string name(100, 's');
  for (int64_t member : {1000, 2000, 3000})
    symbol_table_add(&fresh, member, name.data(), 100);
  std::vector<MemberMove> moves = {{1000, 0}, {2000, 100}, {3000, 200}};
  PlacedTable placed =
      table_place(fd_, end, &moves, &fresh, SymbolTableStamp{1234, 5, 6});
  size_t room = symbol_table_room_for(symbol_table_needed(fresh, false));
  EXPECT_EQ(placed.length, static_cast<int64_t>(HEADER_SIZE + room + room % 2));
  EXPECT_FALSE(placed.as_stored);
  EXPECT_EQ(std::string(placed.bytes + 16, 4), "1234");
  SymbolTable table = parsed(placed);
  ASSERT_EQ(table.symbol_members.size(), 3u);
  for (size_t index = 0; index < 3; index++)
    EXPECT_EQ(table.symbol_members[index],
              ARCHIVE_MAGIC_LENGTH + placed.length + static_cast<int64_t>(index) * 100);
}

}  // namespace
