// Unit tests of the member writer: header forms, field limits, copies and
// their faults.
#include "archive/member_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "archive/open_steps.h"
#include "archive/reader.h"
#include "archive/test_helpers.h"
#include "options/run_options.h"
#include "support/io.h"
#include "support/test_directory.h"
#include "support/test_output_capture.h"

namespace {

// Checks header formatting and member copying byte for byte. The fixture's tests write through
// real files and read the destination back, while the FormatNewHeader tests pass a made-up stat
// and look only at header_buffer. The code under test takes its settings from globals such as
// option_flags, io_write and current_member, so a test sets what it needs first and undoes it
// afterwards. Failures that end the process run in a death-test child: its memory changes are lost
// to the parent, but its file writes and descriptor offsets are shared.
constexpr int64_t kFixedDate = 1187804340;  // 2007-08-22 17:39:00 UTC

// Standard error, captured until finish().
class StderrCapture : public OutputCapture {
 public:
  StderrCapture() : OutputCapture(2, stderr) {}
};

size_t one_byte_writes = 0;

// Stands in for io_write and takes at most one byte per call, so the caller sees a short write
// whenever it offers more. A count of 0 is passed on as 0, so the buffer is not read then.
ssize_t write_one_byte(int fd, const void* buffer, size_t count) {
  one_byte_writes++;
  return write(fd, buffer, count > 0 ? 1 : 0);
}

class MemberWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string directory = make_test_directory("member_writer_test");
    ASSERT_FALSE(directory.empty());
    directory_ = directory;
    archive_path_ = path("lib.a");
    // The global keeps a bare pointer into archive_path_, so that string must not be changed while
    // a test runs.
    archive_path = archive_path_.c_str();
    dest_ = open(path("dest").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(dest_, 0);
    option_flags = 0;
  }
  // GoogleTest runs this also after a failed assertion or a skip, so the globals are put back here
  // even when a test leaves early.
  void TearDown() override {
    io_write = ::write;
    option_flags = 0;
    close(dest_);
    if (archive_fd_ >= 0) archive_close(archive_fd_);
    for (int fd : sources_) close(fd);
    std::filesystem::remove_all(directory_);
  }

  std::string path(const std::string& name) const { return directory_ + "/" + name; }

  // A file with a fixed date, mode 0644 and owner 1000:1000, opened read-only.
  int make_source(const std::string& name, const std::string& content) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A named stream could flush later and overwrite the date set below.
    std::ofstream(path(name), std::ios::binary) << content;
    int fd = open(path(name).c_str(), O_RDONLY);
    sources_.push_back(fd);
    struct timespec times[2] = {{kFixedDate, 0}, {kFixedDate, 0}};
    EXPECT_EQ(futimens(fd, times), 0);
    // The mode is set explicitly because the umask shaped the one the file was created with, and
    // the expected headers contain 100644.
    EXPECT_EQ(fchmod(fd, 0644), 0);
    // Giving a file to another owner needs privilege. A failure is only noted, so that tests which
    // compare the owner columns can skip while the others still run.
    if (fchown(fd, 1000, 1000) != 0) owner_settable_ = false;
    return fd;
  }

  // A plain file has no pad byte of its own to consume, so only PAD_ON_WRITE is given. The status
  // is taken afresh here, so a change of owner or size made after make_source reaches the header.
  void write_new_member(int source_fd, const std::string& source_path) {
    copy_spec transfer{source_fd, source_path.c_str(), dest_, "temporary file",
                       PAD_ON_WRITE};
    struct stat status;
    ASSERT_EQ(fstat(source_fd, &status), 0);
    member_write_new(transfer, status);
  }

  // Copies the data of the first member of an archive holding body to
  // dest, as p does.
  void copy_first_member_data(const std::string& body) {
    std::ofstream(archive_path_, std::ios::binary) << ARCHIVE_MAGIC << body;
    archive_fd_ = open_test_archive(O_RDONLY);
    // With PAD_ON_READ alone the pad byte is consumed from the archive but not passed on to the
    // destination.
    copy_spec transfer{archive_fd_, archive_path, dest_, "temporary file", PAD_ON_READ};
    if (member_read_header()) member_copy_data(transfer, current_member.size);
  }

  std::string written() const { return read_file(path("dest")); }

  std::string directory_;
  std::string archive_path_;
  int dest_ = -1;
  int archive_fd_ = -1;
  std::vector<int> sources_;
  bool owner_settable_ = true;
};

