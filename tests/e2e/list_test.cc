// Listing (t), brief and verbose, end to end.
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The mode comes before the date, so a member with a date of its own has to spell out its mode
// too. The default is a regular file with rw-r--r--. A directory's mode such as 040700 is passed
// below, and the listing still prints the same nine x's for it.
MemberOptions owned(int uid, int gid, unsigned mode = 0100644,
                    int64_t date = kFixedDate) {
  return {.date = date, .uid = uid, .gid = gid, .mode = mode};
}

// Short names, a 17-character name, a name with a space, an odd size, a date
// after 2038, modes the listing ignores and a size wider than its column.
std::string mixed_archive() {
  // big.o has to stay last, since write_list_archive lengthens the file at its end to complete
  // that member's data. sixteen_chars_16 exactly fills the 16-byte name field of an ar header, and
  // 2208988800 is midnight UTC on 1 January 2040.
  return archive({
      short_member("foo.o", "abc", owned(501, 20)),
      long_member("a_seventeen_chars", "0123456789", 0, owned(0, 0, 0100755)),
      long_member("has space.o", "xy", 0, owned(7, 999999, 040700)),
      short_member("sixteen_chars_16", "", owned(65534, 65534, 0100600, 2208988800)),
      // Written elsewhere: a negative owner, and a size wider than its
      // column (its data follows as a hole, see write_mixed_archive).
      header({.name = "big.o",
              .date = "0",
              .uid = "-1",
              .gid = "9",
              .mode = "100644",
              .size = "123456789"}) +
          "partial",
  });
}

// Has to equal the .size text of big.o in mixed_archive, or the archive would not end where that
// header says it does.
constexpr int64_t kBigData = 123456789;

// One row of the table: the bytes of lib.a and the run expected on them. big_data_as_hole fits
// only bytes that end in "partial", because the length arithmetic below counts on those seven
// letters.
struct ListCase {
  const char* what;
  std::string archive_bytes;
  ReadingRun run;
  // The archive is the mixed one, with big.o's data as a hole.
  bool big_data_as_hole = false;
};

void write_list_archive(const Sandbox& box, const ListCase& c) {
  box.write("lib.a", c.archive_bytes);
  if (!c.big_data_as_hole) return;
  // The rest of big.o's data and its pad byte, without writing them.
  int64_t length = static_cast<int64_t>(c.archive_bytes.size()) - 7 + kBigData + 1;
  // The file must exist by now: truncate only lengthens it, and the added range reads as zeros.
  // Seven data bytes are already there, so it grows by 123456789 - 7 + 1 = 123456783 bytes. The 1
  // is the pad byte that an odd-sized ar member needs to end at an even offset.
  ASSERT_EQ(truncate(box.path("lib.a").c_str(), length), 0);
}

