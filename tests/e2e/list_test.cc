// Listing (t), brief and verbose, end to end.
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

MemberOptions owned(int uid, int gid, unsigned mode = 0100644,
                    int64_t date = kFixedDate) {
  MemberOptions options;
  options.uid = uid;
  options.gid = gid;
  options.mode = mode;
  options.date = date;
  return options;
}

// Short names, a 17-character name, a name with a space, an odd size, a date
// after 2038, modes the listing ignores and a size wider than its column.
std::string mixed_archive() {
  return archive({
      short_member("foo.o", "abc", owned(501, 20)),
      long_member("a_seventeen_chars", "0123456789", 0, owned(0, 0, 0100755)),
      long_member("has space.o", "xy", 0, owned(7, 999999, 040700)),
      short_member("sixteen_chars_16", "", owned(65534, 65534, 0100600, 2208988800)),
      // Written elsewhere: a negative owner, and a size wider than its
      // column (its data follows as a hole, see write_mixed_archive).
      header("big.o", "0", "-1", "9", "100644", "123456789") + "partial",
  });
}

constexpr int64_t kBigData = 123456789;

void write_mixed_archive(const Sandbox& box) {
  std::string bytes = mixed_archive();
  box.write("lib.a", bytes);
  // The rest of big.o's data and its pad byte, without writing them.
  int64_t length = static_cast<int64_t>(bytes.size()) - 7 + kBigData + 1;
  ASSERT_EQ(truncate(box.path("lib.a").c_str(), length), 0);
}

TEST(List, BriefListsStoredNamesInArchiveOrder) {
  Sandbox box;
  write_mixed_archive(box);
  Result r = box.ar({"-t", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "foo.o\na_seventeen_chars\nhas space.o\nsixteen_chars_16\nbig.o\n");
  EXPECT_EQ(r.err, "");
}

TEST(List, VerboseColumnsAreExact) {
  Sandbox box;
  write_mixed_archive(box);
  Result r = box.ar({"-tv", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "xxxxxxxxx    501/20            3 Aug 22 17:39 2007 foo.o\n"
            "xxxxxxxxx      0/0            10 Aug 22 17:39 2007 a_seventeen_chars\n"
            "xxxxxxxxx      7/999999        2 Aug 22 17:39 2007 has space.o\n"
            "xxxxxxxxx  65534/65534         0 Jan  1 00:00 2040 sixteen_chars_16\n"
            "xxxxxxxxx     -1/9      123456789 Jan  1 00:00 1970 big.o\n");
  EXPECT_EQ(r.err, "");
}

TEST(List, VerboseDateFollowsTheLocalTimeZone) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "abc", owned(501, 20))}));
  Result r = box.ar({"-tv", "lib.a"}, {{"TZ", "JST-9"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "xxxxxxxxx    501/20            3 Aug 23 02:39 2007 foo.o\n");
}

TEST(List, DuplicatesAreAllListedWithoutOperands) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "1"), short_member("bar.o", "22"),
                              short_member("foo.o", "333")}));
  Result r = box.ar({"-t", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "foo.o\nbar.o\nfoo.o\n");
}

// Operands list in archive order, printed as typed; each takes one member.
TEST(List, OperandsPrintAsTypedAndTakeOneMemberEach) {
  Sandbox box;
  box.write("lib.a",
            archive({short_member("foo.o", "1"), short_member("bar.o", "22"),
                     short_member("foo.o", "333"), short_member("foo.o", "4444")}));
  Result brief = box.ar({"-t", "lib.a", "bar.o", "dir/foo.o"});
  EXPECT_EQ(brief.exit_code, 0) << brief.err;
  EXPECT_EQ(brief.out, "dir/foo.o\nbar.o\n");

  Result twice = box.ar({"-tv", "lib.a", "foo.o", "sub/foo.o"});
  EXPECT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_EQ(twice.out,
            "xxxxxxxxx      0/0             1 Aug 22 17:39 2007 foo.o\n"
            "xxxxxxxxx      0/0             3 Aug 22 17:39 2007 sub/foo.o\n");
}

