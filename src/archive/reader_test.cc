// Unit tests of the member reader: headers behind large data, name areas,
// and faults met while reading.
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "archive/open_steps.h"
#include "archive/reader.h"
#include "archive/test_helpers.h"
#include "support/test_directory.h"
#include "support/thread_counts.h"

namespace {

// Appends a member to body: in the short form, or with a name area of the
// name and area_filler 'L's when area_filler is not negative; size bytes of
// data_byte, then the pad byte where the end is odd. Returns the name the
// reader gives it.
std::string append_member(std::string* body, const std::string& name, size_t size,
                          int area_filler, char data_byte) {
  std::string read_name = name;
  if (area_filler >= 0) {
    read_name = name + std::string(static_cast<size_t>(area_filler), 'L');
    *body += header({.name = "#1/" + std::to_string(read_name.size()),
                     .size = std::to_string(read_name.size() + size)}) +
             read_name;
  } else {
    *body += header({.name = name, .size = std::to_string(size)});
  }
  *body += std::string(size, data_byte);
  if (body->size() % 2 == 1) *body += "\n";  // the pad byte
  return read_name;
}

class ReaderTest : public ArchiveFileTest {
 protected:
  ReaderTest() : ArchiveFileTest("reader_test") {}
  void TearDown() override {
    if (fd_ >= 0) archive_close(fd_);
    ArchiveFileTest::TearDown();
  }

  // Writes the signature and body as the archive and opens it read-only.
  void open_archive(const std::string& body) {
    write_archive(body);
    fd_ = open_test_archive(O_RDONLY);
  }

  // Reads every member to the end; a format fault ends the process.
  void walk_archive(const std::string& body) {
    open_archive(body);
    while (member_read_header()) member_skip();
    exit(0);
  }

  std::string invalid_argument_report() const {
    return ": " + escape_for_regex(path_) + ": Invalid argument\n$";
  }

