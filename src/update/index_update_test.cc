// Unit tests of the index tool's update: the table written from scratch
// with its offsets, a second run that reads nothing again, a changed member
// read again alone, and a table that outgrows its room.
#include "update/index_update.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/elf_test_objects.h"
#include "archive/symbol_table.h"
#include "archive/test_helpers.h"
#include "support/test_directory.h"
#include "update/journal.h"

namespace {

std::string object_defining(const std::vector<std::string>& names) {
  std::vector<ElfTestSymbol> symbols;
  for (const std::string& name : names)
    symbols.push_back({name, STB_GLOBAL, STT_FUNC, 1});
  return ObjectBuilder(false, true).build(symbols);
}

class IndexUpdateTest : public ArchiveFileTest {
 protected:
  IndexUpdateTest() : ArchiveFileTest("index_update_test") {}
  void TearDown() override {
    journal_reset();
    ArchiveFileTest::TearDown();
  }
  std::string bytes() const { return read_file(path_); }

  // Each symbol of the stored table with the name of the member its offset
  // points at.
  std::vector<std::string> entries() const {
    std::string archive = bytes();
    size_t size = std::stoul(archive.substr(8 + 48, 10));
    SymbolTable table;
    EXPECT_TRUE(symbol_table_parse(archive.data() + 68, size, false, &table));
    std::vector<std::string> found;
    const char* name = table.names.data();
    for (int64_t offset : table.symbol_members) {
      std::string field = archive.substr(static_cast<size_t>(offset), 16);
      found.push_back(std::string(name) + " in " + field.substr(0, field.find(' ')));
      name += strlen(name) + 1;
    }
    return found;
  }
};

const SymbolTableStamp kStamp{0, 0, 0};

TEST_F(IndexUpdateTest, WritesTheTableOnceAndReadsOnlyWhatChanged) {
  const std::string others = plain_member("notes.txt", "text") +
                             plain_member("b.o", object_defining({"beta", "gamma"})) +
                             plain_member("c.o", object_defining({"delta"}));
  write_archive(plain_member("a.o", object_defining({"alpha"})) + others);
  index_archive(kStamp);
  EXPECT_EQ(index_members_read(), 4);
  EXPECT_EQ(entries(), (std::vector<std::string>{"alpha in a.o", "beta in b.o",
                                                 "gamma in b.o", "delta in c.o"}));
  const std::string first = bytes();
  index_archive(kStamp);
  EXPECT_EQ(index_members_read(), 0);
  EXPECT_EQ(bytes(), first);

  // A member replaced by one of the same length: only it is read again, and
  // the table is written over the old one in its room.
  std::string changed = first;
  std::string renamed = plain_member("a.o", object_defining({"omega"}));
  size_t at = changed.find(plain_member("a.o", object_defining({"alpha"})));
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, renamed.size(), renamed);
  changed[at + 16] = '1';  // its date: another header
  std::ofstream(path_, std::ios::binary) << changed;
  index_archive(kStamp);
  EXPECT_EQ(index_members_read(), 1);
  EXPECT_EQ(bytes().size(), first.size());
  EXPECT_EQ(entries(), (std::vector<std::string>{"omega in a.o", "beta in b.o",
                                                 "gamma in b.o", "delta in c.o"}));
}

TEST_F(IndexUpdateTest, ATableThatOutgrowsItsRoomMovesTheMembersOnce) {
  write_archive(plain_member("a.o", object_defining({"a"})));
  index_archive(kStamp);
  std::string small = bytes();
  std::vector<std::string> many;
  for (int i = 0; i < 200; i++)
    many.push_back("symbol_with_a_long_name_" + std::to_string(i));
  std::string grown = small + plain_member("b.o", object_defining(many));
  std::ofstream(path_, std::ios::binary) << grown;
  index_archive(kStamp);
  EXPECT_EQ(index_members_read(), 1);
  std::vector<std::string> found = entries();
  ASSERT_EQ(found.size(), 201u);
  EXPECT_EQ(found[0], "a in a.o");
  EXPECT_EQ(found[200], "symbol_with_a_long_name_199 in b.o");
  // A few more symbols fit the room to spare.
  std::string more = bytes() + plain_member("c.o", object_defining({"c1", "c2", "c3"}));
  std::ofstream(path_, std::ios::binary) << more;
  size_t table_size = std::stoul(more.substr(8 + 48, 10));
  index_archive(kStamp);
  EXPECT_EQ(std::stoul(bytes().substr(8 + 48, 10)), table_size);
  EXPECT_EQ(entries().back(), "c3 in c.o");
}

TEST_F(IndexUpdateTest, AnArchiveWithoutSymbolsKeepsItsBytes) {
  write_archive(plain_member("notes.txt", "text") + plain_member("empty.o", ""));
  const std::string before = bytes();
  index_archive(kStamp);
  EXPECT_EQ(bytes(), before);
}

}  // namespace
