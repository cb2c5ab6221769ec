// Unit tests of the copies: positioned and sequential, in the kernel and
// buffered.
#include "support/io.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Any io_write but the system's own keeps the copies out of the kernel.
ssize_t plain_write(int fd, const void* buffer, size_t count) {
  // The bytes go to the same system call; only the pointer's value differs from ::write, and that
  // comparison in copy_in_kernel is what turns the kernel path off.
  return ::write(fd, buffer, count);
}

// The duplicate keeps the open file alive after fclose, until the caller closes it. Its position
// is left behind the last byte, so a destination made here is appended to, and a source must be
// rewound first.
int file_holding(const std::string& bytes) {
  FILE* file = tmpfile();
  int fd = dup(fileno(file));
  fclose(file);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Uses pread so that the position under test stays put. At most 4096 bytes come back, which suits
// only the short files.
std::string contents(int fd) {
  std::string bytes(4096, '\0');
  ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

class CopyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { io_write = GetParam() ? ::write : plain_write; }
  // io_write is shared by the whole program, so a replacement left in place would push later tests
  // off the kernel path.
  void TearDown() override { io_write = ::write; }
};

TEST_P(CopyTest, PositionedCopyLeavesBothPositionsAlone) {
  int src = file_holding("0123456789");
  int dst = file_holding("abcdefghij");
  // Positions 1 and 2 differ from the offsets 3 and 5 passed below, so a copy that used a position
  // instead would show in the bytes.
  ASSERT_EQ(lseek(src, 1, SEEK_SET), 1);
  ASSERT_EQ(lseek(dst, 2, SEEK_SET), 2);
  EXPECT_TRUE(copy_positioned(src, 3, dst, 5, 4));
  EXPECT_EQ(contents(dst), "abcde3456j");
  EXPECT_EQ(lseek(src, 0, SEEK_CUR), 1);
  EXPECT_EQ(lseek(dst, 0, SEEK_CUR), 2);
  close(src);
  close(dst);
}

TEST_P(CopyTest, PositionedCopyOfASourceThatEndsEarlyFailsWithErrnoZero) {
  int src = file_holding("0123");
  int dst = file_holding("");
  // A nonzero value beforehand proves that the 0 seen afterwards was set by the copy.
  errno = EINVAL;
  EXPECT_FALSE(copy_positioned(src, 2, dst, 0, 5));
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(contents(dst), "23");
  close(src);
  close(dst);
}

TEST_P(CopyTest, SequentialAndOffsetCopiesMoveTheRightPositions) {
  int src = file_holding("0123456789");
  int dst = file_holding("");
  bool failed_on_read = false;
  ASSERT_EQ(lseek(src, 2, SEEK_SET), 2);
  EXPECT_EQ(copy_sequential(src, dst, 3, &failed_on_read), 3);
  EXPECT_EQ(lseek(src, 0, SEEK_CUR), 5);
  // Only "89" lies behind offset 8, so 2 of the 5 bytes arrive, appended at the destination's
  // position 3.
  EXPECT_EQ(copy_from_offset(src, 8, dst, 5, &failed_on_read), 2);  // ends early
  EXPECT_EQ(lseek(src, 0, SEEK_CUR), 5);
  EXPECT_EQ(contents(dst), "23489");
  EXPECT_EQ(lseek(dst, 0, SEEK_CUR), 5);
  close(src);
  close(dst);
}

// Large copies of member data between offsets that differ within a page go
// through the large buffer; alike offsets, to the kernel. Either way the
// bytes, the positions and a source that ends early come out as from
// copy_sequential and copy_from_offset.
TEST_P(CopyTest, LargeMemberCopiesAtAnyPageOffsetsGiveTheBytesAndPositions) {
  std::string data(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; the slower second term makes data moved by whole pages
  // differ too.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4099);
  // The destination starts at head and the source at 0. With pages of 4096 bytes, 68 selects the
  // large buffer and 4096 the kernel-first copy.
  for (int64_t head : {int64_t{68}, int64_t{4096}}) {
    SCOPED_TRACE(head);
    int src = file_holding(data);
    int dst = file_holding(std::string(static_cast<size_t>(head), 'h'));
    bool failed_on_read = false;
    // 2097153 bytes are four chunks of 512 KiB and one byte. The 1048575 left are just under 1
    // MiB, but the 5000 asked for beyond them keep the second request large.
    const int64_t first = (2 << 20) + 1;
    ASSERT_EQ(lseek(src, 0, SEEK_SET), 0);
    EXPECT_EQ(copy_member_sequential(src, dst, first, &failed_on_read), first);
    EXPECT_EQ(lseek(src, 0, SEEK_CUR), first);
    // Asks for more than is left: the copy ends with the source.
    const int64_t rest = static_cast<int64_t>(data.size()) - first;
    EXPECT_EQ(copy_member_from_offset(src, first, dst, rest + 5000, &failed_on_read),
              rest);
    EXPECT_EQ(lseek(src, 0, SEEK_CUR), first);
    EXPECT_EQ(lseek(dst, 0, SEEK_CUR), head + static_cast<int64_t>(data.size()));
    std::string copied(data.size(), '\0');
    ASSERT_EQ(pread(dst, copied.data(), copied.size(), head),
              static_cast<ssize_t>(copied.size()));
    EXPECT_TRUE(copied == data);
    close(src);
    close(dst);
  }
}

INSTANTIATE_TEST_SUITE_P(KernelAndBuffered, CopyTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Kernel" : "Buffered";
                         });

// A call that fails with each errno of failures in turn, then succeeds.
struct RetryCase {
  const char* name;
  std::vector<int> failures;
  int tries;
  bool succeeds;
  // Counts the successful call as well, where there is one.
  int calls;
};

TEST(CallRetrying, InterruptionsAreNotCountedOtherFailuresAreAndTheLastErrnoStands) {
  // In the last case EINTR is free, so the fourth counted failure is the fifth call, and ENOSPC
  // stands. In the one before, only three failures count and the fifth call succeeds.
  const RetryCase cases[] = {
      {.name = "interrupted often, tried once",
       .failures = {EINTR, EINTR, EINTR, EINTR, EINTR},
       .tries = kOnlyWhenInterrupted,
       .succeeds = true,
       .calls = 6},
      {.name = "one failure, tried once",
       .failures = {EIO},
       .tries = kOnlyWhenInterrupted,
       .succeeds = false,
       .calls = 1},
      {.name = "failures up to the last try",
       .failures = {EIO, EINTR, EIO, EIO},
       .tries = kTries,
       .succeeds = true,
       .calls = 5},
      {.name = "one failure too many",
       .failures = {EIO, EIO, EINTR, EIO, ENOSPC},
       .tries = kTries,
       .succeeds = false,
       .calls = 5},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    bool succeeded = call_retrying(c.tries, [&] {
      if (calls == c.failures.size()) return true;
      errno = c.failures[calls++];
      return false;
    });
    EXPECT_EQ(succeeded, c.succeeds);
    // The successful call returns before calls is raised, hence the one added.
    EXPECT_EQ(calls + (succeeded ? 1 : 0), static_cast<size_t>(c.calls));
    if (!succeeded) {
      EXPECT_EQ(errno, c.failures[calls - 1]);
    }
  }
}

}  // namespace
