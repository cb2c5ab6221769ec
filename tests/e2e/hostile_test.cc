// Hostile archives end to end: every command on truncated, malformed and
// deceptive archives must end with status 0, or 1 and a message, never by a
// signal or a hang, and must leave nothing behind outside its working
// directory and no temporary file.
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Feeds the program under test damaged archives built in memory. Most tests collect labelled byte
// strings and pass them to expect_all_survive, which hands them one at a time to expect_survives.
// That runs every entry of kCommands on the bytes, each in a new sandbox, and checks the exit, the
// files left behind and, for the rewriting commands, the archive itself. Two tests also run -t
// directly to pin down the message. The archives come from the harness builders, or from
// member_with where a header field has to be wrong.
struct HostileCase {
  std::string label;
  std::string bytes;
};

struct CommandRun {
  const char* label;
  std::vector<std::string> args;  // before the archive operand
  std::vector<std::string> operands;
  // True for the commands that rewrite lib.a; it turns on the check in expect_survives that a
  // refused archive keeps its bytes.
  bool updates;
};

// d, m and r name a member of the intact archive so that they rewrite it.
const std::vector<CommandRun> kCommands = {
    {.label = "t", .args = {"-t"}, .operands = {}, .updates = false},
    {.label = "tv", .args = {"-tv"}, .operands = {}, .updates = false},
    {.label = "p", .args = {"-p"}, .operands = {}, .updates = false},
    {.label = "x", .args = {"-x"}, .operands = {}, .updates = false},
    {.label = "d", .args = {"-d"}, .operands = {"a.o"}, .updates = true},
    {.label = "m", .args = {"-m"}, .operands = {"a.o"}, .updates = true},
    {.label = "r", .args = {"-r"}, .operands = {"new.o"}, .updates = true},
};

// Members with an odd size need this byte so that the next header starts at an even offset;
// member_with does not add it.
const std::string kPad = std::string(1, '\n');

// The intact archive the truncation cases cut: a short member with an odd
// size and a long-form member with a 20-byte name area.
std::string intact_archive() {
  return archive({short_member("a.o", "hello"), long_member("a_seventeen_chars", "xyz")});
}
// The 8 bytes of the "!<arch>\n" signature come first.
constexpr size_t kFirstHeader = 8;
// A 60-byte header, then the 5 bytes of "hello" and one pad byte, so the second header starts at 8
// + 60 + 6 = 74.
constexpr size_t kSecondHeader = kFirstHeader + 60 + 6;
constexpr size_t kNameArea = kSecondHeader + 60;
// The 17 characters of the name rounded up to a multiple of 4. The area runs from offset 134 to
// 154, where the member's data begins.
constexpr size_t kNameAreaLength = 20;

const std::string kDate = std::to_string(kFixedDate);

// Takes the fields as text, so they can hold what short_member's typed options cannot, such as
// "abc". The size is not compared with body and no pad byte is added: the caller supplies both.
std::string member_with(const std::string& name_field, const std::string& date,
                        const std::string& uid, const std::string& gid,
                        const std::string& mode, const std::string& size,
                        const std::string& body) {
  return header({.name = name_field,
                 .date = date,
                 .uid = uid,
                 .gid = gid,
                 .mode = mode,
                 .size = size}) +
         body;
}

// Runs the command with the sandbox as its working directory; x runs in
// sub/, one level down, so that a name that climbs out shows in the sandbox.
Result run_command(const Sandbox& box, const CommandRun& command, const Env& env) {
  std::vector<std::string> args = command.args;
  if (std::string(command.label) != "x") {
    args.push_back("lib.a");
    args.insert(args.end(), command.operands.begin(), command.operands.end());
    return box.ar(args, env);
  }
  // Only the label of the x entry is used here. Its args and operands are not read, so a change to
  // them in kCommands must be repeated in this call.
  return ar_from_shell(box, "cd sub && ", {"-x", "../lib.a"}, env);
}