// The names sit on the edges of each form. Sixteen characters still fit the field; seventeen go to
// a name area of (17 + 3) & ~3 = 20 bytes, so 3 data bytes are stored as size 23, which is odd and
// gets a pad byte. A name of exactly 20 gets no fill. Under T only 15 characters are kept, so even
// a 16-character name loses its last one.
TEST_F(MemberWriterTest, WritesEachHeaderFormWithNameAreaAndPad) {
  struct Case {
    const char* name;
    std::string content;
    bool truncate;
    // Cases with a filled name area give the length explicitly, since a string built from a plain
    // literal would end at the first NUL.
    std::string expected;  // header, name area, data, pad
    std::string warning;   // after the program name and ": "
  } cases[] = {
      {"foo.o", "data", false,
       "foo.o           1187804340  1000  1000  100644  4         `\ndata", ""},
      {"odd.o", "abc", false,
       "odd.o           1187804340  1000  1000  100644  3         `\nabc\n", ""},
      {"empty.o", "", false,
       "empty.o         1187804340  1000  1000  100644  0         `\n", ""},
      {"abcdefghijklmn.o", "x", false,
       "abcdefghijklmn.o1187804340  1000  1000  100644  1         `\nx\n", ""},
      {"seventeen_chars.o", "xyz", false,
       std::string("#1/20           1187804340  1000  1000  100644  23        `\n"
                   "seventeen_chars.o\0\0\0xyz\n",
                   60 + 20 + 4),
       ""},
      {"twenty_character_n.o", "", false,
       "#1/20           1187804340  1000  1000  100644  20        `\n"
       "twenty_character_n.o",
       ""},
      {"a b.o", "12", false,
       std::string("#1/8            1187804340  1000  1000  100644  10        `\n"
                   "a b.o\0\0\0"
                   "12",
                   60 + 8 + 2),
       ""},
      {"abcdefghijklmn.o", "x", true,
       "abcdefghijklmn. 1187804340  1000  1000  100644  1         `\nx\n",
       "warning: abcdefghijklmn.o truncated to abcdefghijklmn.\n"},
      {"seventeen_chars.o", "xyz", true,
       "seventeen_chars 1187804340  1000  1000  100644  3         `\nxyz\n",
       "warning: seventeen_chars.o truncated to seventeen_chars\n"},
      {"a b.o", "12", true,
       "a b.o           1187804340  1000  1000  100644  2         `\n12", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.truncate ? " under T" : ""));
    ASSERT_EQ(ftruncate(dest_, 0), 0);
    // ftruncate leaves the offset where the last case ended; without the seek the next header
    // would land behind a run of zero bytes.
    ASSERT_EQ(lseek(dest_, 0, SEEK_SET), 0);
    int source = make_source(c.name, c.content);
    if (!owner_settable_) GTEST_SKIP() << "needs to set a file's owner";
    option_flags = c.truncate ? OPT_TRUNCATE_NAMES : 0;
    StderrCapture capture;
    write_new_member(source, path(c.name));
    std::string diagnostics = capture.finish();
    EXPECT_EQ(written(), c.expected);
    EXPECT_EQ(diagnostics,
              c.warning.empty()
                  ? ""
                  : std::string(program_invocation_short_name) + ": " + c.warning);
  }
}

// Six-digit ids fill their columns completely, so owner and group stand side by side with no space
// between them.
TEST_F(MemberWriterTest, StoresOwnerAndGroupAtFullWidth) {
  int source = make_source("foo.o", "");
  if (fchown(source, 100000, 200000) != 0) GTEST_SKIP() << "needs to set a file's owner";
  write_new_member(source, path("foo.o"));
  EXPECT_EQ(written(), "foo.o           1187804340  100000200000100644  0         `\n");
}

// The 9001 data bytes and the 20-byte name area make 9021, an odd length, so header, name area,
// data and pad byte all have to get through the one-byte writer.
TEST_F(MemberWriterTest, FinishesEveryShortWriteOfADestination) {
  std::string content;
  for (int i = 0; i < 9000; i++) content += static_cast<char>('a' + i % 26);
  int source = make_source("seventeen_chars.o", content + "!");
  if (!owner_settable_) GTEST_SKIP() << "needs to set a file's owner";
  io_write = write_one_byte;
  one_byte_writes = 0;
  write_new_member(source, path("seventeen_chars.o"));
  io_write = ::write;

  std::string expected =
      std::string(
          "#1/20           1187804340  1000  1000  100644  9021      `\n"
          "seventeen_chars.o\0\0\0",
          80) +
      content + "!\n";
  EXPECT_EQ(written(), expected);
  // At one byte per call, the 60 + 20 + 9001 + 1 = 9082 bytes need at least that many calls. A
  // lower count would mean that some bytes went out by another route.
  EXPECT_GE(one_byte_writes, expected.size());
}

using MemberWriterDeathTest = MemberWriterTest;