  int fd_ = -1;
};

TEST_F(ReaderTest, ParsesTheFieldsOfBothNameForms) {
  struct Case {
    const char* what;
    std::string body;
    std::string name;
    int64_t size;
    int32_t name_area_length;
  } cases[] = {
      {"short name, trailing spaces cut", header({.name = "foo.o", .size = "4"}) + "data",
       "foo.o", 4, 0},
      {"slash of the other variant cut off",
       header({.name = "foo.o/", .size = "4"}) + "data", "foo.o", 4, 0},
      {"sixteen characters fill the field",
       header({.name = "abcdefghijklmnop", .size = "0"}), "abcdefghijklmnop", 0, 0},
      {"inner space of a short name kept", header({.name = "a b", .size = "0"}), "a b", 0,
       0},
      {"long name ends at the first NUL",
       header({.name = "#1/8", .size = "12"}) + std::string("foo.o\0\0\0", 8) + "data",
       "foo.o", 4, 8},
      {"long name without NUL uses the whole area",
       header({.name = "#1/5", .size = "5"}) + "a b.o", "a b.o", 0, 5},
      {"largest name area",
       header({.name = "#1/1024", .size = "1024"}) + std::string(1024, 'n'),
       std::string(1024, 'n'), 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_archive(c.body);
    ASSERT_TRUE(member_read_header());
    EXPECT_EQ(current_member.name, c.name);
    EXPECT_EQ(current_member.size, c.size);
    EXPECT_EQ(current_member.name_area_length, c.name_area_length);
    EXPECT_EQ(std::string(header_buffer, HEADER_SIZE), c.body.substr(0, HEADER_SIZE));
    archive_close(fd_);
    fd_ = -1;
  }
}

TEST_F(ReaderTest, ParsesNumbersLenientlyAndDatesPast2038) {
  open_archive(header({.name = "foo.o",
                       .date = "2208988800",
                       .uid = " 65535",
                       .gid = "+12",
                       .mode = "1777777",
                       .size = "  7x"}) +
               "1234567\n");
  ASSERT_TRUE(member_read_header());
  EXPECT_EQ(current_member.date, 2208988800);
  EXPECT_EQ(current_member.uid, 65535);
  EXPECT_EQ(current_member.gid, 12);
  EXPECT_EQ(current_member.mode, 0xffff);  // low 16 bits of octal 1777777
  EXPECT_EQ(current_member.size, 7);
}

// Every number field reads as strtoll reads its text, with the field's base:
// digits up to the first character that is none, whatever follows.
TEST_F(ReaderTest, ReadsEveryNumberFieldAsStrtollWould) {
  const char* texts[] = {"0",  "7",  "00042", "12a3", "7 7", "99x", "777777", "8",
                         "+5", " 5", "-3",    "0x1f", "",    "1e5", "0777\t"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string date = std::string(text) + "1";  // wider field, one more digit
    open_archive(header({.name = "foo.o",
                         .date = date,
                         .uid = text,
                         .gid = text,
                         .mode = text,
                         .size = "0"}));
    ASSERT_TRUE(member_read_header());
    EXPECT_EQ(current_member.date, strtoll(date.c_str(), nullptr, 10));
    EXPECT_EQ(current_member.uid, static_cast<int32_t>(strtoll(text, nullptr, 10)));
    EXPECT_EQ(current_member.gid, static_cast<int32_t>(strtoll(text, nullptr, 10)));
    EXPECT_EQ(current_member.mode,
              static_cast<uint16_t>(strtoll(text, nullptr, 8) & 0xffff));
    archive_close(fd_);
    fd_ = -1;
  }
  // The widest fields, all digits.
  open_archive(header({.name = "foo.o",
                       .date = "999999999999",
                       .uid = "999999",
                       .gid = "077777",
                       .mode = "77777777",
                       .size = "0"}));
  ASSERT_TRUE(member_read_header());
  EXPECT_EQ(current_member.date, 999999999999);
  EXPECT_EQ(current_member.uid, 999999);
  EXPECT_EQ(current_member.gid, 77777);
  EXPECT_EQ(current_member.mode, 077777777 & 0xffff);
}

TEST_F(ReaderTest, SkipsDataAndOnePadByteWhateverItHolds) {
  std::string body = header({.name = "odd.o", .size = "3"}) + "abc" + "P" +
                     header({.name = "#1/17", .size = "18"}) + std::string(17, 'n') +
                     "d" + header({.name = "#1/17", .size = "17"}) +
                     std::string(17, 'e') + "Q" +
                     header({.name = "last.o", .size = "2"}) + "zz";
  open_archive(body);
  std::vector<std::string> names;
  while (member_read_header()) {
    names.push_back(std::string(current_member.name).substr(0, 6));
    member_skip();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"odd.o", "nnnnnn", "eeeeee", "last.o"}));
}

// Headers behind large data are read with small reads; a name area longer
// than such a read, and members of every size around the buffer's, must
// still come out whole and in step.
TEST_F(ReaderTest, WalksHeadersBehindLargeDataAndLongNameAreas) {
  std::string body;
  std::vector<std::string> expected;
  const size_t sizes[] = {40000, 1, 131071, 131072, 131073, 300, 20000, 0, 17000, 5};
  int index = 0;
  for (size_t size : sizes) {
    std::string name = "m" + std::to_string(index++) + ".o";
    expected.push_back(append_member(&body, name, size, index % 3 == 0 ? 900 : -1, 'd'));
  }
  open_archive(body);
  std::vector<std::string> names;
  while (member_read_header()) {
    names.push_back(current_member.name);
    member_skip();
  }
  EXPECT_EQ(names, expected);
}

