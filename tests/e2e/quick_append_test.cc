// End-to-end tests of q: creating an archive, appending to one, and the
// header forms of the members it writes.
#include <sys/stat.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The line that q writes to standard error when lib.a did not exist and c was not given. It
// contains the archive's name, so a test that compares with it must call its archive lib.a.
const std::string kNotice = "ar: creating archive lib.a\n";

// The lengths lie on both sides of the 16-byte name field of an ar header. A longer name is stored
// in front of the data, in an area filled with NULs to a multiple of 4: 17 becomes 20, and 20
// needs no fill.
const std::string kSixteen = "sixteen_chars_.o";     // 16: short form, full
const std::string kSeventeen = "seventeen_chars.o";  // 17: "#1/20"
const std::string kTwenty = "twenty_characters_.o";  // 20: "#1/20", no NUL

// The dates run from kFixedDate + 1 to + 6, so a header filled from the wrong file would not
// match. The data lengths 3, 0, 7, 9, 4 and 5 cover empty, odd and even data.
void write_name_forms(const Sandbox& box) {
  box.write("odd.o", "abc", 0644, kFixedDate + 1);
  box.write("empty.o", "", 0600, kFixedDate + 2);
  box.write(kSixteen, "sixteen", 0755, kFixedDate + 3);
  box.write(kSeventeen, "seventeen", 0644, kFixedDate + 4);
  box.write(kTwenty, "even", 0644, kFixedDate + 5);
  box.write("a b.o", "space", 0644, kFixedDate + 6);
}

TEST(QuickAppend, CreatesArchiveWithEveryHeaderForm) {
  Sandbox box;
  write_name_forms(box);
  Result r =
      box.ar({"-q", "lib.a", "odd.o", "empty.o", kSixteen, kSeventeen, kTwenty, "a b.o"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kNotice);
  EXPECT_EQ(r.out, "");
  // "a b.o" would fit the short field, but that field is padded with blanks, so a name containing
  // one takes the long form. Its 5 characters get an area of 8, which with 5 bytes of data makes
  // 13 and calls for a pad byte.
  EXPECT_EQ(
      box.read("lib.a"),
      archive({short_member("odd.o", "abc", file_options(box, "odd.o")),
               short_member("empty.o", "", file_options(box, "empty.o")),
               short_member(kSixteen, "sixteen", file_options(box, kSixteen)),
               long_member(kSeventeen, "seventeen", 20, file_options(box, kSeventeen)),
               long_member(kTwenty, "even", 20, file_options(box, kTwenty)),
               long_member("a b.o", "space", 8, file_options(box, "a b.o"))}));
  EXPECT_EQ(box.tool_log(), index_run());
}

TEST(QuickAppend, QuietCreateLeavesOutTheNotice) {
  Sandbox box;
  box.write("foo.o", "data");
  Result r = box.ar({"-qc", "lib.a", "foo.o"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("lib.a"),
            archive({short_member("foo.o", "data", file_options(box, "foo.o"))}));
}

// With T a name is cut to 15 characters, not 16, so even the name that fits the field exactly
// loses its last one. A blank no longer forces the long form, and "a b.o" is stored short without
// a warning.
TEST(QuickAppend, TruncatedNamesUseTheShortFormAndWarn) {
  Sandbox box;
  write_name_forms(box);
  Result r = box.ar({"-qcT", "lib.a", kSeventeen, kSixteen, "a b.o", "odd.o"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "ar: warning: seventeen_chars.o truncated to seventeen_chars\n"
            "ar: warning: sixteen_chars_.o truncated to sixteen_chars_.\n");
  EXPECT_EQ(
      box.read("lib.a"),
      archive(
          {short_member("seventeen_chars", "seventeen", file_options(box, kSeventeen)),
           short_member("sixteen_chars_.", "sixteen", file_options(box, kSixteen)),
           short_member("a b.o", "space", file_options(box, "a b.o")),
           short_member("odd.o", "abc", file_options(box, "odd.o"))}));
}

TEST(QuickAppend, AppendsBehindExistingMembersAndStoresDuplicates) {
  Sandbox box;
  // q never reads a member, so even a foreign pad byte stays as it was.
  const MemberOptions space_pad = {.pad = ' '};
  // The old bytes are odd on purpose: a blank as pad byte, and a name area of 17, which is no
  // multiple of 4. Anything that parsed and rewrote these members could change them.
  std::string existing = archive({short_member("foo.o", "old", space_pad),
                                  long_member("foreign_name_17ch", "x", 17)});
  box.write("lib.a", existing);
  box.write("foo.o", "new!");
  Result r = box.ar({"-q", "lib.a", "foo.o", "foo.o"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::string added = short_member("foo.o", "new!", file_options(box, "foo.o"));
  EXPECT_EQ(box.read("lib.a"), existing + added + added);
  EXPECT_EQ(box.tool_log(), index_run());
}

// An existing file of length 0 does not count as a missing archive: q neither writes a signature
// into it nor prints the creation notice, and the index is not built.
TEST(QuickAppend, EmptyExistingFileIsAFormatFault) {
  Sandbox box;
  box.write("lib.a", "");
  box.write("foo.o", "data");
  Result r = box.ar({"-q", "lib.a", "foo.o"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ar: lib.a: Invalid argument\n");
  EXPECT_EQ(box.read("lib.a"), "");
  EXPECT_EQ(box.tool_log(), "");
}

// A file that cannot be opened is skipped and fails the run; v shows the
// others as typed, and the members are named by the last component.
TEST(QuickAppend, UnopenedOperandIsSkippedWithStatusOne) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> files;  // on disk, appended in this order
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {.what = "quiet, creating",
       .args = {"-q", "lib.a", "a.o", "missing.o", "b.o"},
       .files = {"a.o", "b.o"},
       .out = "",
       .err = kNotice + "ar: missing.o: No such file or directory\n"},
      {.what = "verbose, operands as typed",
       .args = {"-qcv", "lib.a", "dir/foo.o", "dir/missing.o", "bar.o"},
       .files = {"dir/foo.o", "bar.o"},
       .out = "q - dir/foo.o\nq - bar.o\n",
       .err = "ar: dir/missing.o: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    // The data contains the file's path, so members that were swapped or read from the wrong file
    // show up in the comparison.
    for (const std::string& file : c.files) box.write(file, "data of " + file);
    Result r = box.ar(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> members;
    for (const std::string& file : c.files) members.push_back(fresh(box, file));
    EXPECT_EQ(box.read("lib.a"), archive(members));
    // The archive was changed, so it is indexed even though the run ends with status 1.
    EXPECT_EQ(box.tool_log(), index_run());
  }
}

}  // namespace
}  // namespace e2e