// Each EXPECT_EXIT runs its statement in a child process, so one test can go through several fatal
// reports in turn.
TEST_F(MemberWriterDeathTest, ASourceThatEndsEarlyIsReported) {
  std::string report = ": " + escape_for_regex(archive_path_) + ": Invalid argument\n$";
  int short_file = make_source("short.o", "abc");
  copy_spec from_file{short_file, "short.o", dest_, "dest", 0};
  // A member file is not the archive: the report names the file.
  EXPECT_EXIT(member_copy_data(from_file, 10), ::testing::ExitedWithCode(1),
              ": short.o: file shrank while being read\n$")
      << "data cut short";

  // The dead child shared the file's offset.
  ASSERT_EQ(lseek(short_file, 0, SEEK_SET), 0);
  // The three data bytes copy in full and the read for the pad byte then meets the end of the
  // file. That is reported as a malformed archive, so the expected text names the archive path and
  // not short.o.
  copy_spec pad_missing{short_file, "short.o", dest_, "dest", PAD_ON_READ};
  // The pad check adds this global to the size. Zero makes the sum 3, which is odd, whatever an
  // earlier test left here.
  current_member.name_area_length = 0;
  EXPECT_EXIT(member_copy_data(pad_missing, 3), ::testing::ExitedWithCode(1), report)
      << "pad byte missing";

  // The archive is opened in the child only, so archive_fd_ stays -1 in the parent and TearDown
  // has nothing to close for it.
  EXPECT_EXIT(copy_first_member_data(header({.name = "cut.o", .size = "10"}) + "abc"),
              ::testing::ExitedWithCode(1), report)
      << "archive member cut short";
  EXPECT_EXIT(copy_first_member_data(header({.name = "odd.o", .size = "3"}) + "abc"),
              ::testing::ExitedWithCode(1), report)
      << "archive member's pad byte missing";
}

TEST_F(MemberWriterDeathTest, RefusesASizeTooWideForTheHeaderBeforeWriting) {
  int big = make_source("big.o", "");
  // The source descriptor is read-only and ftruncate needs a writable one. Growing the file this
  // way gives it the size without writing ten billion bytes.
  int grow = open(path("big.o").c_str(), O_WRONLY);
  ASSERT_EQ(ftruncate(grow, 10000000000LL), 0);
  close(grow);
  EXPECT_EXIT(write_new_member(big, path("big.o")), ::testing::ExitedWithCode(1),
              ": " + escape_for_regex(path("big.o")) + ": File too large\n$");
  // The child shares the destination file, so a header written before the refusal would show up
  // here.
  EXPECT_EQ(written(), "");
}

TEST_F(MemberWriterDeathTest, RefusesADateTooWideForTheHeaderBeforeWriting) {
  // Not every file system keeps a date this far out; tmpfs does.
  char name[] = "/dev/shm/member_writer_test.XXXXXX";
  int late = mkstemp(name);
  if (late < 0) GTEST_SKIP() << "no /dev/shm";
  // The file lives on through its descriptor, so no name stays behind in /dev/shm however the test
  // ends.
  unlink(name);
  sources_.push_back(late);
  ASSERT_EQ(write(late, "x", 1), 1);
  struct timespec times[2] = {{1000000000000LL, 0}, {1000000000000LL, 0}};
  struct stat status;
  // A file system may accept the call yet store a different date, so the date is read back before
  // the test relies on it.
  if (futimens(late, times) != 0 || fstat(late, &status) != 0 ||
      status.st_mtime != 1000000000000LL)
    GTEST_SKIP() << "the file system cannot keep the date";
  EXPECT_EXIT(write_new_member(late, "dir/late.o"), ::testing::ExitedWithCode(1),
              ": dir/late\\.o: Value too large for defined data type\n$");
  EXPECT_EQ(written(), "");
}

// The braces zero the remaining fields, so owner and group are 0 unless the caller sets them.
struct stat status_of(int64_t size, int64_t date) {
  struct stat status {};
  status.st_mode = S_IFREG | 0644;
  status.st_size = size;
  status.st_mtime = date;
  return status;
}

// The size limit applies to data plus name area: 9999999991 + 8 is exactly 9999999999. The lowest
// date has eleven digits and a sign, which fill the 12 columns.
TEST(FormatNewHeaderTest, FillsSixtyColumnsAtTheLimitsOfEachField) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t date;
    std::string expected;
  } cases[] = {
      {"foo.o", 9999999999LL, 0,
       "foo.o           0           0     0     100644  9999999999`\n"},
      {"a b.o", 9999999991LL, 0,
       "#1/8            0           0     0     100644  9999999999`\n"},
      {"foo.o", 0, 999999999999LL,
       "foo.o           9999999999990     0     100644  0         `\n"},
      {"foo.o", 0, -99999999999LL,
       "foo.o           -999999999990     0     100644  0         `\n"},
  };
  option_flags = 0;
  for (const Case& c : cases) {
    // Marks the byte behind the header, so the check below proves that this call wrote the NUL.
    header_buffer[HEADER_SIZE] = 'X';
    format_new_header(c.name, status_of(c.size, c.date), c.name);
    EXPECT_EQ(std::string(header_buffer, HEADER_SIZE), c.expected);
    EXPECT_EQ(header_buffer[HEADER_SIZE], '\0');
  }
}

