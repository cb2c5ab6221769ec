// Unit tests of the read-ahead: the chunks, the end and the faults are the
// same whether a helper thread reads or the caller does.
#include "support/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_directory.h"
#include "support/thread_counts.h"

namespace {

constexpr size_t kChunk = size_t{64} * 1024;

struct Outcome {
  std::string bytes;  // the chunks, one after the other
  int chunks = 0;
  int last_errno = -1;  // of a call that failed; -1: the range ended
};

// Reads the range as a caller does: until a call returns false.
Outcome read_range(ReadAhead* ahead, int fd, int64_t offset, int64_t length,
                   size_t stop_after = SIZE_MAX) {
  Outcome outcome;
  read_ahead_begin(ahead, fd, offset, length);
  const char* bytes;
  size_t count;
  while (static_cast<size_t>(outcome.chunks) < stop_after) {
    int got = read_ahead_next(ahead, &bytes, &count);
    if (got <= 0) {
      if (got < 0) outcome.last_errno = errno;
      break;
    }
    outcome.bytes.append(bytes, count);
    outcome.chunks++;
  }
  read_ahead_end(ahead);
  return outcome;
}

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = make_test_directory("read_ahead_test");
    ASSERT_FALSE(directory_.empty());
    path_ = directory_ + "/data";
    for (size_t i = 0; i < kChunk * 5 + 1000; i++)
      contents_.push_back(static_cast<char>((i * 131) >> 7));
    std::ofstream(path_, std::ios::binary) << contents_;
    fd_ = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    forced_threads = NO_FORCED_THREADS;
    std::filesystem::remove_all(directory_);
  }

  std::string directory_;
  std::string path_;
  std::string contents_;
  int fd_ = -1;
};

TEST_F(ReadAheadTest, EveryWayGivesTheSameChunksEndAndFaults) {
  const auto chunk = static_cast<int64_t>(kChunk);
  const auto size = static_cast<int64_t>(contents_.size());
  struct Case {
    const char* what;
    int64_t offset;
    int64_t length;
    int chunks;
    int last_errno;  // -1: the range ended; 0: the file did first
  } cases[] = {
      {"the whole file", 0, size, 6, -1},
      {"from inside the first chunk", 1000, size - 1000, 5, -1},
      {"two chunks: no helper", 7, 2 * chunk, 2, -1},
      {"nothing", 100, 0, 0, -1},
      {"past the end: the chunk that crosses it cut short", 0, size + 3 * chunk, 6, 0},
      {"starts past the end", size + 10, 4 * chunk, 0, 0},
  };
  // One helper, three, or none (AR_THREADS=1); each record is made once.
  static ReadAhead* one = read_ahead_make(kChunk, 1);
  static ReadAhead* three = read_ahead_make(kChunk, 3);
  for (int threads : {1, 4}) {
    forced_threads = threads;
    for (ReadAhead* ahead : {one, three}) {
      std::string way = "AR_THREADS=" + std::to_string(threads) +
                        (ahead == one ? ", one helper at most" : ", three at most");
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + way);
        Outcome outcome = read_range(ahead, fd_, c.offset, c.length);
        EXPECT_EQ(outcome.chunks, c.chunks);
        EXPECT_EQ(outcome.last_errno, c.last_errno);
        int64_t wanted = std::min(c.length, std::max<int64_t>(0, size - c.offset));
        EXPECT_EQ(outcome.bytes,
                  contents_.substr(std::min<size_t>(c.offset, contents_.size()),
                                   static_cast<size_t>(wanted)));
      }
      // A descriptor that cannot be read fails at the first chunk.
      int directory = open(directory_.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(directory, 0);
      Outcome failed = read_range(ahead, directory, 0, 4 * chunk);
      close(directory);
      EXPECT_EQ(failed.chunks, 0) << way;
      EXPECT_EQ(failed.last_errno, EISDIR) << way;
      // A caller that stops early ends the helpers, and the next range reads.
      Outcome early = read_range(ahead, fd_, 0, size, 1);
      EXPECT_EQ(early.bytes, contents_.substr(0, kChunk)) << way;
      EXPECT_EQ(read_range(ahead, fd_, 0, size).bytes, contents_) << way;
    }
  }
}

}  // namespace
