// Unit tests of the free-space margin's arithmetic.
#include "support/free_space.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMargin = 64 * 1024;

TEST(FreeSpaceTest, GrowthNeedsItsBytesAFractionForMappingAndAFixedMargin) {
  struct Case {
    int64_t growth;
    uint64_t available;
    bool fits;
  } cases[] = {
      {0, 0, true},
      {-100, 0, true},  // a shrinking file needs nothing
      {1, kMargin + 1, true},
      {1, kMargin, false},
      {6400, 6400 + 100 + kMargin, true},
      {6400, 6400 + 99 + kMargin, false},
      // A 10 GB member on a file system with exactly 10 GB free.
      {10000000000LL, 10000000000ULL, false},
      {10000000000LL, 10000000000ULL + 156250000 + kMargin, true},
      {10000000000LL, UINT64_MAX, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(free_space_suffices(c.growth, c.available), c.fits)
        << c.growth << " in " << c.available;
}

TEST(FreeSpaceTest, AskingTheFileSystemOfADescriptor) {
  std::string name =
      (std::filesystem::temp_directory_path() / "free_space_test.XXXXXX").string();
  int fd = mkstemp(name.data());
  ASSERT_GE(fd, 0);
  unlink(name.c_str());
  EXPECT_TRUE(free_space_allows(fd, 1));
  EXPECT_FALSE(free_space_allows(fd, INT64_MAX / 2));
  // A descriptor the system cannot ask about does not stop the caller.
  EXPECT_TRUE(free_space_allows(-1, INT64_MAX / 2));
  close(fd);
}

}  // namespace