// Ids up to 999999 are kept whole, even above 65535. Wider ones keep their low 16 bits: 1000000 -
// 15 * 65536 = 16960.
TEST(FormatNewHeaderTest, KeepsIdsThatFitAndCutsWiderOnesToSixteenBits) {
  struct Case {
    unsigned uid, gid;
    const char* fields;  // owner and group, 12 columns
  } cases[] = {
      {70000, 70001, "70000 70001 "},
      {100000, 200000, "100000200000"},
      {999999, 0, "9999990     "},
      {1000000, 4294967294u, "16960 65534 "},
  };
  option_flags = 0;
  for (const Case& c : cases) {
    struct stat status = status_of(0, 0);
    status.st_uid = c.uid;
    status.st_gid = c.gid;
    format_new_header("foo.o", status, "foo.o");
    EXPECT_EQ(
        std::string(header_buffer, HEADER_SIZE),
        std::string("foo.o           0           ") + c.fields + "100644  0         `\n")
        << c.uid << ":" << c.gid;
  }
}

// The writer builds its formats from the header table; these are the three
// fixed texts they must reproduce, byte for byte, for short, widest and
// negative values alike.
TEST(FormatNewHeaderTest, WritesWhatTheThreeFixedFormatsWrite) {
  // The 15-character name with spaces takes a 16-byte name area, so its size is set 16 below the
  // limit and the stored sum fills the field.
  struct Case {
    const char* name;
    bool truncate;
    int64_t size, date;
    unsigned id, mode;
  } cases[] = {
      {"a", false, 0, 0, 0, 0100644},
      {"abcdefghijklmnop", false, 9999999999LL, 999999999999LL, 999999, 0177777},
      {"x.o", false, 1, -99999999999LL, 7, 0},
      {"seventeen_chars.o", false, 17, 1187804340, 1000, 0100600},
      {"name with space", false, 9999999999LL - 16, -1, 999999, 0177777},
      {"abcdefghijklmnopq", true, 9999999999LL, 999999999999LL, 999999, 0177777},
      {"short.o", true, 3, 1187804340, 20, 0100755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.truncate ? " under T" : ""));
    option_flags = c.truncate ? OPT_TRUNCATE_NAMES : 0;
    struct stat status = status_of(c.size, c.date);
    status.st_uid = c.id;
    status.st_gid = c.id;
    status.st_mode = c.mode;
    StderrCapture capture;  // the truncation warning
    int name_area = format_new_header(c.name, status, c.name);
    capture.finish();
    long long date = c.date;
    long long stored_size = c.size + name_area;
    char expected[128];
    if (c.truncate)
      snprintf(expected, sizeof expected, "%-16.15s%-12lld%-6u%-6u%-8o%-10lld%2s", c.name,
               date, c.id, c.id, c.mode, stored_size, "`\n");
    else if (name_area > 0)
      snprintf(expected, sizeof expected, "%s%-13d%-12lld%-6u%-6u%-8o%-10lld%2s", "#1/",
               name_area, date, c.id, c.id, c.mode, stored_size, "`\n");
    else
      snprintf(expected, sizeof expected, "%-16.16s%-12lld%-6u%-6u%-8o%-10lld%2s", c.name,
               date, c.id, c.id, c.mode, stored_size, "`\n");
    // Guards the expected text itself: a case value too wide for its column would lengthen it.
    EXPECT_EQ(strlen(expected), static_cast<size_t>(HEADER_SIZE));
    EXPECT_EQ(std::string(header_buffer, HEADER_SIZE), expected);
  }
  // These tests have no fixture to reset the flag, so T would otherwise stay on for whatever runs
  // next.
  option_flags = 0;
}

// For the name with a space, 9999999992 + 8 = 10000000000 is one too many, although the data size
// alone would fit. The path differs from the member name to show that the report uses the path.
TEST(FormatNewHeaderDeathTest, RefusesSizesAndDatesOneBeyondTheLimits) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t date;
    const char* report;
  } cases[] = {
      {"foo.o", 10000000000LL, 0, "File too large"},
      {"a b.o", 9999999992LL, 0, "File too large"},
      {"foo.o", 0, 1000000000000LL, "Value too large for defined data type"},
      {"foo.o", 0, -100000000000LL, "Value too large for defined data type"},
  };
  option_flags = 0;
  for (const Case& c : cases) {
    EXPECT_EXIT(format_new_header(c.name, status_of(c.size, c.date), "dir/x"),
                ::testing::ExitedWithCode(1), std::string(": dir/x: ") + c.report + "\n$")
        << c.name << " " << c.size << " " << c.date;
  }
}

}  // namespace
