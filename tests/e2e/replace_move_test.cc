// End-to-end tests of r and m on the archive alpha, beta, gamma, delta:
// where replaced, added and moved members end up, and what is reported.
#include <sys/stat.h>
#include <unistd.h>
#include <map>

#include "e2e/harness.h"

namespace e2e {
namespace {

// One hour after kFixedDate, the date the old members carry, so files with this time count as
// newer under u.
const int64_t kNewer = kFixedDate + 3600;
// The order of the members in kOriginal, which the expected orders below start from.
const std::vector<std::string> kNames = {"alpha", "beta", "gamma", "delta"};

// Old data of different parities: beta's member has a pad byte.
std::string old_data(const std::string& name) { return name + " old\n"; }

// "alpha" is the archive's old member, "+alpha" the one built from the file.
std::string expected(const Sandbox& box, const std::vector<std::string>& tokens) {
  // The tokens are turned into members in the order given: {"alpha", "+beta"} yields the old alpha
  // followed by a beta built from the file now in the sandbox. As fresh() needs that file, it must
  // still be there when this is called, after the run.
  std::vector<std::string> members;
  for (const std::string& token : tokens) {
    if (token[0] == '+')
      members.push_back(fresh(box, token.substr(1)));
    else
      members.push_back(short_member(token, old_data(token)));
  }
  return archive(members);
}

// The same with the old members' bytes taken from kept by their key.
std::string expected(const Sandbox& box, const std::vector<std::string>& tokens,
                     const std::map<std::string, std::string>& kept) {
  std::vector<std::string> members;
  // A key that is not in kept makes at() throw, so a mistyped token cannot pass as an empty
  // member.
  for (const std::string& token : tokens)
    members.push_back(token[0] == '+' ? fresh(box, token.substr(1)) : kept.at(token));
  return archive(members);
}

// Built during static initialization from kNames, which therefore has to be defined above it:
// within one source file such objects are initialized in the order of their definitions.
const std::string kOriginal = [] {
  std::vector<std::string> members;
  for (const std::string& name : kNames)
    members.push_back(short_member(name, old_data(name)));
  return archive(members);
}();

// The archive, and newer files on disk for every member and for three more.
void write_library(const Sandbox& box) {
  // Tests that need another archive, other data or another date write the file again after this
  // call, and that later write is the one that counts.
  box.write("lib.a", kOriginal);
  for (const std::string& name : kNames) box.write(name, "new " + name, 0644, kNewer);
  for (const char* name : {"new.o", "one.o", "two.o"})
    box.write(name, std::string("file ") + name, 0644, kNewer);
}

// What a run that met no error must show. The index run is expected even when the archive came out
// unchanged, as with u and only older files.
void expect_success(const Sandbox& box, const Result& r, const std::string& out) {
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(box.tool_log(), index_run());
}

// The result holds tokens as expected() reads them, with "+" for a member built from the file.
struct OrderCase {
  std::vector<std::string> args;
  std::vector<std::string> result;
  std::string out;
};

// Gives the command line as the label of a failing case.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += arg + " ";
  return text;
}

TEST(ReplaceMove, OrderingOfTheFourMemberArchive) {
  // Moved members keep the order they had in the archive: "gamma alpha" moves alpha first. Members
  // that r replaces stay in their places even when a position is given, which applies to additions
  // alone: with b and beta, new.o goes in front of beta while gamma is replaced where it was.
  // Replacements are reported before additions, whatever the order of the operands, and additions
  // follow operand order.
  const OrderCase cases[] = {
      {.args = {"-mv", "lib.a", "gamma", "alpha"},
       .result = {"beta", "delta", "alpha", "gamma"},
       .out = "m - alpha\nm - gamma\n"},
      {.args = {"-mbv", "gamma", "lib.a", "delta", "alpha"},
       .result = {"beta", "alpha", "delta", "gamma"},
       .out = "m - alpha\nm - delta\n"},
      {.args = {"-miv", "gamma", "lib.a", "delta", "alpha"},
       .result = {"beta", "alpha", "delta", "gamma"},
       .out = "m - alpha\nm - delta\n"},
      {.args = {"-mav", "beta", "lib.a", "delta"},
       .result = {"alpha", "beta", "delta", "gamma"},
       .out = "m - delta\n"},
      {.args = {"-rbv", "beta", "lib.a", "new.o", "gamma"},
       .result = {"alpha", "+new.o", "beta", "+gamma", "delta"},
       .out = "r - gamma\na - new.o\n"},
      {.args = {"-rav", "alpha", "lib.a", "one.o", "two.o"},
       .result = {"alpha", "+one.o", "+two.o", "beta", "gamma", "delta"},
       .out = "a - one.o\na - two.o\n"},
      {.args = {"-rv", "lib.a", "beta", "new.o"},
       .result = {"alpha", "+beta", "gamma", "delta", "+new.o"},
       .out = "r - beta\na - new.o\n"},
      {.args = {"-rav", "delta", "lib.a", "new.o", "alpha"},
       .result = {"+alpha", "beta", "gamma", "delta", "+new.o"},
       .out = "r - alpha\na - new.o\n"},
      {.args = {"-rbv", "alpha", "lib.a", "delta", "new.o"},
       .result = {"+new.o", "alpha", "beta", "gamma", "+delta"},
       .out = "r - delta\na - new.o\n"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Sandbox box;
    write_library(box);
    Result r = box.ar(c.args);
    expect_success(box, r, c.out);
    EXPECT_EQ(box.read("lib.a"), expected(box, c.result));
  }
}

// r takes such a position member as the position (signals_limits_test.cc).
TEST(ReplaceMove, PositionMemberTakenByAnOperandIsNotFound) {
  // A position member that is itself to be moved leaves nothing to move to. The position is
  // matched by its last component, so dir/gamma means gamma, but the message shows it as typed.
  const std::vector<std::vector<std::string>> cases = {
      {"-ma", "beta", "lib.a", "beta"}, {"-mb", "dir/gamma", "lib.a", "gamma", "alpha"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(joined(args));
    Sandbox box;
    write_library(box);
    Result r = box.ar(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ar: " + args[1] + ": archive member not found\n");
    // The second case also names alpha, which could have been moved; the fault stops the whole run
    // before anything is written.
    EXPECT_EQ(box.read("lib.a"), kOriginal);
    EXPECT_EQ(box.tool_log(), "");
  }
}

TEST(ReplaceMove, NewerOnlyComparesFileTimeWithMemberDate) {
  struct Case {
    const char* label;
    int64_t mtime;
    bool replaced;
  };
  // The comparison is strict and works in whole seconds here: at kFixedDate the member is kept,
  // and one second later it is replaced.
  const Case cases[] = {{.label = "equal", .mtime = kFixedDate, .replaced = false},
                        {.label = "newer", .mtime = kFixedDate + 1, .replaced = true},
                        {.label = "older", .mtime = kFixedDate - 1, .replaced = false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    write_library(box);
    // Replaces the file that write_library dated kNewer, which would otherwise be newer in all
    // three cases.
    box.write("beta", "new beta", 0644, c.mtime);
    Result r = box.ar({"-ruv", "lib.a", "beta"});
    expect_success(box, r, c.replaced ? "r - beta\n" : "");
    EXPECT_EQ(box.read("lib.a"),
              expected(box, {"alpha", c.replaced ? "+beta" : "beta", "gamma", "delta"}));
  }
}

TEST(ReplaceMove, UnreadableFilesAreReportedAndTheRestIsDone) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::vector<std::string> result;
    bool changed;  // and so indexed in spite of the failure
  };
  // The output differs by kind. A replacement is reported only once its file could be opened, so
  // beta has no "r" line, while an addition is announced first, so missing.o has an "a" line and
  // then an error. A member whose file is missing keeps its old bytes.
  const Case cases[] = {
      {.args = {"-rv", "lib.a", "beta", "gamma", "missing.o", "new.o"},
       .out = "r - gamma\na - missing.o\na - new.o\n",
       .err = "ar: beta: No such file or directory\nar: missing.o: No such file or "
              "directory\n",
       .result = {"alpha", "beta", "+gamma", "delta", "+new.o"},
       .changed = true},
      // Every member stays where it is: only additions behind them.
      {.args = {"-rv", "lib.a", "beta", "new.o"},
       .out = "a - new.o\n",
       .err = "ar: beta: No such file or directory\n",
       .result = {"alpha", "beta", "gamma", "delta", "+new.o"},
       .changed = true},
      {.args = {"-rv", "lib.a", "missing.o"},
       .out = "a - missing.o\n",
       .err = "ar: missing.o: No such file or directory\n",
       .result = {"alpha", "beta", "gamma", "delta"},
       .changed = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Sandbox box;
    write_library(box);
    // Must follow write_library, which creates this file; missing.o is never created at all.
    unlink(box.path("beta").c_str());
    Result r = box.ar(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(box.read("lib.a"), expected(box, c.result));
    // With missing.o as the only operand nothing was written, so no index is built. In the other
    // cases a single successful change is enough to have one built.
    EXPECT_EQ(box.tool_log(), c.changed ? index_run() : "");
  }
}

// A directory is no member file: it is left out like a file that cannot be
// opened, and a member it names stays as it was.
TEST(ReplaceMove, DirectoryOperandsAreLeftOutAndTheRestIsDone) {
  // The directory has to be the last argument of a case, because the expected message is made from
  // args.back(). By its last component dirs/beta stands for the member beta, which must keep its
  // old data.
  const OrderCase cases[] = {
      {.args = {"-r", "lib.a", "new.o", "dirs/sub"},
       .result = {"alpha", "beta", "gamma", "delta", "+new.o"},
       .out = ""},
      {.args = {"-rb", "beta", "lib.a", "new.o", "dirs/sub"},
       .result = {"alpha", "+new.o", "beta", "gamma", "delta"},
       .out = ""},
      {.args = {"-r", "lib.a", "alpha", "dirs/beta"},
       .result = {"+alpha", "beta", "gamma", "delta"},
       .out = ""},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Sandbox box;
    write_library(box);
    box.mkdir("dirs/sub");
    box.mkdir("dirs/beta");
    Result r = box.ar(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ar: " + c.args.back() + ": Is a directory\n");
    EXPECT_EQ(box.read("lib.a"), expected(box, c.result));
  }
}

// Unlike q, r and m read the old members and write a newline as pad byte, whatever was there
// before. This holds even when r only adds a member behind them.
TEST(ReplaceMove, CopiedMembersGetNewlinePads) {
  const MemberOptions space_pad = {.pad = ' '};
  const std::string alpha = short_member("alpha", old_data("alpha"));
  // Both odd members are padded with a blank: odd.o has 3 bytes of data, and odd_area has a name
  // area of 11 plus 2 bytes, which makes 13.
  const std::string before = archive({alpha, short_member("odd.o", "abc", space_pad),
                                      long_member("odd_area", "ab", 11, space_pad)});
  // The same members as they must come out, with the default pad byte in place of the blank.
  const std::map<std::string, std::string> members = {
      {"alpha", alpha},
      {"odd.o", short_member("odd.o", "abc")},
      {"odd_area", long_member("odd_area", "ab", 11)}};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> result;  // "+name" is built from the file
  };
  const Case cases[] = {
      {.args = {"-r", "lib.a", "new.o"},
       .result = {"alpha", "odd.o", "odd_area", "+new.o"}},
      {.args = {"-r", "lib.a", "alpha"}, .result = {"+alpha", "odd.o", "odd_area"}},
      {.args = {"-m", "lib.a", "alpha"}, .result = {"odd.o", "odd_area", "alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Sandbox box;
    write_library(box);
    // Takes the place of the archive from write_library, whose files are still needed for alpha
    // and new.o.
    box.write("lib.a", before);
    Result r = box.ar(c.args);
    expect_success(box, r, "");
    EXPECT_EQ(box.read("lib.a"), expected(box, c.result, members));
  }
}

TEST(ReplaceMove, EachOperandTakesOneMemberOfItsName) {
  // The two members share a name but differ in data, so the result shows which of them an operand
  // took.
  const std::string first = short_member("dup.o", "one");
  const std::string second = short_member("dup.o", "two!");
  const std::string alpha = short_member("alpha", old_data("alpha"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> members;  // "new" is the member built from dup.o
  };
  // An operand takes the first member of its name that is still free. A single dup.o therefore
  // replaces or moves the one with "one", and a second dup.o is needed to reach the one with
  // "two!".
  const Case cases[] = {
      {.args = {"-rv", "lib.a", "dup.o", "dup.o"},
       .out = "r - dup.o\nr - dup.o\n",
       .members = {"new", "alpha", "new"}},
      {.args = {"-rv", "lib.a", "dir/dup.o"},
       .out = "r - dir/dup.o\n",
       .members = {"new", "alpha", "second"}},
      {.args = {"-mv", "lib.a", "dup.o", "dup.o"},
       .out = "m - dup.o\nm - dup.o\n",
       .members = {"alpha", "first", "second"}},
      {.args = {"-mv", "lib.a", "dup.o"},
       .out = "m - dup.o\n",
       .members = {"alpha", "second", "first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Sandbox box;
    box.write("lib.a", archive({first, alpha, second}));
    // Both paths get the same data, mode and date, so the member built from dup.o below also
    // stands for one built from dir/dup.o.
    box.write("dir/dup.o", "replacement", 0644, kNewer);
    box.write("dup.o", "replacement", 0644, kNewer);
    Result r = box.ar(c.args);
    expect_success(box, r, c.out);
    std::vector<std::string> members;
    // Translates the keys of the case into members; a key other than "new", "alpha" or "first" is
    // taken as "second".
    for (const std::string& key : c.members) {
      if (key == "new")
        members.push_back(fresh(box, "dup.o"));
      else
        members.push_back(key == "alpha" ? alpha : key == "first" ? first : second);
    }
    EXPECT_EQ(box.read("lib.a"), archive(members));
  }
}

TEST(ReplaceMove, ReplaceOnASignatureOnlyArchive) {
  Sandbox box;
  write_library(box);
  // Eight bytes of signature are a valid archive without members, in contrast to a file of length
  // 0. The additions then come in operand order, two.o before one.o.
  box.write("lib.a", archive({}));
  Result added = box.ar({"-rv", "lib.a", "two.o", "one.o"});
  expect_success(box, added, "a - two.o\na - one.o\n");
  EXPECT_EQ(box.read("lib.a"), expected(box, {"+two.o", "+one.o"}));

  // Starts again from the bare signature, since the run above has added two members.
  box.write("lib.a", archive({}));
  Result positioned = box.ar({"-ra", "alpha", "lib.a", "one.o"});
  EXPECT_EQ(positioned.exit_code, 1);
  EXPECT_EQ(positioned.err, "ar: alpha: archive member not found\n");
  EXPECT_EQ(box.read("lib.a"), "!<arch>\n");
  // The first run in this sandbox did build an index, so the log must not carry over from one run
  // to the next.
  EXPECT_EQ(box.tool_log(), "");
}

TEST(ReplaceMove, ReplaceCreatesAMissingArchive) {
  // The option c changes nothing but the notice on standard error: members, output and index run
  // are the same.
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "with c" : "without c");
    Sandbox box;
    box.write("one.o", "one", 0644, kNewer);
    box.write("dir/two.o", "second", 0644, kNewer);
    Result r = box.ar({quiet ? "-rcv" : "-rv", "lib.a", "one.o", "dir/two.o"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, quiet ? "" : "ar: creating archive lib.a\n");
    EXPECT_EQ(r.out, "a - one.o\na - dir/two.o\n");
    // The file dir/two.o is shown with its path but stored under its last component.
    EXPECT_EQ(box.read("lib.a"), archive({fresh(box, "one.o"), fresh(box, "dir/two.o")}));
    EXPECT_EQ(box.tool_log(), index_run());
  }
}

// The missing archive is created before the position is looked up, so the failure leaves a file
// holding just the signature. The index is built for it, which does not happen when the same
// failure meets an archive that already existed.
TEST(ReplaceMove, ReplaceWithAPositionOnAMissingArchiveLeavesTheSignature) {
  Sandbox box;
  box.write("one.o", "one", 0644, kNewer);
  Result r = box.ar({"-rb", "dir/pos", "lib.a", "one.o"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "ar: creating archive lib.a\n"
            "ar: dir/pos: archive member not found\n");
  EXPECT_EQ(box.read("lib.a"), "!<arch>\n");
  EXPECT_EQ(box.tool_log(), index_run());  // it was created
}

TEST(ReplaceMove, MoveEveryMemberKeepsTheOldOrder) {
  Sandbox box;
  write_library(box);
  // The operands are in reverse order, but members move in archive order, so all four end up where
  // they began and the bytes are the same.
  Result r = box.ar({"-mv", "lib.a", "delta", "gamma", "beta", "alpha"});
  expect_success(box, r, "m - alpha\nm - beta\nm - gamma\nm - delta\n");
  EXPECT_EQ(box.read("lib.a"), kOriginal);
}

TEST(ReplaceMove, MoveReportsUnmatchedOperandsAfterMoving) {
  Sandbox box;
  write_library(box);
  // The operands without a match do not keep alpha from being moved. They are reported in operand
  // order and as typed, and the run fails although the archive was changed and indexed.
  Result r = box.ar({"-m", "lib.a", "zzz", "alpha", "dir/yyy"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ar: zzz: not found in archive\nar: dir/yyy: not found in archive\n");
  EXPECT_EQ(box.read("lib.a"), expected(box, {"beta", "gamma", "delta", "alpha"}));
  EXPECT_EQ(box.tool_log(), index_run());
}

// The position is resolved before anything is moved. Once that fails the run ends, and zzz, which
// has no member either, is not mentioned.
TEST(ReplaceMove, MoveWithAMissingPositionReportsOnlyThePosition) {
  Sandbox box;
  write_library(box);
  Result r = box.ar({"-ma", "nosuch", "lib.a", "alpha", "zzz"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ar: nosuch: archive member not found\n");
  EXPECT_EQ(box.read("lib.a"), kOriginal);
  EXPECT_EQ(box.tool_log(), "");
}

TEST(ReplaceMove, ForeignMembersAreKeptByteForByte) {
  // Values unlike those of the files in the sandbox, so a header that was built anew instead of
  // copied would differ.
  const MemberOptions foreign = {.date = 7, .uid = 501, .gid = 20, .mode = 0100444};
  // The areas of 17, 13 and 11 bytes are not multiples of 4, as ar itself would write them.
  // Rounding one up, say 13 to 16, would change the header as well as the size of the member.
  const std::map<std::string, std::string> members = {
      {"alpha", short_member("alpha", old_data("alpha"))},
      {"beta", short_member("beta", old_data("beta"))},
      {"F17", long_member("foreign_17_chars", "data!", 17, foreign)},  // 22, no pad
      {"F13", long_member("odd_area", "abcd", 13, foreign)},           // 17, pad
      {"F11", long_member("empty_area", "", 11, foreign)},             // 11, pad, no data
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> result;  // "+name" is built from the file
  };
  // The position and the operands use the names without their NUL fill: empty_area has 10
  // characters in an area of 11. In the last case F11 and beta move in front of F13 and keep their
  // order.
  const Case cases[] = {
      {.args = {"-r", "lib.a", "alpha", "beta"},
       .result = {"+alpha", "F17", "F13", "F11", "+beta"}},
      {.args = {"-ra", "empty_area", "lib.a", "new.o"},
       .result = {"alpha", "F17", "F13", "F11", "+new.o", "beta"}},
      {.args = {"-m", "lib.a", "alpha"},
       .result = {"F17", "F13", "F11", "beta", "alpha"}},
      {.args = {"-mb", "odd_area", "lib.a", "beta", "empty_area"},
       .result = {"alpha", "F17", "F11", "beta", "F13"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Sandbox box;
    write_library(box);
    box.write("lib.a", archive({members.at("alpha"), members.at("F17"), members.at("F13"),
                                members.at("F11"), members.at("beta")}));
    Result r = box.ar(c.args);
    expect_success(box, r, "");
    EXPECT_EQ(box.read("lib.a"), expected(box, c.result, members));
  }
}

TEST(ReplaceMove, RewritesInPlaceThatShrinkGrowOrKeepTheSize) {
  struct File {
    std::string name;
    std::string data;
    int64_t mtime;
  };
  struct Case {
    const char* label;
    std::vector<File> files;
    std::vector<std::string> args;
    std::vector<std::string> result;
  };
  const std::string big(10000, 'B');  // more than one copy buffer
  // The archive is compared as a whole, so data left behind a shorter result is noticed. When
  // delta shrinks from 10 bytes to 1 plus a pad byte, the file must become 8 bytes shorter. The
  // new beta has 9 bytes like the old one, so the members behind it keep their offsets. In the
  // last case alpha is 5 seconds older than its member, and u leaves it alone.
  const Case cases[] = {
      {.label = "first member grows",
       .files = {{"alpha", big, kNewer}},
       .args = {"-r", "lib.a", "alpha"},
       .result = {"+alpha", "beta", "gamma", "delta"}},
      {.label = "last member shrinks",
       .files = {{"delta", "d", kNewer}},
       .args = {"-r", "lib.a", "delta"},
       .result = {"alpha", "beta", "gamma", "+delta"}},
      {.label = "first member shrinks",
       .files = {{"alpha", "", kNewer}},
       .args = {"-r", "lib.a", "alpha"},
       .result = {"+alpha", "beta", "gamma", "delta"}},
      {.label = "middle member, same stored size",
       .files = {{"beta", "BETA new\n", kNewer}},
       .args = {"-r", "lib.a", "beta"},
       .result = {"alpha", "+beta", "gamma", "delta"}},
      {.label = "only additions",
       .files = {{"new.o", big, kNewer}},
       .args = {"-r", "lib.a", "new.o"},
       .result = {"alpha", "beta", "gamma", "delta", "+new.o"}},
      {.label = "older file kept, new one added",
       .files = {{"alpha", "x", kFixedDate - 5}, {"new.o", "n", kNewer}},
       .args = {"-ru", "lib.a", "alpha", "new.o"},
       .result = {"alpha", "beta", "gamma", "delta", "+new.o"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    write_library(box);
    // Overwrites or adds files after write_library, so the data and dates of the case are the ones
    // that ar sees.
    for (const File& file : c.files) box.write(file.name, file.data, 0644, file.mtime);
    Result r = box.ar(c.args);
    expect_success(box, r, "");
    EXPECT_EQ(box.read("lib.a"), expected(box, c.result));
  }
}

TEST(ReplaceMove, NewerOnlyWithOlderFilesLeavesTheArchiveIdentical) {
  Sandbox box;
  write_library(box);
  // The files are a minute older than the members and differ in data, so a single wrong
  // replacement would change the archive.
  for (const std::string& name : kNames)
    box.write(name, "stale " + name, 0644, kFixedDate - 60);
  Result r = box.ar({"-ruv", "lib.a", "alpha", "beta", "gamma", "delta"});
  // Replacing nothing is a success: no output, status 0, and the index is still built.
  expect_success(box, r, "");
  EXPECT_EQ(box.read("lib.a"), kOriginal);
}

}  // namespace
}  // namespace e2e