void expect_survives(const HostileCase& hostile) {
  for (const CommandRun& command : kCommands) {
    SCOPED_TRACE(hostile.label + ", ar " + command.label);
    // A new sandbox for each command, since d, m and r may rewrite lib.a and x may create files.
    Sandbox box;
    box.write("lib.a", hostile.bytes);
    // Only r reads new.o, but writing it for every command lets one expected listing serve them
    // all.
    box.write("new.o", "new member\n");
    box.mkdir("tmp");
    box.mkdir("sub");
    Result result = run_command(box, command, {{"TMPDIR", box.path("tmp")}});

    // The harness ends an overlong run with SIGKILL, so a hang fails here as well as a crash.
    EXPECT_EQ(result.term_signal, 0);
    // x is started through bash, which can report a death by signal as 128 plus its number, such
    // as 139 for a segmentation fault; the range check catches that form.
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.exit_code;
    if (result.exit_code == 1) {
      EXPECT_NE(result.err, "");
    }
    // The exact listing shows both a temporary file left beside the archive and a member that x
    // wrote above sub/.
    EXPECT_EQ(box.list(), (std::vector<std::string>{"lib.a", "new.o", "sub", "tmp"}));
    EXPECT_EQ(box.list("tmp"), std::vector<std::string>{});
    // x is left out because extracted members belong in sub/.
    if (std::string(command.label) != "x") {
      EXPECT_EQ(box.list("sub"), std::vector<std::string>{});
    }
    // A run that rejected the archive's format never touched it.
    if (command.updates && result.err.find("Invalid argument") != std::string::npos) {
      EXPECT_EQ(box.read("lib.a"), hostile.bytes);
    }
  }
}

void expect_all_survive(const std::vector<HostileCase>& cases) {
  for (const HostileCase& hostile : cases) expect_survives(hostile);
}

TEST(Hostile, TruncatedAtEveryOffsetOfAHeaderAndANameArea) {
  const std::string intact = intact_archive();
  // Ties the offsets to the bytes really built: 134 + 20 + 3 + 1 = 158. If they drifted apart, the
  // cuts would land in other places than their labels say.
  ASSERT_EQ(intact.size(), kNameArea + kNameAreaLength + 3 + 1);
  std::vector<HostileCase> cases;
  auto cut_within = [&](const char* what, size_t start, size_t length) {
    // Starts at 1 and stops short of length, so every cut falls strictly inside the part: 59 for
    // each header and 19 for the name area.
    for (size_t kept = 1; kept < length; kept++)
      cases.push_back(
          {std::string(what) + " cut after " + std::to_string(kept) + " bytes",
           intact.substr(0, start + kept)});
  };
  cut_within("first header", kFirstHeader, 60);
  cut_within("long-name header", kSecondHeader, 60);
  cut_within("name area", kNameArea, kNameAreaLength);
  // Dropping 3 of 158 bytes removes the pad and "yz", leaving one byte of the data.
  cases.push_back(
      {"cut inside the last member's data", intact.substr(0, intact.size() - 3)});
  expect_all_survive(cases);
}

TEST(Hostile, NumericFieldsThatAreNotNumbersHugeOrNegative) {
  struct Field {
    const char* name;
    std::vector<std::string> values;
  };
  // The longest values fill their fields, such as 12 characters for date and 6 for uid. The mode
  // is octal, so "9" is no digit there.
  const std::vector<Field> fields = {
      {.name = "date", .values = {"abc", "999999999999", "-99999999999", "-1"}},
      {.name = "uid", .values = {"abc", "999999", "-99999", "-1"}},
      {.name = "gid", .values = {"abc", "999999", "-99999", "-1"}},
      {.name = "mode", .values = {"abc", "77777777", "-7777777", "9"}},
      {.name = "size", .values = {"abc", "9999999999", "-999999999", "-1", "-6"}},
  };
  std::vector<HostileCase> cases;
  for (const Field& field : fields) {
    for (const std::string& value : field.values) {
      // Starts from valid values in the order of names; just the field under test is replaced, so
      // a failure points to that field.
      std::string f[5] = {kDate, "0", "0", "100644", "5"};
      const char* names[5] = {"date", "uid", "gid", "mode", "size"};
      for (int i = 0; i < 5; i++)
        if (field.name == std::string(names[i])) f[i] = value;
      std::string hostile =
          member_with("a.o", f[0], f[1], f[2], f[3], f[4], "hello" + kPad);
      cases.push_back({std::string(field.name) + " " + value,
                       archive({hostile, short_member("b.o", "bb")})});
    }
  }
  expect_all_survive(cases);
}

