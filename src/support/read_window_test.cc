// Unit tests of the read windows: pieces come out as the file holds them,
// neighbours from one read, a file's end or change as the contract says.
#include "support/read_window.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_directory.h"

namespace {

std::string pattern(size_t length, int seed) {
  std::string bytes(length, '\0');
  for (size_t at = 0; at < length; at++)
    bytes[at] = static_cast<char>((at * 131 + static_cast<size_t>(seed)) % 251);
  return bytes;
}

class ReadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = make_test_directory("read_window_test");
    read_windows_forget();
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    std::filesystem::remove_all(directory_);
  }
  int file_with(const std::string& name, const std::string& bytes) {
    std::string path = directory_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    int fd = open(path.c_str(), O_RDWR);
    fds_.push_back(fd);
    return fd;
  }
  std::string piece(int fd, int64_t offset, size_t count) {
    std::string bytes(count, '\0');
    EXPECT_TRUE(read_through_window(fd, offset, bytes.data(), count)) << offset;
    return bytes;
  }
  std::string directory_;
  std::vector<int> fds_;
};

// Pieces of three files in any order, small and past the limit, each as
// the file holds it; more files than windows take them over in turn.
TEST_F(ReadWindowTest, PiecesComeOutAsTheFilesHoldThem) {
  std::string contents[4];
  int fds[4];
  for (int file = 0; file < 4; file++) {
    contents[file] = pattern(600 * 1024 + 17, file);
    fds[file] = file_with("f" + std::to_string(file), contents[file]);
  }
  const struct {
    int file;
    int64_t offset;
    size_t count;
  } pieces[] = {{0, 0, 60},      {1, 500, 3000},    {0, 60, 1000}, {2, 131072, 65536},
                {3, 7, 1},       {0, 1060, 200000}, {1, 3500, 60}, {2, 196608, 4096},
                {0, 614400, 17}, {3, 614416, 1},    {1, 0, 65536}, {2, 0, 65537}};
  for (const auto& p : pieces)
    EXPECT_EQ(piece(fds[p.file], p.offset, p.count),
              contents[p.file].substr(static_cast<size_t>(p.offset), p.count))
        << p.file << " at " << p.offset;
}

// A piece that the file does not hold whole fails with errno 0, whether a
// window holds part of it or not.
TEST_F(ReadWindowTest, APiecePastTheEndFailsWithErrnoZero) {
  std::string bytes = pattern(1000, 3);
  int fd = file_with("short", bytes);
  EXPECT_EQ(piece(fd, 900, 50), bytes.substr(900, 50));
  char out[200];
  errno = EINVAL;
  EXPECT_FALSE(read_through_window(fd, 950, out, 100));
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(read_through_window(fd, 2000, out, 1));
  EXPECT_EQ(errno, 0);
}

// A window keeps what it read until it is forgotten: a run that changes
// its files forgets them before it reads them again.
TEST_F(ReadWindowTest, AChangedFileIsSeenOnceTheWindowsAreForgotten) {
  std::string before = pattern(4096, 1), after = pattern(4096, 2);
  int fd = file_with("changing", before);
  EXPECT_EQ(piece(fd, 100, 10), before.substr(100, 10));
  ASSERT_EQ(pwrite(fd, after.data(), after.size(), 0), 4096);
  EXPECT_EQ(piece(fd, 200, 10), before.substr(200, 10));
  read_windows_forget();
  EXPECT_EQ(piece(fd, 200, 10), after.substr(200, 10));
}

}  // namespace