// A large archive of small members is read in chunks, ahead on helper
// threads where they are allowed. Headers and long name areas that cross a
// chunk's end, data kept in the buffer and pad bytes read alone all come out
// as they do in one thread.
TEST_F(ReaderTest, StreamsALargeArchiveTheSameWithAndWithoutHelpers) {
  std::string body;
  struct Expected {
    std::string name;
    int64_t size;
    int64_t offset;
  };
  std::vector<Expected> expected;
  for (int index = 0; body.size() < 3 * 1024 * 1024; index++) {
    std::string name = "m" + std::to_string(index) + ".o";
    size_t size = 37 + static_cast<size_t>(index * 7919) % 3001;
    int64_t offset = ARCHIVE_MAGIC_LENGTH + static_cast<int64_t>(body.size());
    name = append_member(&body, name, size, index % 5 == 0 ? index % 997 : -1,
                         static_cast<char>('a' + index % 26));
    expected.push_back({name, static_cast<int64_t>(size), offset});
  }
  struct Way {
    int threads;
    bool helpers;
  } ways[] = {{1, true}, {4, true}, {4, false}};
  for (const Way& way : ways) {
    SCOPED_TRACE("AR_THREADS=" + std::to_string(way.threads) +
                 (way.helpers ? "" : ", no helpers"));
    forced_threads = way.threads;
    archive_read_ahead_on_helpers(way.helpers);
    open_archive(body);
    size_t at = 0;
    size_t buffered_members = 0;
    while (member_read_header()) {
      ASSERT_LT(at, expected.size());
      EXPECT_EQ(current_member.name, expected[at].name);
      EXPECT_EQ(current_member.size, expected[at].size);
      EXPECT_EQ(member_offset(), expected[at].offset);
      // The data where the buffer holds them, their last byte read alone,
      // and the byte behind them.
      std::string data(static_cast<size_t>(current_member.size),
                       static_cast<char>('a' + at % 26));
      const char* buffered = archive_bytes_buffered(current_member.size);
      if (buffered != nullptr) {
        buffered_members++;
        EXPECT_EQ(std::string(buffered, data.size()), data);
      }
      int64_t end = member_position() + current_member.size;
      char byte;
      ASSERT_TRUE(archive_byte_at(end - 1, &byte));
      EXPECT_EQ(byte, data.back());
      EXPECT_EQ(archive_byte_at(end, &byte),
                end < ARCHIVE_MAGIC_LENGTH + static_cast<int64_t>(body.size()));
      member_skip();
      at++;
    }
    EXPECT_EQ(at, expected.size());
    EXPECT_GT(buffered_members, expected.size() * 9 / 10);
    archive_close(fd_);
    fd_ = -1;
  }
  archive_read_ahead_on_helpers(true);
  forced_threads = NO_FORCED_THREADS;
}

TEST_F(ReaderTest, EndsAtASignatureOnlyArchive) {
  open_archive("");
  EXPECT_FALSE(member_read_header());
}

using ReaderDeathTest = ReaderTest;

TEST_F(ReaderDeathTest, RejectsDamagedHeadersAsInvalidArgument) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"header cut after 1 byte", "f"},
      {"header cut after 59 bytes", header({.name = "foo.o", .size = "0"}).substr(0, 59)},
      {"second header cut", header({.name = "a.o", .size = "2"}) + "xy" +
                                header({.name = "b.o", .size = "0"}).substr(0, 30)},
      {"terminator not grave accent",
       header({.name = "foo.o", .size = "0", .terminator = "'\n"})},
      {"terminator not newline",
       header({.name = "foo.o", .size = "0", .terminator = "`\r"})},
      {"name begins with a space", header({.name = " foo.o", .size = "0"})},
      {"name area length 0", header({.name = "#1/0", .size = "4"}) + "data"},
      {"name area length 1025",
       header({.name = "#1/1025", .size = "1025"}) + std::string(1025, 'n')},
      {"name area length negative", header({.name = "#1/-4", .size = "4"}) + "data"},
      {"name area cut short", header({.name = "#1/8", .size = "8"}) + "foo"},
      {"negative size", header({.name = "foo.o", .size = "-2"}) + "ab"},
      {"size below name area length",
       header({.name = "#1/8", .size = "4"}) + std::string("foo.o\0\0\0", 8)},
      {"data past the end of the file",
       header({.name = "cut.o", .size = "1000"}) + "only a little"},
      {"long name's data past the end",
       header({.name = "#1/8", .size = "9"}) + std::string("foo.o\0\0\0", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(walk_archive(c.body), ::testing::ExitedWithCode(1),
                invalid_argument_report())
        << c.what;
  }
}

}  // namespace
