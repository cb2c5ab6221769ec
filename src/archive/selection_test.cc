// Unit tests of selection: matching under T and L, and the order in which
// operands are taken.
#include "archive/selection.h"

#include <gtest/gtest.h>
#include <cstring>

#include "archive/reader.h"
#include "options/run_options.h"

namespace {

// Sets the global member that the selection functions compare operands with, so it has to come
// before those calls.
void set_member_name(const char* name) { strcpy(current_member.name, name); }

class SelectionTest : public ::testing::Test {
 protected:
  // option_flags is global: a T left set by one test would change the matching in the next.
  void SetUp() override { option_flags = 0; }
  void TearDown() override { option_flags = 0; }
};

// Under T the 16-letter member and the 17-letter operand share their first fifteen characters and
// match; the 14-letter member fails because the operand has an X in fifteenth place.
TEST_F(SelectionTest, MatchesOnTheLastComponentOrFifteenCharactersUnderT) {
  struct Case {
    const char* member;
    const char* operand;
    bool truncate;
    bool matches;
  } cases[] = {
      {"foo.o", "foo.o", false, true},
      {"foo.o", "dir/foo.o", false, true},
      {"foo.o", "foo.o/", false, false},
      {"foo.o/", "foo.o", false, false},
      {"abcdefghijklmnop", "abcdefghijklmnopq", false, false},
      {"abcdefghijklmnop", "abcdefghijklmnopq", true, true},
      {"abcdefghijklmno", "abcdefghijklmnoXYZ", true, true},
      {"abcdefghijklmn", "abcdefghijklmnX", true, false},
      {"short", "short", true, true},
  };
  for (const Case& c : cases) {
    option_flags = c.truncate ? OPT_TRUNCATE_NAMES : 0;
    set_member_name(c.member);
    EXPECT_EQ(member_name_matches(c.operand), c.matches)
        << c.member << " vs " << c.operand << (c.truncate ? " under T" : "");
  }
}

TEST_F(SelectionTest, TakesTheFirstMatchingOperandOnceAndKeepsTheRestInOrder) {
  char a[] = "x/foo.o", b[] = "bar.o", c[] = "foo.o", d[] = "baz.o";
  char* list[] = {a, b, c, d, nullptr};
  set_member_name("foo.o");
  // EXPECT_EQ compares pointers here, so the result must be the list's own string and not an equal
  // copy.
  EXPECT_EQ(take_matching_operand(list), a);
  EXPECT_EQ(take_matching_operand(list), c);
  EXPECT_EQ(take_matching_operand(list), nullptr);
  set_member_name("qux.o");
  EXPECT_EQ(take_matching_operand(list), nullptr);
  EXPECT_FALSE(operand_list_empty(list));
  char** rest = remaining_operands(list);
  ASSERT_STREQ(rest[0], "bar.o");
  ASSERT_STREQ(rest[1], "baz.o");
  EXPECT_EQ(rest[2], nullptr);
}

TEST_F(SelectionTest, ManyOperandsAreTakenByNameAndTheListEmpties) {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; i++) names.push_back("m" + std::to_string(i) + ".o");
  std::vector<char*> list;
  // The list points into names, which must not grow from here on, since a reallocation would leave
  // the pointers dangling.
  for (auto& name : names) list.push_back(name.data());
  list.push_back(nullptr);
  // Taking from the back is the worst case for a scan from the front: about 200 million
  // comparisons for 20000 operands.
  for (int i = 19999; i >= 0; i--) {
    set_member_name(names[static_cast<size_t>(i)].c_str());
    ASSERT_EQ(take_matching_operand(list.data()), names[static_cast<size_t>(i)].data());
  }
  EXPECT_TRUE(operand_list_empty(list.data()));
  EXPECT_EQ(remaining_operands(list.data())[0], nullptr);
}

}  // namespace