TEST(List, UnmatchedOperandsAreReportedAfterTheListing) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "1"), short_member("bar.o", "22")}));
  Result r = box.ar({"-t", "lib.a", "nope.o", "foo.o", "dir/gone.o", "foo.o"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "foo.o\n");
  EXPECT_EQ(r.err,
            "ar: nope.o: not found in archive\n"
            "ar: dir/gone.o: not found in archive\n"
            "ar: foo.o: not found in archive\n");
  EXPECT_EQ(box.tool_log(), "");
}

// A name ending in "/" matches nothing: its last component is empty.
TEST(List, OperandEndingInSlashMatchesNoMember) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "1")}));
  Result r = box.ar({"-t", "lib.a", "foo.o/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ar: foo.o/: not found in archive\n");
}

TEST(List, StopsReadingOnceTheLastOperandMatched) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "1"), short_member("bar.o", "22")}) +
                         "damaged header");
  Result found = box.ar({"-t", "lib.a", "bar.o", "foo.o"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "foo.o\nbar.o\n");
  EXPECT_EQ(found.err, "");

  Result all = box.ar({"-t", "lib.a"});
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.out, "foo.o\nbar.o\n");
  EXPECT_EQ(all.err, "ar: lib.a: Invalid argument\n");
}

struct TruncatedMatchCase {
  std::string flags;
  std::string operand;
  bool matches;
};

TEST(List, TruncatedNamesMatchOnFifteenCharacters) {
  const std::vector<TruncatedMatchCase> cases = {
      {"-tT", "abcdefghijklmnoXYZ", true},    {"-tT", "dir/abcdefghijklmno", true},
      {"-tT", "abcdefghijklmnopqrstu", true}, {"-tT", "abcdefghijklmn", false},
      {"-tT", "abcdefghijklmnX", false},      {"-t", "abcdefghijklmnoXYZ", false},
      {"-tTL", "abcdefghijklmnoXYZ", false},  {"-tLT", "abcdefghijklmnoXYZ", true},
      {"-tT", "abcdefghijklmnopq", true},
  };
  for (const TruncatedMatchCase& c : cases) {
    Sandbox box;
    box.write("lib.a", archive({long_member("abcdefghijklmnopq", "data")}));
    Result r = box.ar({c.flags, "lib.a", c.operand});
    std::string shown = c.flags + " " + c.operand;
    if (c.matches) {
      EXPECT_EQ(r.exit_code, 0) << shown;
      EXPECT_EQ(r.out, c.operand + "\n") << shown;
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_EQ(r.exit_code, 1) << shown;
      EXPECT_EQ(r.out, "") << shown;
      EXPECT_EQ(r.err, "ar: " + c.operand + ": not found in archive\n") << shown;
    }
  }
}

TEST(List, SignatureOnlyArchiveHasNoMembers) {
  Sandbox box;
  box.write("lib.a", "!<arch>\n");
  Result all = box.ar({"-tv", "lib.a"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err, "");

  Result named = box.ar({"-t", "lib.a", "foo.o"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.err, "ar: foo.o: not found in archive\n");
}

std::string short_program_name() {
  std::string path = ar_program();
  return path.substr(path.rfind('/') + 1);
}

// A listing that cannot be written fails, whether the loss shows at the
// final flush or already in the middle of the listing.
TEST(List, UnwritableStandardOutputIsAFailure) {
  std::vector<std::string> many;
  for (int i = 0; i < 2000; i++)
    many.push_back(short_member("m" + std::to_string(i) + ".o", ""));
  for (const std::string& bytes :
       {archive({short_member("foo.o", "abc")}), archive(many)}) {
    for (std::string flags : {"-t", "-tv"}) {
      Sandbox box;
      box.write("lib.a", bytes);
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
