// Conventions of the neighbouring tools: archives in the System V variant,
// deterministic members (D, SOURCE_DATE_EPOCH). cli_test.cc has D, U and
// the long options on the command line.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// --- The System V variant ---------------------------------------------------

const std::string kLongName = "a_rather_long_name.o";
// At 18 characters this name, like the 20 of kLongName, is too long for the 16-byte name field of
// a member header, so both have to go through the name table.
const std::string kOtherLongName = "another_long_one.o";

// A symbol table, a name table, a short name and two long names; the member
// dates are kFixedDate.
std::string variant_archive() {
  // An entry in the name table ends with "/\n", and a header refers to it by byte offset.
  // kLongName takes 20 + 2 = 22 bytes, so the second name starts at 22 and its member is called
  // "/22" below. Changing the order or the terminators here means changing those references too.
  const std::string names = kLongName + "/\n" + kOtherLongName + "/\n";
  // The length 12 has to be given: the literal starts with a NUL, and a string built from the bare
  // pointer would end there and be empty.
  return archive({short_member("/", std::string("\0\0\0\1\0\0\0\x50xyz\0", 12)),
                  short_member("//", names), short_member("add.o/", "ADD"),
                  short_member("/0", "LONG"),
                  short_member("/" + std::to_string(kLongName.size() + 2), "OTHER")});
}

// Compared as the complete standard error, so a refused update may print nothing before or after
// this line.
const std::string kRefusal =
    "ar: lib.a: cannot change an archive that mixes two forms of long member names "
    "(\"/N\" and \"#1/L\"); left as it was\n";

// One command line with all that it must leave behind. The defaults stand for success, no output
// and no extracted file, so a case spells out just what differs from that.
struct VariantCase {
  std::vector<std::string> args;
  int exit_code = 0;
  std::string out = {};
  std::string err = {};
  std::map<std::string, std::string> files = {};  // what x must have written
};