TEST(Hostile, LongNameLengthsAtAndPastTheLimitsAndTheEndOfFile) {
  // The size field counts the name area as well as the 4 bytes of "data", so a length of 1024 goes
  // with size 1028.
  auto long_form = [](const std::string& length_text, const std::string& area,
                      const std::string& size) {
    return archive(
        {member_with("#1/" + length_text, kDate, "0", "0", "100644", size, area + "data"),
         short_member("b.o", "bb")});
  };
  const std::vector<HostileCase> cases = {
      {.label = "L 0", .bytes = long_form("0", "", "4")},
      {.label = "L 1", .bytes = long_form("1", "n", "5")},
      {.label = "L 1024", .bytes = long_form("1024", std::string(1024, 'n'), "1028")},
      {.label = "L 1025", .bytes = long_form("1025", std::string(1025, 'n'), "1029")},
      {.label = "L -1", .bytes = long_form("-1", "", "4")},
      {.label = "L not a number", .bytes = long_form("x", "", "4")},
      {.label = "L larger than the size field",
       .bytes = long_form("8", std::string("name.o\0\0", 8), "6")},
      {.label = "L that wraps to 1 in 32 bits",
       .bytes = long_form("4294967297", "n", "5")},
      {.label = "L past the end of the file",
       .bytes =
           archive({member_with("#1/200", kDate, "0", "0", "100644", "204", "short")})},
  };
  expect_all_survive(cases);
}

// A length whose digits overflow an int must not be read modulo 2^32: the
// text names a length far above the limit.
TEST(Hostile, LongNameLengthBeyondIntRangeIsAFormatFault) {
  for (const char* length : {"4294967297", "4294967296", "99999999999999"}) {
    SCOPED_TRACE(std::string("L ") + length);
    Sandbox box;
    box.write("lib.a", archive({member_with(std::string("#1/") + length, kDate, "0", "0",
                                            "100644", "5", "Xdata" + kPad)}));
    Result result = box.ar({"-t", "lib.a"});
    EXPECT_EQ(result.exit_code, 1);
    // Were 4294967297 reduced to 1, "X" would be taken as the name and -t would print it.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "ar: lib.a: Invalid argument\n");
  }
}

TEST(Hostile, MemberNamesThatClimbOutOfTheWorkingDirectory) {
  const std::vector<std::string> names = {
      "../evil.o",  "dir/evil.o",   "..", ".", "../", "../evil_long_name_x.o",
      "../ev il.o", "sub/../../e.o"};
  std::vector<HostileCase> cases;
  for (const std::string& name : names) {
    // The short name field holds 16 characters and is padded with spaces, so a longer name or one
    // with a space takes the long form. "../evil_long_name_x.o" has 21 characters.
    std::string member = name.size() > 16 || name.find(' ') != std::string::npos
                             ? long_member(name, "payload")
                             : short_member(name, "payload");
    cases.push_back({"name " + name, archive({short_member("a.o", "A"), member})});
  }
  // A long name area that hides a slash behind a NUL reads as the part before it.
  cases.push_back({"name area with a hidden path",
                   archive({long_member(std::string("ok\0/../../x", 11), "p", 12)})});
  expect_all_survive(cases);
}

TEST(Hostile, FatFileMagicAndBrokenSignatures) {
  // The first entry must stay the fat file, because the check at the end of the test uses
  // cases[0].
  const std::vector<HostileCase> cases = {
      {.label = "fat magic",
       .bytes = std::string("\xca\xfe\xba\xbe\0\0\0\2", 8) + std::string(40, '\0')},
      {.label = "fat magic alone", .bytes = "\xca\xfe\xba\xbe"},
      {.label = "empty file", .bytes = ""},
      {.label = "signature cut short", .bytes = "!<arch>"},
      {.label = "wrong signature", .bytes = "!<arch>X" + short_member("a.o", "A")},
  };
  expect_all_survive(cases);

  // Surviving allows either status, so this run also requires that a fat file is refused and named
  // as such.
  Sandbox box;
  box.write("lib.a", cases[0].bytes);
  Result result = box.ar({"-t", "lib.a"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("ar: lib.a is a fat file"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace e2e
