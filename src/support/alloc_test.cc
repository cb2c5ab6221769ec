// Unit tests of allocation: zero sizes, growth, exhausted memory.
#include "support/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/fatal.h"
#include "support/sanitizer_build.h"

namespace {

TEST(AllocTest, ZeroBytesGiveNullWithoutAFailure) {
  // A null block sends xrealloc to xalloc, which returns null for size 0 before malloc is reached,
  // so neither call can end the run.
  EXPECT_EQ(xalloc(0), nullptr);
  EXPECT_EQ(xrealloc(nullptr, 0), nullptr);
}

TEST(AllocTest, ReallocOfNullAllocatesAndResizingKeepsTheContents) {
  char* block = static_cast<char*>(xrealloc(nullptr, 4));
  ASSERT_NE(block, nullptr);
  // Four bytes take in the terminating null, which the string comparison after the move relies on.
  memcpy(block, "abc", 4);
  block = static_cast<char*>(xrealloc(block, 1 << 20));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abc");
  block[(1 << 20) - 1] = 'z';
  free(block);
}

TEST(AllocDeathTest, ExhaustedMemoryEndsTheProgramWithTheSystemText) {
#ifdef AR_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator stops the program itself";
#else
  // Differs from the default "ar", so the patterns prove that the prefix comes from program_name;
  // it is put back below because the next test expects "ar".
  program_name = "./ar";
  EXPECT_EXIT(xalloc(SIZE_MAX), ::testing::ExitedWithCode(1),
              "^\\./ar: virtual memory exhausted \\(malloc failed\\) "
              "\\(Cannot allocate memory\\)\n$");
  // The failing xrealloc runs in the death test's child, so the parent still owns this block and
  // frees it.
  void* block = xalloc(16);
  EXPECT_EXIT(xrealloc(block, SIZE_MAX), ::testing::ExitedWithCode(1),
              "^\\./ar: virtual memory exhausted \\(realloc failed\\) "
              "\\(Cannot allocate memory\\)\n$");
  free(block);
  program_name = "ar";
#endif
}

TEST(AllocDeathTest, AFailedOperatorNewEndsTheProgramWithTheSystemText) {
#ifdef AR_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator stops the program itself";
#else
  // SIZE_MAX / 4 stays below the vector's max_size, so reserve gets as far as operator new instead
  // of throwing length_error. The handler is installed in the child only.
  EXPECT_EXIT(
      {
        report_failed_operator_new();
        std::vector<char> huge;
        huge.reserve(SIZE_MAX / 4);
      },
      ::testing::ExitedWithCode(1),
      "^ar: virtual memory exhausted \\(operator new failed\\) "
      "\\(Cannot allocate memory\\)\n$");
#endif
}

}  // namespace
