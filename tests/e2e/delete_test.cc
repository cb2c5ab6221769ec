// End-to-end tests of d: which members go, which stay byte for byte, and
// how unmatched names are reported.
#include <map>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Members with odd and even sizes, so every copy has to handle pad bytes.
const std::map<std::string, std::string> kMembers = {
    {"a.o", short_member("a.o", "first")},    {"b.o", short_member("b.o", "second")},
    {"c.o", short_member("c.o", "third")},    {"d.o", short_member("d.o", "")},
    {"dup1", short_member("dup.o", "one")},   {"dup2", short_member("dup.o", "two!")},
    {"dup3", short_member("dup.o", "three")},
};

// Takes keys of kMembers, not member names: dup1, dup2 and dup3 are all stored as dup.o, and only
// the key tells which of them is meant. A key that is not in the map makes at() throw. Input and
// expected archives both come from here, so comparing them checks headers, data, padding and order
// at once.
std::string archive_of(const std::vector<std::string>& keys) {
  std::vector<std::string> members;
  for (const std::string& key : keys) members.push_back(kMembers.at(key));
  return archive(members);
}

struct DeleteCase {
  const char* label;
  std::vector<std::string> before;
  // Operands as typed, so they hold member names such as dup.o or dir/b.o, while before and after
  // hold keys of kMembers.
  std::vector<std::string> args;  // behind "lib.a"
  std::vector<std::string> after;
  // Expected standard output; it also picks the flags, since an empty string runs -d and anything
  // else -dv.
  std::string out;
};

// One operand removes one member: with dup1, a.o, dup2, dup3 stored, giving dup.o twice takes dup1
// and dup2 and leaves dup3. A directory part is ignored for matching but kept in the v line.
TEST(Delete, RemovesTheNamedMembersAndKeepsTheRestInOrder) {
  const std::vector<std::string> abcd = {"a.o", "b.o", "c.o", "d.o"};
  const DeleteCase cases[] = {
      {.label = "first",
       .before = abcd,
       .args = {"a.o"},
       .after = {"b.o", "c.o", "d.o"},
       .out = ""},
      {.label = "middle",
       .before = abcd,
       .args = {"b.o"},
       .after = {"a.o", "c.o", "d.o"},
       .out = ""},
      {.label = "last",
       .before = abcd,
       .args = {"d.o"},
       .after = {"a.o", "b.o", "c.o"},
       .out = ""},
      {.label = "every member",
       .before = abcd,
       .args = {"c.o", "a.o", "d.o", "b.o"},
       .after = {},
       .out = ""},
      {.label = "operand twice",
       .before = {"dup1", "a.o", "dup2", "dup3"},
       .args = {"dup.o", "dup.o"},
       .after = {"a.o", "dup3"},
       .out = ""},
      {.label = "verbose, directory part",
       .before = abcd,
       .args = {"dir/b.o", "c.o"},
       .after = {"a.o", "d.o"},
       .out = "d - dir/b.o\nd - c.o\n"},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new sandbox for each case, so that the tool log checked below holds this case's run alone.
    Sandbox box;
    box.write("lib.a", archive_of(c.before));
    std::vector<std::string> argv = {c.out.empty() ? "-d" : "-dv", "lib.a"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = box.ar(argv);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    // With every member deleted the file must still exist, holding just the archive signature.
    EXPECT_EQ(box.read("lib.a"), archive_of(c.after));
    EXPECT_EQ(box.tool_log(), index_run());
  }
}

// x.o stands before b.o, so a name that is not found must not stop the later operands from being
// handled.
TEST(Delete, MissingNameIsReportedAfterTheOtherDeletions) {
  Sandbox box;
  box.write("lib.a", archive_of({"a.o", "b.o", "c.o"}));
  Result r = box.ar({"-dv", "lib.a", "x.o", "b.o", "dir/y.o"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "d - b.o\n");
  // Reports follow operand order and repeat the operand as typed, directory part included.
  EXPECT_EQ(r.err, "ar: x.o: not found in archive\nar: dir/y.o: not found in archive\n");
  EXPECT_EQ(box.read("lib.a"), archive_of({"a.o", "c.o"}));
  // The archive changed: its index is rebuilt all the same.
  EXPECT_EQ(box.tool_log(), index_run());
}

TEST(Delete, SignatureOnlyArchiveReportsEveryOperand) {
  Sandbox box;
  box.write("lib.a", archive({}));
  Result r = box.ar({"-d", "lib.a", "a.o", "b.o"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ar: a.o: not found in archive\nar: b.o: not found in archive\n");
  EXPECT_EQ(box.read("lib.a"), "!<arch>\n");
}

// Both names begin with the fifteen characters fifteen_chars_x and differ from the sixteenth on, _
// against y, so they match only under T.
TEST(Delete, TruncatedNamesCompareFifteenCharacters) {
  const std::string stored = long_member("fifteen_chars_x_long.o", "long");
  const std::string other = short_member("o.o", "o");
  for (bool truncate : {true, false}) {
    SCOPED_TRACE(truncate ? "with T" : "without T");
    Sandbox box;
    box.write("lib.a", archive({stored, other}));
    Result r = box.ar({truncate ? "-dT" : "-d", "lib.a", "fifteen_chars_xyz"});
    if (truncate) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(box.read("lib.a"), archive({other}));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "ar: fifteen_chars_xyz: not found in archive\n");
      // A run that matches nothing must leave the archive's bytes as they were.
      EXPECT_EQ(box.read("lib.a"), archive({stored, other}));
    }
  }
}

TEST(Delete, ForeignMembersSurviveByteForByte) {
  const MemberOptions foreign = {.date = 1, .uid = 501, .gid = 20, .mode = 0100600};
  // Unaligned name areas: 17 + 4 is odd (pad), 17 + 0 is odd with no data.
  const std::string unaligned = long_member("seventeen_chars.x", "odd!", 17, foreign);
  const std::string empty_odd_area = long_member("short.x", "", 17, foreign);
  // The counterpart without padding: 9 + 3 is even, so the next header follows the data directly.
  const std::string even_unaligned = long_member("nine_char", "abc", 9, foreign);
  Sandbox box;
  // Deleted members stand between the foreign ones, so each survivor has to move to a new offset.
  box.write("lib.a", archive({kMembers.at("a.o"), unaligned, kMembers.at("b.o"),
                              empty_odd_area, even_unaligned, kMembers.at("c.o")}));
  Result r = box.ar({"-d", "lib.a", "a.o", "b.o", "c.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.read("lib.a"), archive({unaligned, empty_odd_area, even_unaligned}));
}

// The pad byte is written anew, not taken from the source: 3 data bytes and 13 + 2 bytes are both
// odd, so both members carry a space going in and a newline coming out.
TEST(Delete, CopiedMemberGetsANewlinePad) {
  const MemberOptions space_pad = {.pad = ' '};
  Sandbox box;
  box.write("lib.a", archive({kMembers.at("a.o"), short_member("odd.o", "abc", space_pad),
                              long_member("long_odd_area", "xy", 13, space_pad)}));
  Result r = box.ar({"-d", "lib.a", "a.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.read("lib.a"), archive({short_member("odd.o", "abc"),
                                        long_member("long_odd_area", "xy", 13)}));
}

}  // namespace
}  // namespace e2e