// Names are listed as stored, in archive order; operands list in archive
// order, printed as typed, and each takes one member.
TEST(List, ListsTheMembersTheOperandsSelect) {
  const std::string duplicates =
      archive({short_member("foo.o", "1"), short_member("bar.o", "22"),
               short_member("foo.o", "333")});
  // Each member's data has a different length, so the size column tells which foo.o was taken. The
  // operands foo.o and sub/foo.o take the first and the third member, sizes 1 and 3; the fourth,
  // size 4, finds no operand left and is not listed.
  const std::string four_members =
      archive({short_member("foo.o", "1"), short_member("bar.o", "22"),
               short_member("foo.o", "333"), short_member("foo.o", "4444")});
  // With a single foo.o here, a second foo.o operand stays unmatched and is reported, in operand
  // order with the others. The same bytes followed by junk show how far a run reads: once bar.o
  // and foo.o are both matched, the junk is never reached.
  const std::string two_members =
      archive({short_member("foo.o", "1"), short_member("bar.o", "22")});
  // In the verbose rows the size is right-aligned in eight columns, so the nine digits of
  // 123456789 push the date of big.o one place to the right. TZ "JST-9" means nine hours ahead of
  // UTC, which turns 17:39 on 22 August into 02:39 on the 23rd.
  const ListCase cases[] = {
      {.what = "brief",
       .archive_bytes = mixed_archive(),
       .run = {.args = {"-t", "lib.a"},
               .out = "foo.o\na_seventeen_chars\nhas space.o\nsixteen_chars_16\nbig.o\n"},
       .big_data_as_hole = true},
      {.what = "verbose columns",
       .archive_bytes = mixed_archive(),
       .run =
           {.args = {"-tv", "lib.a"},
            .out =
                "xxxxxxxxx    501/20            3 Aug 22 17:39 2007 foo.o\n"
                "xxxxxxxxx      0/0            10 Aug 22 17:39 2007 a_seventeen_chars\n"
                "xxxxxxxxx      7/999999        2 Aug 22 17:39 2007 has space.o\n"
                "xxxxxxxxx  65534/65534         0 Jan  1 00:00 2040 sixteen_chars_16\n"
                "xxxxxxxxx     -1/9      123456789 Jan  1 00:00 1970 big.o\n"},
       .big_data_as_hole = true},
      {.what = "verbose date in the local time zone",
       .archive_bytes = archive({short_member("foo.o", "abc", owned(501, 20))}),
       .run = {.args = {"-tv", "lib.a"},
               .env = {{"TZ", "JST-9"}},
               .out = "xxxxxxxxx    501/20            3 Aug 23 02:39 2007 foo.o\n"}},
      {.what = "duplicates all listed without operands",
       .archive_bytes = duplicates,
       .run = {.args = {"-t", "lib.a"}, .out = "foo.o\nbar.o\nfoo.o\n"}},
      {.what = "operands as typed",
       .archive_bytes = four_members,
       .run = {.args = {"-t", "lib.a", "bar.o", "dir/foo.o"},
               .out = "dir/foo.o\nbar.o\n"}},
      {.what = "one member for each of two operands",
       .archive_bytes = four_members,
       .run = {.args = {"-tv", "lib.a", "foo.o", "sub/foo.o"},
               .out = "xxxxxxxxx      0/0             1 Aug 22 17:39 2007 foo.o\n"
                      "xxxxxxxxx      0/0             3 Aug 22 17:39 2007 sub/foo.o\n"}},
      {.what = "unmatched operands reported after the listing",
       .archive_bytes = two_members,
       .run = {.args = {"-t", "lib.a", "nope.o", "foo.o", "dir/gone.o", "foo.o"},
               .status = 1,
               .out = "foo.o\n",
               .err = "ar: nope.o: not found in archive\n"
                      "ar: dir/gone.o: not found in archive\n"
                      "ar: foo.o: not found in archive\n"}},
      // Its last component is empty.
      {.what = "an operand ending in a slash matches nothing",
       .archive_bytes = archive({short_member("foo.o", "1")}),
       .run = {.args = {"-t", "lib.a", "foo.o/"},
               .status = 1,
               .err = "ar: foo.o/: not found in archive\n"}},
      {.what = "stops reading once the last operand matched",
       .archive_bytes = two_members + "damaged header",
       .run = {.args = {"-t", "lib.a", "bar.o", "foo.o"}, .out = "foo.o\nbar.o\n"}},
      {.what = "reads on to the damage without operands",
       .archive_bytes = two_members + "damaged header",
       .run = {.args = {"-t", "lib.a"},
               .status = 1,
               .out = "foo.o\nbar.o\n",
               .err = "ar: lib.a: Invalid argument\n"}},
      {.what = "a signature alone has no members",
       .archive_bytes = "!<arch>\n",
       .run = {.args = {"-tv", "lib.a"}}},
      {.what = "nothing to find in a signature alone",
       .archive_bytes = "!<arch>\n",
       .run = {.args = {"-t", "lib.a", "foo.o"},
               .status = 1,
               .err = "ar: foo.o: not found in archive\n"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    write_list_archive(box, c);
    expect_reading_run(box, c.run);
  }
}

struct TruncatedMatchCase {
  std::string flags;
  std::string operand;
  bool matches;
};

TEST(List, TruncatedNamesMatchOnFifteenCharacters) {
  // The member's first 15 characters are abcdefghijklmno. With T, an operand's last component is
  // cut to 15 as well, so abcdefghijklmnoXYZ matches; abcdefghijklmn has only 14 and
  // abcdefghijklmnX differs at the 15th. Of T and L, the later letter wins: -tTL compares whole
  // names, -tLT cut ones.
  const std::vector<TruncatedMatchCase> cases = {
      {.flags = "-tT", .operand = "abcdefghijklmnoXYZ", .matches = true},
      {.flags = "-tT", .operand = "dir/abcdefghijklmno", .matches = true},
      {.flags = "-tT", .operand = "abcdefghijklmnopqrstu", .matches = true},
      {.flags = "-tT", .operand = "abcdefghijklmn", .matches = false},
      {.flags = "-tT", .operand = "abcdefghijklmnX", .matches = false},
      {.flags = "-t", .operand = "abcdefghijklmnoXYZ", .matches = false},
      {.flags = "-tTL", .operand = "abcdefghijklmnoXYZ", .matches = false},
      {.flags = "-tLT", .operand = "abcdefghijklmnoXYZ", .matches = true},
      {.flags = "-tT", .operand = "abcdefghijklmnopq", .matches = true},
  };
  for (const TruncatedMatchCase& c : cases) {
    Sandbox box;
    box.write("lib.a", archive({long_member("abcdefghijklmnopq", "data")}));
    Result r = box.ar({c.flags, "lib.a", c.operand});
    std::string shown = c.flags + " " + c.operand;
    if (c.matches) {
      EXPECT_EQ(r.exit_code, 0) << shown;
      // The operand is printed, not the stored name, even where the two differ after the 15th
      // character.
      EXPECT_EQ(r.out, c.operand + "\n") << shown;
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_EQ(r.exit_code, 1) << shown;
      EXPECT_EQ(r.out, "") << shown;
      EXPECT_EQ(r.err, "ar: " + c.operand + ": not found in archive\n") << shown;
    }
  }
}

std::string short_program_name() {
  std::string path = ar_program();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
  return path.substr(path.rfind('/') + 1);
}

// A listing that cannot be written fails, whether the loss shows at the
// final flush or already in the middle of the listing.
TEST(List, UnwritableStandardOutputIsAFailure) {
  std::vector<std::string> many;
  // The brief listing of these names is 14890 bytes, against 6 for the single foo.o, so that
  // output buffered in smaller blocks already fails before the last member.
  for (int i = 0; i < 2000; i++)
    many.push_back(short_member("m" + std::to_string(i) + ".o", ""));
  for (const std::string& bytes :
       {archive({short_member("foo.o", "abc")}), archive(many)}) {
    for (std::string flags : {"-t", "-tv"}) {
      Sandbox box;
      box.write("lib.a", bytes);
      // The argument after the script becomes $0, and the quotes keep a path with spaces in one
      // word. exec replaces the shell, so the exit status is the program's own. Every write to
      // /dev/full fails with ENOSPC.
      Result r = box.run_program(
          "/bin/sh",
          {"sh", "-c", "exec \"$0\" " + flags + " lib.a >/dev/full", ar_program()});
      EXPECT_EQ(r.exit_code, 1) << flags << " " << bytes.size();
      EXPECT_EQ(r.err, short_program_name() + ": stdout: No space left on device\n")
          << flags << " " << bytes.size();
    }
  }
}

}  // namespace
}  // namespace e2e
