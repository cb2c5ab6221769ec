// Extracting members into files (x), end to end.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

MemberOptions with_mode(unsigned mode, int64_t date = kFixedDate) {
  MemberOptions options;
  options.mode = mode;
  options.date = date;
  return options;
}

struct stat status_of(const Sandbox& box, const std::string& name) {
  struct stat status {};
  EXPECT_EQ(stat(box.path(name).c_str(), &status), 0) << name;
  return status;
}

unsigned permissions(const Sandbox& box, const std::string& name) {
  return status_of(box, name).st_mode & 07777;
}

std::string three_members() {
  return archive({short_member("foo.o", "abc", with_mode(0100644)),
                  long_member("a_seventeen_chars", "0123456789", 0, with_mode(0100755)),
                  long_member("has space.o", "xy", 0, with_mode(0100600))});
}

TEST(Extract, WritesEveryMemberUnderItsStoredName) {
  Sandbox box;
  box.write("lib.a", three_members());
  Result r = box.ar({"-xv", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "x - foo.o\nx - a_seventeen_chars\nx - has space.o\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("foo.o"), "abc");
  EXPECT_EQ(box.read("a_seventeen_chars"), "0123456789");
  EXPECT_EQ(box.read("has space.o"), "xy");
  EXPECT_EQ(permissions(box, "foo.o"), 0644u);
  EXPECT_EQ(permissions(box, "a_seventeen_chars"), 0755u);
  EXPECT_EQ(permissions(box, "has space.o"), 0600u);
  EXPECT_EQ(box.read("lib.a"), three_members());
  EXPECT_EQ(box.tool_log(), "");
}

TEST(Extract, QuietWithoutVerbose) {
  Sandbox box;
  box.write("lib.a", three_members());
  Result r = box.ar({"-x", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(box.list(), (std::vector<std::string>{"a_seventeen_chars", "foo.o",
                                                  "has space.o", "lib.a"}));
}

TEST(Extract, OperandPathIsTheTarget) {
  Sandbox box;
  box.write("lib.a", three_members());
  box.mkdir("sub");
  Result r = box.ar({"-xv", "lib.a", "sub/foo.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "x - sub/foo.o\n");
  EXPECT_EQ(box.read("sub/foo.o"), "abc");
  EXPECT_EQ(box.list(), (std::vector<std::string>{"lib.a", "sub"}));
}

// The mode is set on the open file, so neither the umask nor the earlier
// permissions of an existing file play a part.
TEST(Extract, GivesTheFileTheMembersMode) {
  Sandbox box;
  box.write("lib.a", archive({short_member("tool", "#!/bin/sh\n", with_mode(0100755)),
                              short_member("shared", "s", with_mode(0100666)),
                              short_member("empty.o", "", with_mode(0100750))}));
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

TEST(Extract, LaterMemberOfTheSameNameWins) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "first, longer", with_mode(0100600)),
                              short_member("foo.o", "second", with_mode(0100751))}));
  Result r = box.ar({"-xv", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "x - foo.o\nx - foo.o\n");
  EXPECT_EQ(box.read("foo.o"), "second");
  EXPECT_EQ(permissions(box, "foo.o"), 0751u);
}

TEST(Extract, KeepDateSetsAccessAndModificationTime) {
  Sandbox box;
  const int64_t date = 1000000000;
  box.write("lib.a",
            archive({short_member("foo.o", "abc", with_mode(0100644, date)),
                     short_member("late.o", "", with_mode(0100644, 2208988800))}));
  Result r = box.ar({"-xo", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  struct stat kept = status_of(box, "foo.o");
  EXPECT_EQ(kept.st_mtime, date);
  EXPECT_EQ(kept.st_atime, date);
  EXPECT_EQ(status_of(box, "late.o").st_mtime, 2208988800);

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
  const std::vector<NewerOnlyCase> cases = {{1, false}, {0, true}, {-1, true}};
  for (const NewerOnlyCase& c : cases) {
    for (bool with_operands : {false, true}) {
      Sandbox box;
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

TEST(Extract, MissingFileIsExtractedUnderNewerOnly) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "member")}));
  Result r = box.ar({"-xu", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.read("foo.o"), "member");
}

// A target that cannot be opened is warned about and the others are still
// written; the run then fails.
TEST(Extract, UnopenableTargetWarnsAndGoesOn) {
  Sandbox box;
  box.write("lib.a", three_members());
  box.mkdir("a_seventeen_chars");
  Result r = box.ar({"-xv", "lib.a", "nodir/foo.o", "a_seventeen_chars", "has space.o"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "x - has space.o\n");
  EXPECT_EQ(r.err,
            "ar: nodir/foo.o: No such file or directory\n"
            "ar: a_seventeen_chars: Is a directory\n");
  EXPECT_FALSE(box.exists("nodir"));
  EXPECT_EQ(box.read("has space.o"), "xy");
}

TEST(Extract, OperandsStopReadingAndReportTheUnmatched) {
  Sandbox box;
  box.write("lib.a",
            archive({short_member("foo.o", "abc"), short_member("bar.o", "de")}) +
                "damaged header");
  Result found = box.ar({"-x", "lib.a", "bar.o", "foo.o"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.err, "");
  EXPECT_EQ(box.read("foo.o"), "abc");
  EXPECT_EQ(box.read("bar.o"), "de");

  Sandbox twice;
  twice.write("lib.a", archive({short_member("foo.o", "abc")}));
  Result r = twice.ar({"-xv", "lib.a", "foo.o", "foo.o", "gone.o"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "x - foo.o\n");
  EXPECT_EQ(r.err, "ar: foo.o: not found in archive\nar: gone.o: not found in archive\n");
  EXPECT_EQ(twice.read("foo.o"), "abc");
}

// Stored names come from outside: none may lead out of the current
// directory or name it.
TEST(Extract, RefusesUnsafeStoredNames) {
  Sandbox box;
  std::string sandbox_name = box.dir().substr(box.dir().rfind('/') + 1);
  const std::string escape = "../" + sandbox_name + "-escaped";
  const std::string absolute = box.path("absolute");
  box.mkdir("a");
  const std::vector<std::string> unsafe = {escape, absolute, "a/b",  "",
                                           ".",    "..",     "../x", "a/"};
  std::vector<std::string> members = {short_member("first.o", "1")};
  // An empty name still needs a name area of at least one byte.
  for (const std::string& name : unsafe)
    members.push_back(long_member(name, "bad", name.empty() ? 4 : 0));
  members.push_back(short_member(".", "dot"));
  members.push_back(short_member("..", "dotdot"));
  members.push_back(short_member("last.o", "2"));
  box.write("lib.a", archive(members));

  Result r = box.ar({"-xv", "lib.a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "x - first.o\nx - last.o\n");
  std::string expected_err;
  for (const std::string& name : unsafe)
    expected_err += "ar: " + name + ": unsafe member name, not extracted\n";
  expected_err += "ar: .: unsafe member name, not extracted\n";
  expected_err += "ar: ..: unsafe member name, not extracted\n";
  EXPECT_EQ(r.err, expected_err);
  EXPECT_EQ(box.read("first.o"), "1");
  EXPECT_EQ(box.read("last.o"), "2");
  EXPECT_FALSE(box.exists(escape));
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
    int name_area;
  };
  const std::vector<Foreign> foreign = {
      {"seventeen_chars.o", "abc", 17},      // stored 20: no pad
      {"five5", "wxyz", 5},                  // stored 9: pad
      {"empty_after_odd.o", "", 17},         // stored 17, no data: pad
      {"short.o", "odd", 0},                 // short form, odd data
      {"three", std::string(8193, 'q'), 7},  // stored 8200, over one buffer
      {"tail.o", std::string("\0\n\x01`", 4), 9},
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