// Every reading command, on the same archive (variant_update_test.cc has the
// updates).
TEST(SystemVVariant, EveryReadingCommandReadsRealNames) {
  // The two tables at the head of the archive do not appear, and the names come without the "/"
  // that ends them in the archive.
  const std::string listing = "add.o\n" + kLongName + "\n" + kOtherLongName + "\n";
  // The spaces at both ends belong to the column layout: the expected lines are joined directly
  // from size, date and name.
  const std::string date = " Aug 22 17:39 2007 ";
  // The case with five operands shows how names are matched: "dir/" is ignored for the comparison
  // but printed as given, found members come in archive order rather than operand order, and one
  // operand that is missing makes the status 1 although others were found. "/", "//" and "add.o/"
  // are header spellings, not member names, so they are reported as not found.
  const std::vector<VariantCase> cases = {
      {.args = {"-t", "lib.a"}, .exit_code = 0, .out = listing},
      {.args = {"-tv", "lib.a"},
       .exit_code = 0,
       .out = "xxxxxxxxx      0/0             3" + date + "add.o\n" +
              "xxxxxxxxx      0/0             4" + date + kLongName + "\n" +
              "xxxxxxxxx      0/0             5" + date + kOtherLongName + "\n"},
      {.args = {"-t", "lib.a", "dir/" + kOtherLongName, "add.o", "/", "//", "add.o/"},
       .exit_code = 1,
       .out = "add.o\ndir/" + kOtherLongName + "\n",
       .err = "ar: /: not found in archive\nar: //: not found in archive\n"
              "ar: add.o/: not found in archive\n"},
      {.args = {"-p", "lib.a"}, .exit_code = 0, .out = "ADDLONGOTHER"},
      {.args = {"-pv", "lib.a", kLongName},
       .exit_code = 0,
       .out = "\n<" + kLongName + ">\n\nLONG"},
      {.args = {"-xv", "lib.a"},
       .exit_code = 0,
       .out = "x - add.o\nx - " + kLongName + "\nx - " + kOtherLongName + "\n",
       .files = {{"add.o", "ADD"}, {kLongName, "LONG"}, {kOtherLongName, "OTHER"}}},
      {.args = {"-x", "lib.a", kOtherLongName},
       .exit_code = 0,
       .files = {{kOtherLongName, "OTHER"}}},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Sandbox box;
    box.write("lib.a", variant_archive());
    // This file exists before the run, so -xv has to replace "new add" with the member's "ADD".
    box.write("add.o", "new add");
    box.write("new.o", "new");
    Result r = box.ar(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(box.read("lib.a"), variant_archive());
    EXPECT_EQ(box.tool_log(), "");
    // Starts with the files put there above; a command that creates anything else, such as a
    // leftover temporary file, makes the comparison with box.list() fail.
    std::vector<std::string> expected_entries = {"add.o", "lib.a", "new.o"};
    for (const auto& [name, data] : c.files) {
      EXPECT_EQ(box.read(name), data) << name;
      // add.o is already in the list, and a second entry for it would never match a directory.
      if (name != "add.o") expected_entries.push_back(name);
    }
    // The extracted names were added at the end, but a_rather_long_name.o, for one, belongs before
    // add.o.
    std::sort(expected_entries.begin(), expected_entries.end());
    EXPECT_EQ(box.list(), expected_entries);
  }
}

// A member of the variant anywhere behind this program's own long names, or
// one of those behind the variant, stops an update; q looks at the first
// member only.
TEST(SystemVVariant, UpdatesStopWhereTheFormsMix) {
  // The first two members use this program's own forms, and the "/" after other.o, in the third,
  // is the first sign of the variant. An update has to look past own.o, the member it was asked
  // for, to notice the mix.
  const std::string mixed =
      archive({short_member("own.o", "1"), long_member(kLongName, "2"),
               short_member("other.o/", "3")});
  // The reverse order: the name table and "/0" come first, then a long name in the "#1/L" form.
  // There is no own.o here, yet the refusal is expected instead of a message about a missing
  // member.
  const std::string variant_first =
      archive({short_member("//", kLongName + "/\n"), short_member("/0", "1"),
               long_member(kOtherLongName, "2")});
  for (const std::string& bytes : {mixed, variant_first})
    for (const char* command : {"-d", "-m", "-r"}) {
      SCOPED_TRACE(command);
      Sandbox box;
      box.write("lib.a", bytes);
      box.write("own.o", "x");
      Result r = box.ar({command, "lib.a", "own.o"});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, kRefusal);
      EXPECT_EQ(box.read("lib.a"), bytes);
      EXPECT_EQ(box.tool_log(), "");
    }
  Sandbox box;
  box.write("lib.a", mixed);
  box.write("new.o", "new");
  // The first member, own.o, has the program's own form and new.o is a short name, so q has no
  // reason to read on to other.o/. The old bytes must stay as they are, with the new member
  // directly behind them.
  Result r = box.ar({"-qS", "lib.a", "new.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.read("lib.a"),
            mixed + short_member("new.o", "new", file_options(box, "new.o")));
  // A new long name sends q through the walk, which finds the mix.
  box.write("lib.a", variant_first);
  box.write(kLongName + "_new", "new");
  r = box.ar({"-q", "lib.a", kLongName + "_new"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kRefusal);
  EXPECT_EQ(box.read("lib.a"), variant_first);
}

TEST(SystemVVariant, BrokenReferencesAreFormatFaults) {
  // In the second case the table "a.o/\n" is 5 bytes long, so its last valid offset is 4 and "/5"
  // points just past the end. In the third no member refers to the table at all; its place behind
  // a.o/ is the fault.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no name table", archive({short_member("/0", "x")})},
      {"offset past the table",
       archive({short_member("//", "a.o/\n"), short_member("/5", "")})},
      {"name table behind a member",
       archive({short_member("a.o/", ""), short_member("//", "b.o/\n")})},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    Sandbox box;
    box.write("lib.a", bytes);
    for (const char* command : {"-t", "-p", "-x"}) {
      Result r = box.ar({command, "lib.a"});
      EXPECT_EQ(r.exit_code, 1) << command;
      EXPECT_EQ(r.err, "ar: lib.a: Invalid argument\n") << command;
    }
  }
}

// --- Deterministic members ---------------------------------------------------

const MemberOptions kDeterministic = {.date = 0, .uid = 0, .gid = 0, .mode = 0644};

// Two runs at different times by different users give the same bytes.
struct FileRun {
  // Seconds since 1970, set as the modification time of the input files.
  int64_t mtime;
  unsigned mode;
  // Takes effect only when the tests run as root; write_inputs uses owner + 1 as the group, so
  // that user and group differ.
  uid_t owner;
};
// The second run is 400 days later, with another mode and owner. Both dates must stay later than
// kFixedDate - 1000, because the SOURCE_DATE_EPOCH test expects both to be clamped to that value.
const FileRun kRuns[] = {
    {.mtime = kFixedDate, .mode = 0644, .owner = 0},
    {.mtime = kFixedDate + 86400 * 400, .mode = 0755, .owner = 4321},
};

void write_inputs(const Sandbox& box, const FileRun& run) {
  box.write("odd.o", "odd", run.mode, run.mtime);
  box.write("a_long_member_name.o", "long", run.mode, run.mtime);
  // Giving a file to another user needs root. Without it the two runs still differ in date and
  // mode.
  if (geteuid() == 0) {
    for (const char* name : {"odd.o", "a_long_member_name.o"})
      EXPECT_EQ(chown(box.path(name).c_str(), run.owner, run.owner + 1), 0);
  }
}

TEST(Deterministic, QAndRWriteTheSameBytesWhateverTheFiles) {
  // Built once, outside the loops: since all command lines and both runs are compared with the
  // same bytes, they also equal one another.
  const std::string expected =
      archive({short_member("odd.o", "odd", kDeterministic),
               long_member("a_long_member_name.o", "long", 0, kDeterministic)});
  // In -rcUD the later D wins over U, the counterpart of -qDU in the next test.
  const std::vector<std::vector<std::string>> command_lines = {
      {"-qcD", "lib.a", "odd.o", "a_long_member_name.o"},
      {"-rcD", "lib.a", "odd.o", "a_long_member_name.o"},
      {"-rcUD", "lib.a", "odd.o", "a_long_member_name.o"},
  };
  for (const std::vector<std::string>& args : command_lines) {
    for (const FileRun& run : kRuns) {
      SCOPED_TRACE(testing::PrintToString(args) + " mtime " + std::to_string(run.mtime));
      Sandbox box;
      write_inputs(box, run);
      Result r = box.ar(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(box.read("lib.a"), expected);
    }
  }
}

// D reaches the members that the run writes from files; kept members are
// copied as they were. U cancels an earlier D.
TEST(Deterministic, KeptMembersStayAndUCancelsD) {
  // The owner 501 and group 20 are not 0, so a D that wrongly reached this member would change its
  // header and show up in the comparison.
  const std::string kept = short_member("kept.o", "k", {.uid = 501, .gid = 20});
  const std::string old = short_member("odd.o", "old", {.uid = 501, .gid = 20});
  Sandbox box;
  box.write("lib.a", archive({kept, old}));
  box.write("odd.o", "odd");
  box.write("new.o", "new!");
  Result r = box.ar({"-rD", "lib.a", "odd.o", "new.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.read("lib.a"),
            archive({kept, short_member("odd.o", "odd", kDeterministic),
                     short_member("new.o", "new!", kDeterministic)}));

  // q appends without looking for an existing new.o, so the archive ends with two members of that
  // name: the earlier one with the fixed values of D, the later one with the file's own.
  Result undone = box.ar({"-qDU", "lib.a", "new.o"});
  EXPECT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(box.read("lib.a"),
            archive({kept, short_member("odd.o", "odd", kDeterministic),
                     short_member("new.o", "new!", kDeterministic),
                     short_member("new.o", "new!", file_options(box, "new.o"))}));
}

// Under D a member's date is 0, and u compares the file's own date with it:
// a file dated after 1970 always replaces.
TEST(Deterministic, UComparesTheFileDateWithTheStoredDate) {
  struct Case {
    const char* what;
    int64_t file_date;
    bool replaced;
  } cases[] = {
      {.what = "file of 2007", .file_date = kFixedDate, .replaced = true},
      {.what = "file of one second after 1970", .file_date = 1, .replaced = true},
      {.what = "file dated 0", .file_date = 0, .replaced = false},
  };
  // The stored date is 0 and the file must be strictly newer: 1 replaces the member, 0 leaves it.
  // A member that is left alone prints no line, even with v.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const std::string stored = archive({short_member("foo.o", "old!", kDeterministic)});
    box.write("lib.a", stored);
    box.write("foo.o", "new!", 0644, c.file_date);
    Result r = box.ar({"-ruvD", "lib.a", "foo.o"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.replaced ? "r - foo.o\n" : "");
    EXPECT_EQ(
        box.read("lib.a"),
        c.replaced ? archive({short_member("foo.o", "new!", kDeterministic)}) : stored);
  }
}

TEST(SourceDateEpoch, ClampsTheDateOfNewMembersOnly) {
  // late.o is dated after this in both runs and gets the epoch; early.o, 5 seconds before it,
  // keeps its own date. The variable is an upper limit, not a replacement for all dates.
  const int64_t epoch = kFixedDate - 1000;
  for (const char* command : {"-qc", "-rc"}) {
    std::string first_bytes;
    for (const FileRun& run : kRuns) {
      SCOPED_TRACE(std::string(command) + " mtime " + std::to_string(run.mtime));
      Sandbox box;
      box.write("late.o", "late", 0644, run.mtime);
      box.write("early.o", "early", 0644, epoch - 5);
      Result r = box.ar({command, "lib.a", "late.o", "early.o"},
                        {{"SOURCE_DATE_EPOCH", std::to_string(epoch)}});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Only the date differs from what the file itself would give; owner and mode are not
      // affected by the variable.
      MemberOptions late = file_options(box, "late.o");
      late.date = epoch;
      EXPECT_EQ(
          box.read("lib.a"),
          archive({short_member("late.o", "late", late),
                   short_member("early.o", "early", file_options(box, "early.o"))}));
      // Filled in the first run of a command, so the comparison below gains its meaning in the
      // second, when late.o has another date.
      if (first_bytes.empty()) first_bytes = box.read("lib.a");
      EXPECT_EQ(box.read("lib.a"), first_bytes);
    }
  }
  // D gives date 0 whatever the variable says.
  Sandbox box;
  box.write("late.o", "late");
  // A value of -5 is within the accepted range, so the 0 in the archive comes from D and not from
  // a rejected variable.
  Result r = box.ar({"-qcD", "lib.a", "late.o"}, {{"SOURCE_DATE_EPOCH", "-5"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.read("lib.a"), archive({short_member("late.o", "late", kDeterministic)}));
}

TEST(SourceDateEpoch, ValuesThatFitTheDateFieldAreTakenOthersAreUsageErrors) {
  // The date field holds 12 characters, which makes 999999999999 the largest value and
  // -99999999999, sign included, the smallest. The largest is later than the file's date, so the
  // file's own 1187804340 is stored. "0042" is read as decimal 42, not as octal.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"0", "0"},
      {"-99999999999", "-99999999999"},
      {"999999999999", "1187804340"},
      {"0042", "42"},
      {"-0", "0"}};
  for (const auto& [value, stored_date] : accepted) {
    SCOPED_TRACE(value);
    Sandbox box;
    box.write("foo.o", "ab");
    Result r = box.ar({"-qcS", "lib.a", "foo.o"}, {{"SOURCE_DATE_EPOCH", value}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    MemberOptions options = file_options(box, "foo.o");
    options.date = std::stoll(stored_date);
    EXPECT_EQ(box.read("lib.a"), archive({short_member("foo.o", "ab", options)}));
  }
  // Besides text that is not a plain number, the list has the first values past each end of the
  // range, both 13 characters long, and one too large for 64 bits. A leading plus and surrounding
  // spaces are refused as well.
  for (const std::string value :
       {"abc", "12abc", "1.5", "+5", " 5", "5 ", "-", "1000000000000", "-100000000000",
        "99999999999999999999999"}) {
    for (const char* command : {"-qc", "-r"}) {
      SCOPED_TRACE("'" + value + "' " + command);
      Sandbox box;
      box.write("foo.o", "ab");
      Result r = box.ar({command, "lib.a", "foo.o"}, {{"SOURCE_DATE_EPOCH", value}});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "ar: SOURCE_DATE_EPOCH: not a date in seconds: '" + value + "'\n" +
                           kUsage);
      // The value is checked before the archive is created, so a usage error leaves no empty lib.a
      // behind.
      EXPECT_FALSE(box.exists("lib.a"));
      EXPECT_EQ(box.tool_log(), "");
    }
  }
  // Set but empty, as build wrappers leave it: not set.
  for (const char* command : {"-qc", "-rc"}) {
    SCOPED_TRACE(command);
    Sandbox box;
    box.write("foo.o", "ab");
    Result r = box.ar({command, "lib.a", "foo.o"}, {{"SOURCE_DATE_EPOCH", ""}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(box.read("lib.a"),
              archive({short_member("foo.o", "ab", file_options(box, "foo.o"))}));
  }
  // Only q and r read it.
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "ab")}));
  // "soon" would be a usage error for q or r; here it must have no effect.
  Result r = box.ar({"-t", "lib.a"}, {{"SOURCE_DATE_EPOCH", "soon"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "foo.o\n");
}

}  // namespace
}  // namespace e2e
