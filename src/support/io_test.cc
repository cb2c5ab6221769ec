// Unit tests of the copies: positioned and sequential, in the kernel and
// buffered.
#include "support/io.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// Any io_write but the system's own keeps the copies out of the kernel.
ssize_t plain_write(int fd, const void* buffer, size_t count) {
  return ::write(fd, buffer, count);
}

int file_holding(const std::string& bytes) {
  FILE* file = tmpfile();
  int fd = dup(fileno(file));
  fclose(file);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

std::string contents(int fd) {
  std::string bytes(4096, '\0');
  ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

class CopyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { io_write = GetParam() ? ::write : plain_write; }
  void TearDown() override { io_write = ::write; }
};

TEST_P(CopyTest, PositionedCopyLeavesBothPositionsAlone) {
  int src = file_holding("0123456789");
  int dst = file_holding("abcdefghij");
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
  EXPECT_EQ(copy_from_offset(src, 8, dst, 5, &failed_on_read), 2);  // ends early
  EXPECT_EQ(lseek(src, 0, SEEK_CUR), 5);
  EXPECT_EQ(contents(dst), "23489");
  EXPECT_EQ(lseek(dst, 0, SEEK_CUR), 5);
  close(src);
  close(dst);
}

INSTANTIATE_TEST_SUITE_P(KernelAndBuffered, CopyTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Kernel" : "Buffered";
                         });

}  // namespace
