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

struct PrintCase {
  const char* what;
  std::string archive_bytes;
  ReadingRun run;
};

// Data goes out back to back without pad bytes, v separates the members;
// operands print in archive order, shown as typed, each taking one member.
TEST(Print, PrintsTheMembersTheOperandsSelect) {
  const std::string duplicates =
      archive({short_member("foo.o", "one"), short_member("bar.o", "two"),
               short_member("foo.o", "three")});
  const std::string damaged =
      archive({short_member("foo.o", "abc"), short_member("bar.o", "de")}) +
      "damaged header";
  const PrintCase cases[] = {
      {.what = "data back to back",
       .archive_bytes = three_members(),
       .run = {.args = {"-p", "lib.a"}, .out = "abchello\nx"}},
      {.what = "verbose separates the members",
       .archive_bytes = three_members(),
       .run = {.args = {"-pv", "lib.a"},
               .out = "\n<foo.o>\n\nabc\n<bar.o>\n\nhello\n\n<a_seventeen_chars>\n\nx"}},
      {.what = "operands in archive order, shown as typed",
       .archive_bytes = three_members(),
       .run = {.args = {"-pv", "lib.a", "a_seventeen_chars", "sub/foo.o"},
               .out = "\n<sub/foo.o>\n\nabc\n<a_seventeen_chars>\n\nx"}},
      {.what = "duplicate members",
       .archive_bytes = duplicates,
       .run = {.args = {"-p", "lib.a"}, .out = "onetwothree"}},
      {.what = "duplicate operands",
       .archive_bytes = duplicates,
       .run = {.args = {"-p", "lib.a", "foo.o", "foo.o"}, .out = "onethree"}},
      {.what = "more operands than members",
       .archive_bytes = duplicates,
       .run =
           {.args = {"-p", "lib.a", "foo.o", "foo.o", "foo.o", "gone.o"},
            .status = 1,
            .out = "onethree",
            .err =
                "ar: foo.o: not found in archive\nar: gone.o: not found in archive\n"}},
      {.what = "the same operand twice for one member reports the second",
       .archive_bytes = three_members(),
       .run = {.args = {"-p", "lib.a", "bar.o", "dir/bar.o"},
               .status = 1,
               .out = "hello\n",
               .err = "ar: dir/bar.o: not found in archive\n"}},
      {.what = "stops reading after the last operand",
       .archive_bytes = damaged,
       .run = {.args = {"-p", "lib.a", "bar.o", "foo.o"}, .out = "abcde"}},
      {.what = "reads on to the damage without operands",
       .archive_bytes = damaged,
       .run = {.args = {"-p", "lib.a"},
               .status = 1,
               .out = "abcde",
               .err = "ar: lib.a: Invalid argument\n"}},
      // A name area of odd length with empty data is followed by a pad byte.
      {.what = "aligned after an odd name area with empty data",
       .archive_bytes =
           archive({long_member("seventeen_chars.o", "", 17),
                    long_member("five5", "ab", 5), short_member("next.o", "NEXT")}),
       .run = {.args = {"-pv", "lib.a"},
               .out = "\n<seventeen_chars.o>\n\n\n<five5>\n\nab\n<next.o>\n\nNEXT"}},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("lib.a", c.archive_bytes);
    expect_reading_run(box, c.run);
  }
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
      {.label = "data cut short",
       .bytes = archive({short_member("foo.o", "ab")}) +
                header({.name = "cut.o",
                        .date = "0",
                        .uid = "0",
                        .gid = "0",
                        .mode = "644",
                        .size = "10"}) +
                "only",
       .out = "ab",
       .list_status = 1},
      {.label = "pad byte missing",
       .bytes = archive({short_member("foo.o", "ab")}) +
                header({.name = "odd.o",
                        .date = "0",
                        .uid = "0",
                        .gid = "0",
                        .mode = "644",
                        .size = "3"}) +
                "xyz",
       .out = "abxyz",
       .list_status = 0},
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
