// Extracting members into files (x), end to end.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Builds small archives in memory, runs the program on them with x in a new sandbox, and checks
// the exit status, both output streams and the files left behind. Rows of one table cover
// operands, repeated names and targets that cannot be opened; modes, dates, the u comparison,
// unsafe stored names and unaligned name areas have tests of their own. In each test the archive
// and any files already in place come first, then the run, then the checks, because the outcome
// depends on what x finds in the directory.
MemberOptions with_mode(unsigned mode, int64_t date = kFixedDate) {
  return {.date = date, .mode = mode};
}

// stat follows a symbolic link, so the status is that of what the link points to. A failed call is
// recorded but does not end the test: the caller goes on with a struct that started as zeros, and
// further mismatches may follow from that one failure.
struct stat status_of(const Sandbox& box, const std::string& name) {
  struct stat status {};
  EXPECT_EQ(stat(box.path(name).c_str(), &status), 0) << name;
  return status;
}

// The mask drops the file type but keeps the set-id and sticky bits, so one that reached the file
// would fail the comparison: 0100755 becomes 0755, while 0104755 would become 04755.
unsigned permissions(const Sandbox& box, const std::string& name) {
  return status_of(box, name).st_mode & 07777;
}

// The second name has 17 characters, one more than the header's 16-byte name field holds, and the
// third contains a space, the character that pads this field. Three different modes make a mix-up
// between members visible.
std::string three_members() {
  return archive({short_member("foo.o", "abc", with_mode(0100644)),
                  long_member("a_seventeen_chars", "0123456789", 0, with_mode(0100755)),
                  long_member("has space.o", "xy", 0, with_mode(0100600))});
}

// A row fills in only what it wants checked. Empty maps and lists are passed over, so a file that
// should not be there is noticed only in a row with a listing or an absent entry.
struct ExtractCase {
  const char* what;
  std::string archive_bytes;
  std::vector<std::string> dirs = {};  // made before the run
  ReadingRun run;
  std::map<std::string, std::string> files = {};  // contents after the run
  std::map<std::string, unsigned> permissions = {};
  std::vector<std::string> listing = {};  // the sandbox after; empty: unchecked
  std::vector<std::string> absent = {};
};

