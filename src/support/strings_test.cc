// Unit tests of join_strings and path_basename.
#include "support/strings.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Checks the joined text, that even a single or empty part comes back as a new block, which the
// caller releases with free, and where a path's last part begins.
TEST(JoinStringsTest, ConcatenatesIntoANewString) {
  const char* abc = "abc";
  char* joined = join_strings(abc, "/", "def", nullptr);
  EXPECT_STREQ(joined, "abc/def");

  char* copy = join_strings(abc, nullptr);
  EXPECT_STREQ(copy, "abc");
  EXPECT_NE(copy, abc);

  // The parts add up to 5000 + 0 + 1 + 5000 = 10001 characters; the empty one adds nothing and
  // must not end the list as a null pointer does.
  std::string long_part(5000, 'x');
  char* long_joined =
      join_strings(long_part.c_str(), "", "y", long_part.c_str(), nullptr);
  EXPECT_EQ(std::string(long_joined), long_part + "y" + long_part);
  for (char* block : {joined, copy, long_joined}) free(block);
}

TEST(JoinStringsTest, GivesANewEmptyStringForAnEmptyOrMissingFirstPart) {
  const char* empty = "";
  char* from_empty = join_strings(empty, nullptr);
  EXPECT_STREQ(from_empty, "");
  EXPECT_NE(from_empty, empty);
  // The parts after a null first entry are not looked at.
  char* from_null = join_strings(nullptr, "ignored", nullptr);
  EXPECT_STREQ(from_null, "");
  free(from_null);
  free(from_empty);
}

TEST(PathBasenameTest, IsTheTextAfterTheLastSlash) {
  EXPECT_STREQ(path_basename("foo.o"), "foo.o");
  EXPECT_STREQ(path_basename("dir/sub/foo.o"), "foo.o");
  // Nothing follows the trailing slash, so the result is empty, not "dir".
  EXPECT_STREQ(path_basename("dir/"), "");
  EXPECT_STREQ(path_basename("/foo.o"), "foo.o");
}

}  // namespace
