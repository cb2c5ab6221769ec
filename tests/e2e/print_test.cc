// Printing member data (p), end to end.
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// An odd-sized member (with a pad byte), an even one, and a long name.
std::string three_members() {
  return archive({short_member("foo.o", "abc"), short_member("bar.o", "hello\n"),
                  long_member("a_seventeen_chars", "x")});
}

TEST(Print, WritesDataBackToBackWithoutPadBytes) {
  Sandbox box;
  box.write("lib.a", three_members());
  Result r = box.ar({"-p", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "abchello\nx");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.tool_log(), "");
}

TEST(Print, VerboseSeparatesMembersInOrderWithTheirData) {
  Sandbox box;
  box.write("lib.a", three_members());
  Result r = box.ar({"-pv", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\n<foo.o>\n\nabc\n<bar.o>\n\nhello\n\n<a_seventeen_chars>\n\nx");
}

TEST(Print, OperandsPrintInArchiveOrderShownAsTyped) {
  Sandbox box;
  box.write("lib.a", three_members());
  Result r = box.ar({"-pv", "lib.a", "a_seventeen_chars", "sub/foo.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\n<sub/foo.o>\n\nabc\n<a_seventeen_chars>\n\nx");
}

TEST(Print, DuplicateMembersAndDuplicateOperands) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "one"), short_member("bar.o", "two"),
                              short_member("foo.o", "three")}));
  Result all = box.ar({"-p", "lib.a"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "onetwothree");

  Result twice = box.ar({"-p", "lib.a", "foo.o", "foo.o"});
  EXPECT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_EQ(twice.out, "onethree");

  Result thrice = box.ar({"-p", "lib.a", "foo.o", "foo.o", "foo.o", "gone.o"});
  EXPECT_EQ(thrice.exit_code, 1);
  EXPECT_EQ(thrice.out, "onethree");
  EXPECT_EQ(thrice.err,
            "ar: foo.o: not found in archive\nar: gone.o: not found in archive\n");
}

TEST(Print, SameOperandTwiceForOneMemberReportsTheSecond) {
  Sandbox box;
  box.write("lib.a", three_members());
  Result r = box.ar({"-p", "lib.a", "bar.o", "dir/bar.o"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "ar: dir/bar.o: not found in archive\n");
}

TEST(Print, StopsReadingAfterTheLastOperand) {
  Sandbox box;
  box.write("lib.a",
            archive({short_member("foo.o", "abc"), short_member("bar.o", "de")}) +
                "damaged header");
  Result found = box.ar({"-p", "lib.a", "bar.o", "foo.o"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "abcde");
  EXPECT_EQ(found.err, "");

  Result all = box.ar({"-p", "lib.a"});
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.out, "abcde");
  EXPECT_EQ(all.err, "ar: lib.a: Invalid argument\n");
}

// A name area of odd length with empty data is followed by a pad byte.
TEST(Print, StaysAlignedAfterOddNameAreaWithEmptyData) {
  Sandbox box;
  box.write("lib.a",
            archive({long_member("seventeen_chars.o", "", 17),
                     long_member("five5", "ab", 5), short_member("next.o", "NEXT")}));
  Result r = box.ar({"-pv", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\n<seventeen_chars.o>\n\n\n<five5>\n\nab\n<next.o>\n\nNEXT");
}

struct TruncatedCase {
  std::string label;
  std::string bytes;
  std::string out;
  int list_status;
};

// Data or a pad byte that the archive lacks is a format fault when printing.
// A member cut short is refused before any of it is printed, by listing too;
// only the last pad byte is left to the commands that read it.
TEST(Print, ArchiveEndingInsideAMemberIsAFormatFault) {
  const std::vector<TruncatedCase> cases = {
      {"data cut short",
       archive({short_member("foo.o", "ab")}) +
           header("cut.o", "0", "0", "0", "644", "10") + "only",
       "ab", 1},
      {"pad byte missing",
       archive({short_member("foo.o", "ab")}) +
           header("odd.o", "0", "0", "0", "644", "3") + "xyz",
       "abxyz", 0},
  };
  for (const TruncatedCase& c : cases) {
    Sandbox box;
    box.write("lib.a", c.bytes);
    Result r = box.ar({"-p", "lib.a"});
    EXPECT_EQ(r.exit_code, 1) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, "ar: lib.a: Invalid argument\n") << c.label;
    Result listed = box.ar({"-t", "lib.a"});
    EXPECT_EQ(listed.exit_code, c.list_status) << c.label << listed.err;
  }
}

// Members larger than any read buffer, between small ones, through a pipe
// (copied by reads and writes) and into a file (copied by the kernel).
TEST(Print, LargeMembersBetweenSmallOnesComeOutWhole) {
  std::string big_odd(300001, 'a'), big_even(131072, 'b');
  for (size_t i = 0; i < big_odd.size(); i += 7)
    big_odd[i] = static_cast<char>('0' + i % 10);
  const std::string expected = "x" + big_odd + "yz" + big_even + "w";
  Sandbox box;
  box.write("lib.a",
            archive({short_member("x.o", "x"), short_member("big.o", big_odd),
                     long_member("a_seventeen_chars", "yz"),
                     short_member("even.o", big_even), short_member("w.o", "w")}));
  Result piped = box.ar({"-p", "lib.a"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_TRUE(piped.out == expected)
      << "piped output differs, " << piped.out.size() << " bytes";

  Result to_file =
      box.run_program("/bin/sh", {"sh", "-c", "exec \"$0\" -p lib.a >out", ar_program()});
  EXPECT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_TRUE(box.read("out") == expected) << "file output differs";
}

TEST(Print, UnwritableStandardOutputIsAFailure) {
  std::string program = ar_program();
  std::string short_name = program.substr(program.rfind('/') + 1);
  for (std::string flags : {"-p", "-pv"}) {
    Sandbox box;
    box.write("lib.a", three_members());
    Result r = box.run_program(
        "/bin/sh", {"sh", "-c", "exec \"$0\" " + flags + " lib.a >/dev/full", program});
    EXPECT_EQ(r.exit_code, 1) << flags;
    EXPECT_EQ(r.err, short_name + ": stdout: No space left on device\n") << flags;
  }
}

}  // namespace
}  // namespace e2e