// Members go to their stored names, or to the operand's path; the archive
// itself is left as it was.
TEST(Extract, WritesTheMembersTheOperandsSelect) {
  // The 14 bytes at the end are too short for a 60-byte member header. A run that looked for
  // another member after bar.o would meet them, so the row using this archive shows that x stops
  // once both its operands are found.
  const std::string damaged =
      archive({short_member("foo.o", "abc"), short_member("bar.o", "de")}) +
      "damaged header";
  // An operand is matched by its last path component, and one member uses up one operand: with
  // foo.o, foo.o and gone.o against a single foo.o, the second foo.o is reported just like gone.o.
  // In the row with a repeated name, 13 bytes are followed by 6, so the file must also be cut.
  const ExtractCase cases[] = {
      {.what = "every member under its stored name",
       .archive_bytes = three_members(),
       .run = {.args = {"-xv", "lib.a"},
               .out = "x - foo.o\nx - a_seventeen_chars\nx - has space.o\n"},
       .files = {{"foo.o", "abc"},
                 {"a_seventeen_chars", "0123456789"},
                 {"has space.o", "xy"}},
       .permissions = {{"foo.o", 0644},
                       {"a_seventeen_chars", 0755},
                       {"has space.o", 0600}}},
      {.what = "quiet without verbose",
       .archive_bytes = three_members(),
       .run = {.args = {"-x", "lib.a"}},
       .listing = {"a_seventeen_chars", "foo.o", "has space.o", "lib.a"}},
      {.what = "the operand's path is the target",
       .archive_bytes = three_members(),
       .dirs = {"sub"},
       .run = {.args = {"-xv", "lib.a", "sub/foo.o"}, .out = "x - sub/foo.o\n"},
       .files = {{"sub/foo.o", "abc"}},
       .listing = {"lib.a", "sub"}},
      {.what = "a later member of the same name wins",
       .archive_bytes =
           archive({short_member("foo.o", "first, longer", with_mode(0100600)),
                    short_member("foo.o", "second", with_mode(0100751))}),
       .run = {.args = {"-xv", "lib.a"}, .out = "x - foo.o\nx - foo.o\n"},
       .files = {{"foo.o", "second"}},
       .permissions = {{"foo.o", 0751}}},
      {.what = "a missing file is extracted under newer-only",
       .archive_bytes = archive({short_member("foo.o", "member")}),
       .run = {.args = {"-xu", "lib.a"}},
       .files = {{"foo.o", "member"}}},
      // The others are still written; the run then fails.
      {.what = "a target that cannot be opened is warned about",
       .archive_bytes = three_members(),
       .dirs = {"a_seventeen_chars"},
       .run = {.args = {"-xv", "lib.a", "nodir/foo.o", "a_seventeen_chars",
                        "has space.o"},
               .status = 1,
               .out = "x - has space.o\n",
               .err = "ar: nodir/foo.o: No such file or directory\n"
                      "ar: a_seventeen_chars: Is a directory\n"},
       .files = {{"has space.o", "xy"}},
       .absent = {"nodir"}},
      {.what = "operands stop the reading",
       .archive_bytes = damaged,
       .run = {.args = {"-x", "lib.a", "bar.o", "foo.o"}},
       .files = {{"foo.o", "abc"}, {"bar.o", "de"}}},
      {.what = "unmatched operands are reported",
       .archive_bytes = archive({short_member("foo.o", "abc")}),
       .run = {.args = {"-xv", "lib.a", "foo.o", "foo.o", "gone.o"},
               .status = 1,
               .out = "x - foo.o\n",
               .err =
                   "ar: foo.o: not found in archive\nar: gone.o: not found in archive\n"},
       .files = {{"foo.o", "abc"}}},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A sandbox for each row keeps files of an earlier row from satisfying the checks of a later
    // one.
    Sandbox box;
    box.write("lib.a", c.archive_bytes);
    for (const std::string& dir : c.dirs) box.mkdir(dir);
    expect_reading_run(box, c.run);
    for (const auto& [name, contents] : c.files)
      EXPECT_EQ(box.read(name), contents) << name;
    for (const auto& [name, mode] : c.permissions)
      EXPECT_EQ(permissions(box, name), mode) << name;
    // The list covers one level and includes the archive: after extracting sub/foo.o it holds
    // lib.a and sub, and the file inside is checked through files instead.
    if (!c.listing.empty()) {
      EXPECT_EQ(box.list(), c.listing);
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(box.exists(name)) << name;
    EXPECT_EQ(box.read("lib.a"), c.archive_bytes);
  }
}

// The mode is set on the open file, so neither the umask nor the earlier
// permissions of an existing file play a part.
TEST(Extract, GivesTheFileTheMembersMode) {
  Sandbox box;
  // With a common umask of 022, a file merely created with 0666 would end up as 0644, so shared
  // shows that the mode is set explicitly. The empty member shows that this also happens when
  // there is no data to write.
  box.write("lib.a", archive({short_member("tool", "#!/bin/sh\n", with_mode(0100755)),
                              short_member("shared", "s", with_mode(0100666)),
                              short_member("empty.o", "", with_mode(0100750))}));
  // These 28 bytes are replaced by 10; without cutting the file, 18 old bytes would stay behind
  // the new ones. The 0600 must give way to 0755.
  box.write("tool", "old contents that are longer", 0600);
  Result r = box.ar({"-x", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.read("tool"), "#!/bin/sh\n");
  EXPECT_EQ(permissions(box, "tool"), 0755u);
  EXPECT_EQ(permissions(box, "shared"), 0666u);
  EXPECT_EQ(box.read("empty.o"), "");
  EXPECT_TRUE(box.exists("empty.o"));
  EXPECT_EQ(permissions(box, "empty.o"), 0750u);
}

TEST(Extract, KeepDateSetsAccessAndModificationTime) {
  Sandbox box;
  const int64_t date = 1000000000;
  // The second date is above 2147483647, the largest signed 32-bit value, so a date squeezed into
  // that type on its way to the file would come out negative.
  box.write("lib.a",
            archive({short_member("foo.o", "abc", with_mode(0100644, date)),
                     short_member("late.o", "", with_mode(0100644, 2208988800))}));
  Result r = box.ar({"-xo", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The status is taken before anything reads the file, since reading may move the access time.
  struct stat kept = status_of(box, "foo.o");
  EXPECT_EQ(kept.st_mtime, date);
  EXPECT_EQ(kept.st_atime, date);
  EXPECT_EQ(status_of(box, "late.o").st_mtime, 2208988800);

  // The file still carries the old date from the first run, so a later time proves that x without
  // o rewrote it and did not carry the member's date over.
  Result plain = box.ar({"-x", "lib.a", "foo.o"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_GT(status_of(box, "foo.o").st_mtime, date);
}

struct NewerOnlyCase {
  int64_t file_age;  // the file's mtime minus the member's date
  bool extracted;
};

// u leaves only a file that is newer than the member, and goes on with the
// next member; the operand it matched counts as found.
TEST(Extract, NewerOnlyComparesWithTheMembersDate) {
  // One second to either side and the equal date pin the boundary: only a strictly newer file is
  // kept.
  const std::vector<NewerOnlyCase> cases = {
      {.file_age = 1, .extracted = false},
      {.file_age = 0, .extracted = true},
      {.file_age = -1, .extracted = true},
  };
  for (const NewerOnlyCase& c : cases) {
    for (bool with_operands : {false, true}) {
      Sandbox box;
      // bar.o is not on disk beforehand, so it is extracted in every case and shows that the walk
      // went on after foo.o.
      box.write("lib.a",
                archive({short_member("foo.o", "member"), short_member("bar.o", "b")}));
      box.write("foo.o", "on disk", 0644, kFixedDate + c.file_age);
      std::vector<std::string> args = {"-xuv", "lib.a"};
      if (with_operands) args.insert(args.end(), {"foo.o", "bar.o"});
      Result r = box.ar(args);
      std::string shown = std::to_string(c.file_age) + (with_operands ? " operands" : "");
      EXPECT_EQ(r.exit_code, 0) << shown << r.err;
      EXPECT_EQ(r.err, "") << shown;
      EXPECT_EQ(r.out, c.extracted ? "x - foo.o\nx - bar.o\n" : "x - bar.o\n") << shown;
      EXPECT_EQ(box.read("foo.o"), c.extracted ? "member" : "on disk") << shown;
      EXPECT_EQ(box.read("bar.o"), "b") << shown;
    }
  }
}

// Stored names come from outside: none may lead out of the current
// directory or name it.
TEST(Extract, RefusesUnsafeStoredNames) {
  Sandbox box;
  // The sandbox's own directory name goes into the escaping name, so a file that got out would not
  // be confused with one from another sandbox: from /tmp/box, the target would be
  // /tmp/box-escaped.
  std::string sandbox_name = box.dir().substr(box.dir().rfind('/') + 1);
  const std::string escape = "../" + sandbox_name + "-escaped";
  // An absolute name that points into the sandbox can be checked there, and a wrongly written file
  // stays inside it.
  const std::string absolute = box.path("absolute");
  // With this directory in place a/b could really be created, so its absence comes from the name
  // check and not from a missing parent.
  box.mkdir("a");
  const std::vector<std::string> unsafe = {escape, absolute, "a/b",  "",
                                           ".",    "..",     "../x", "a/"};
  std::vector<std::string> members = {short_member("first.o", "1")};
  // An empty name still needs a name area of at least one byte.
  for (const std::string& name : unsafe)
    members.push_back(long_member(name, "bad", name.empty() ? 4 : 0));
  // Both names were already added in the long form; these two put them in the header's name field,
  // so the check has to cover either form.
  members.push_back(short_member(".", "dot"));
  members.push_back(short_member("..", "dotdot"));
  members.push_back(short_member("last.o", "2"));
  box.write("lib.a", archive(members));

  Result r = box.ar({"-xv", "lib.a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "x - first.o\nx - last.o\n");
  // Messages are expected in archive order. The empty name leaves nothing between the colons,
  // giving "ar: : unsafe member name, not extracted".
  std::string expected_err;
  for (const std::string& name : unsafe)
    expected_err += "ar: " + name + ": unsafe member name, not extracted\n";
  expected_err += "ar: .: unsafe member name, not extracted\n";
  expected_err += "ar: ..: unsafe member name, not extracted\n";
  EXPECT_EQ(r.err, expected_err);
  EXPECT_EQ(box.read("first.o"), "1");
  EXPECT_EQ(box.read("last.o"), "2");
  EXPECT_FALSE(box.exists(escape));
  // This path lies outside the sandbox's directory, so it is removed by hand, after the check, in
  // case the check failed. Normally there is nothing to remove and the result does not matter.
  unlink(box.path(escape).c_str());
  EXPECT_FALSE(box.exists("absolute"));
  EXPECT_EQ(box.list("a"), std::vector<std::string>{});
  EXPECT_EQ(box.list(), (std::vector<std::string>{"a", "first.o", "last.o", "lib.a"}));
}

// An archive written elsewhere, with name areas whose lengths are not
// multiples of 4, odd and even stored lengths and an empty member after an
// odd name area: every member comes back byte for byte.
TEST(Extract, ForeignUnalignedNameAreasRoundTrip) {
  struct Foreign {
    std::string name;
    std::string data;
    // Bytes reserved for the name ahead of the data; 0 selects the short form in the loop below.
    int name_area;
  };
  // The pad byte depends on name area plus data, not on data alone: five5 has 4 bytes of data but
  // 5 + 4 = 9 stored, so a reader looking only at the data would start the next header one byte
  // early. The last data begins with a NUL, hence its explicit length of 4.
  const std::vector<Foreign> foreign = {
      // stored 20: no pad
      {.name = "seventeen_chars.o", .data = "abc", .name_area = 17},
      // stored 9: pad
      {.name = "five5", .data = "wxyz", .name_area = 5},
      // stored 17, no data: pad
      {.name = "empty_after_odd.o", .data = "", .name_area = 17},
      // the short form, odd data
      {.name = "short.o", .data = "odd", .name_area = 0},
      // stored 8200, over one buffer
      {.name = "three", .data = std::string(8193, 'q'), .name_area = 7},
      {.name = "tail.o", .data = std::string("\0\n\x01`", 4), .name_area = 9},
  };
  std::vector<std::string> members;
  for (const Foreign& f : foreign)
    members.push_back(f.name_area == 0 ? short_member(f.name, f.data)
                                       : long_member(f.name, f.data, f.name_area));
  Sandbox box;
  box.write("lib.a", archive(members));

  Result extracted = box.ar({"-x", "lib.a"});
  EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
  std::string names;
  std::string all_data;
  for (const Foreign& f : foreign) {
    EXPECT_EQ(box.read(f.name), f.data) << f.name;
    names += f.name + "\n";
    all_data += f.data;
  }
  // t and p have to step over the same name areas and pad bytes as x. Because p prints the data
  // with nothing between members, a single stray name or pad byte would break the comparison.
  Result listed = box.ar({"-t", "lib.a"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, names);
  Result printed = box.ar({"-p", "lib.a"});
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(printed.out, all_data);
  EXPECT_EQ(box.read("lib.a"), archive(members));
}

}  // namespace
}  // namespace e2e
