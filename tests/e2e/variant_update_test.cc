// d, m, q and r on archives of the System V variant: the archive keeps its
// form ("name/" in the header, longer names in a "//" table written anew
// and referred to as "/N"), a changing update leaves the symbol table out,
// and the members' bytes stay as they were.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/sanitizer_build.h"

namespace e2e {
namespace {

const std::string kSymbols =
    short_member("/", std::string("\0\0\0\1\0\0\0\x50sym\0", 12));
const std::string kSymbols64 = short_member("/SYM64/", std::string(16, '\0'));

// The members of the fixtures, by name, with their data; every one is dated
// kFixedDate.
const std::map<std::string, std::string> kOld = {
    {"add.o", "ADD"},
    {"a_rather_long_name.o", "LONG"},
    {"with space.o", "SP"},
    {"fifteen_chars.o", "F15"},
    {"sixteen_chars_.o", "S16"},
    {"another long one.o", "OTHER"},
};

bool goes_into_table(const std::string& name, bool truncate = false) {
  return name[0] == ' ' || (!truncate && name.size() > 15);
}

// One member of an expected archive: its stored name, and either an old
// member's bytes or a file of the sandbox.
struct Entry {
  std::string name;
  std::string file;  // empty for an old member of that name
};

// The variant archive that an update must write for these members in this
// order: a fresh name table in member order, no symbol table.
std::string expected_archive(const Sandbox& box, const std::vector<Entry>& entries,
                             bool truncate = false) {
  std::string names, members;
  for (const Entry& entry : entries) {
    std::string field = entry.name + "/";
    if (goes_into_table(entry.name, truncate)) {
      field = "/" + std::to_string(names.size());
      names += entry.name + "/\n";
    }
    if (entry.file.empty())
      members += short_member(field, kOld.at(entry.name));
    else
      members += short_member(field, box.read(entry.file), file_options(box, entry.file));
  }
  return "!<arch>\n" + (names.empty() ? "" : name_table_member(names)) + members;
}

// An archive as another tool writes it: the given front (a symbol table or
// nothing), a name table in its own order with dated header fields, then
// the members.
std::string fixture(const std::string& front, const std::vector<std::string>& order) {
  std::string names;
  std::map<std::string, size_t> offsets;
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (goes_into_table(*it)) {
      offsets[*it] = names.size();
      names += *it + "/\n";
    }
  std::string bytes = "!<arch>\n" + front;
  if (!names.empty()) bytes += short_member("//", names);
  for (const std::string& name : order) {
    std::string field =
        goes_into_table(name) ? "/" + std::to_string(offsets[name]) : name + "/";
    bytes += short_member(field, kOld.at(name));
  }
  return bytes;
}

const std::vector<std::string> kAll = {
    "add.o",           "a_rather_long_name.o", "with space.o",
    "fifteen_chars.o", "sixteen_chars_.o",     "another long one.o"};
const std::vector<std::string> kShortOnly = {"add.o", "with space.o", "fifteen_chars.o"};

std::vector<Entry> old_entries(const std::vector<std::string>& names) {
  std::vector<Entry> entries;
  for (const std::string& name : names) entries.push_back({name, ""});
  return entries;
}

enum class Outcome {
  kUnchanged,  // the archive stays byte for byte
  kRewritten,  // the archive of the entries in "after"
  kAppended,   // the old archive, the entries of "after" behind it
};

struct Case {
  const char* what;
  std::string before;
  std::vector<std::string> args;
  Outcome outcome;
  std::vector<Entry> after;
  int exit_code = 0;
  std::string out = "";
  std::string err = "";
  bool truncate = false;
};

const std::string kName200 = std::string(198, 'n') + ".o";

// New files: names of one and of 200 bytes, a short name, a long one, one
// with a space in it, one that begins with a space, and a replacement for a
// long-named member.
void write_files(const Sandbox& box) {
  box.write("x", "1");
  box.write(kName200, "two hundred");
  box.write("new.o", "new\n");
  box.write("dir/brand_new_long_name.o", "BRAND");
  box.write("sp ace.o", "s");
  box.write(" lead.o", "lead");
  box.write("a_rather_long_name.o", "newer long", 0644, kFixedDate + 60);
  box.write("add.o", "not newer");
  box.write("new\nline_long_name.o", "nl");
}

TEST(VariantUpdate, EveryUpdateKeepsTheVariantForm) {
  const std::string with_symbols = fixture(kSymbols, kAll);
  std::vector<Entry> all = old_entries(kAll);
  auto without = [&](std::vector<std::string> gone) {
    std::vector<Entry> kept;
    for (const Entry& entry : all)
      if (std::find(gone.begin(), gone.end(), entry.name) == gone.end())
        kept.push_back(entry);
    return kept;
  };
  auto plus = [](std::vector<Entry> entries, const std::vector<Entry>& more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  };
  const Entry kNew{"new.o", "new.o"};
  const Entry kBrand{"brand_new_long_name.o", "dir/brand_new_long_name.o"};
  const Entry kSpace{"sp ace.o", "sp ace.o"};
  const Entry kLead{" lead.o", " lead.o"};
  const Entry kReplaced{"a_rather_long_name.o", "a_rather_long_name.o"};

  const Outcome kSame = Outcome::kUnchanged, kNewArchive = Outcome::kRewritten;
  const std::vector<Case> cases = {
      {"d of a short and a long name",
       with_symbols,
       {"-dv", "lib.a", "add.o", "a_rather_long_name.o"},
       kNewArchive,
       without({"add.o", "a_rather_long_name.o"}),
       0,
       "d - add.o\nd - a_rather_long_name.o\n"},
      {"d of every member",
       with_symbols,
       {"-d", "lib.a", "add.o", "a_rather_long_name.o", "with space.o", "fifteen_chars.o",
        "sixteen_chars_.o", "another long one.o"},
       kNewArchive,
       {}},
      {"d of a missing name changes nothing",
       with_symbols,
       {"-d", "lib.a", "none.o"},
       kSame,
       {},
       1,
       "",
       "ar: none.o: not found in archive\n"},
      {"m to the end",
       fixture(kSymbols64, kAll),
       {"-mv", "lib.a", "dir/add.o", "another long one.o"},
       kNewArchive,
       plus(without({"add.o", "another long one.o"}),
            {{"add.o", ""}, {"another long one.o", ""}}),
       0,
       "m - dir/add.o\nm - another long one.o\n"},
      {"m before a long name",
       fixture("", kAll),
       {"-mb", "a_rather_long_name.o", "lib.a", "another long one.o"},
       kNewArchive,
       old_entries({"add.o", "another long one.o", "a_rather_long_name.o", "with space.o",
                    "fifteen_chars.o", "sixteen_chars_.o"})},
      {"m with a missing position member",
       with_symbols,
       {"-ma", "nope.o", "lib.a", "add.o"},
       kSame,
       {},
       1,
       "",
       "ar: nope.o: archive member not found\n"},
      {"r replaces a long name, adds long, short and spaced names",
       with_symbols,
       {"-rv", "lib.a", "a_rather_long_name.o", "dir/brand_new_long_name.o", "new.o",
        "sp ace.o", " lead.o"},
       kNewArchive,
       {{"add.o", ""},
        kReplaced,
        {"with space.o", ""},
        {"fifteen_chars.o", ""},
        {"sixteen_chars_.o", ""},
        {"another long one.o", ""},
        kBrand,
        kNew,
        kSpace,
        kLead},
       0,
       "r - a_rather_long_name.o\na - dir/brand_new_long_name.o\na - new.o\n"
       "a - sp ace.o\na -  lead.o\n"},
      {"r adds names of one byte and of 200 bytes",
       fixture("", kShortOnly),
       {"-r", "lib.a", "x", kName200},
       kNewArchive,
       plus(old_entries(kShortOnly), {{"x", "x"}, {kName200, kName200}})},
      {"r after a position, with a file that is missing",
       fixture("", kShortOnly),
       {"-ra", "add.o", "lib.a", "dir/brand_new_long_name.o", "missing.o"},
       kNewArchive,
       {{"add.o", ""}, kBrand, {"with space.o", ""}, {"fifteen_chars.o", ""}},
       1,
       "",
       "ar: missing.o: No such file or directory\n"},
      {"r -u replaces only the newer file",
       with_symbols,
       {"-ruv", "lib.a", "add.o", "a_rather_long_name.o"},
       kNewArchive,
       {{"add.o", ""},
        kReplaced,
        {"with space.o", ""},
        {"fifteen_chars.o", ""},
        {"sixteen_chars_.o", ""},
        {"another long one.o", ""}},
       0,
       "r - a_rather_long_name.o\n"},
      {"r -u with nothing newer keeps the symbol table",
       with_symbols,
       {"-ru", "lib.a", "add.o"},
       kSame,
       {}},
      {"r -T cuts a new name to 15 bytes and matches by them",
       fixture("", kShortOnly),
       {"-rTv", "lib.a", "dir/brand_new_long_name.o", "fifteen_chars.o_and_more"},
       kNewArchive,
       {{"add.o", ""},
        {"with space.o", ""},
        {"fifteen_chars.o", ""},
        {"brand_new_long_", "dir/brand_new_long_name.o"}},
       1,
       "a - dir/brand_new_long_name.o\n",
       "ar: fifteen_chars.o_and_more: No such file or directory\n"
       "ar: warning: brand_new_long_name.o truncated to brand_new_long_\n",
       true},
      {"r refuses a long name that the table cannot hold",
       with_symbols,
       {"-r", "lib.a", "new.o", "new\nline_long_name.o"},
       kSame,
       {},
       1,
       "",
       "ar: new\nline_long_name.o: a name with a newline cannot go into the archive's "
       "name table\n"},
      {"q of short names behind a name table appends",
       fixture("", kAll),
       {"-qv", "lib.a", "new.o", "sp ace.o"},
       Outcome::kAppended,
       {kNew, kSpace},
       0,
       "q - new.o\nq - sp ace.o\n"},
      {"q leaves the symbol table out",
       with_symbols,
       {"-q", "lib.a", "new.o", "new.o"},
       kNewArchive,
       plus(all, {kNew, kNew})},
      {"q of a long name writes the table anew",
       fixture("", kShortOnly),
       {"-qv", "lib.a", "missing.o", "dir/brand_new_long_name.o", " lead.o"},
       kNewArchive,
       plus(old_entries(kShortOnly), {kBrand, kLead}),
       1,
       "q - dir/brand_new_long_name.o\nq -  lead.o\n",
       "ar: missing.o: No such file or directory\n"},
      {"q on short names with a symbol table",
       fixture(kSymbols, kShortOnly),
       {"-q", "lib.a", "new.o"},
       kNewArchive,
       plus(old_entries(kShortOnly), {kNew})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    write_files(box);
    box.write("lib.a", c.before);
    Result r = box.ar(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::string expected = c.before;
    if (c.outcome == Outcome::kRewritten)
      expected = expected_archive(box, c.after, c.truncate);
    for (const Entry& entry : c.after)
      if (c.outcome == Outcome::kAppended)
        expected += short_member(entry.name + "/", box.read(entry.file),
                                 file_options(box, entry.file));
    EXPECT_EQ(box.read("lib.a"), expected);
    // The index step runs after every update that ends well, and after one
    // that changed the archive.
    bool changed = c.outcome != Outcome::kUnchanged;
    EXPECT_EQ(box.tool_log(), c.exit_code == 0 || changed ? index_run() : "");

    // The reader reads a rewritten archive back under the real names.
    if (c.outcome != Outcome::kRewritten) continue;
    std::string names, data;
    for (const Entry& entry : c.after) {
      names += entry.name + "\n";
      data += entry.file.empty() ? kOld.at(entry.name) : box.read(entry.file);
    }
    Result listing = box.ar({"-t", "lib.a"});
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_EQ(listing.out, names);
    EXPECT_EQ(box.ar({"-p", "lib.a"}).out, data);
  }
}

// A name in the table that another tool wrote with a NUL in it reads as its
// part before the NUL, and a rewrite takes it over as it stood, so that the
// result reads back the same.
TEST(VariantUpdate, OldTableNamesGoOverAsTheyStood) {
  Sandbox box;
  const std::string odd_name("odd\0name_of_a_member.o", 23);
  box.write("lib.a", archive({short_member("//", odd_name + "/\n"),
                              short_member("b.o/", "B"), short_member("/0", "ODD")}));
  Result r = box.ar({"-d", "lib.a", "b.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.read("lib.a"), "!<arch>\n" + name_table_member(odd_name + "/\n") +
                                   short_member("/0", "ODD"));
  EXPECT_EQ(box.ar({"-t", "lib.a"}).out, "odd\n");
}

// An update that changes no member writes nothing, whatever the archive's
// form: pad bytes that a copy would make newlines, the symbol table and the
// name table all stay.
TEST(VariantUpdate, AnUpdateThatChangesNoMemberLeavesEveryByte) {
  // An odd-sized member whose pad byte is a NUL, as some writers leave it.
  auto nul_padded = [](const std::string& name) {
    std::string bytes = short_member(name, "ODD");
    bytes.back() = '\0';
    return bytes;
  };
  const std::string variant = "!<arch>\n" + kSymbols +
                              short_member("//", "a_rather_long_name.o/\n") +
                              nul_padded("odd.o/") + short_member("/0", "LONG");
  const std::string plain =
      archive({nul_padded("odd.o"), short_member("even.o", "EVEN")});
  const std::string kNotFound = "ar: missing.o: not found in archive\n";
  struct Row {
    const char* what;
    const std::string& before;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } rows[] = {
      {"r -u, nothing newer, System V", variant, {"-ru", "lib.a", "odd.o"}, 0, ""},
      {"r -u, nothing newer, plain", plain, {"-ru", "lib.a", "odd.o"}, 0, ""},
      {"d of a missing member, System V",
       variant,
       {"-d", "lib.a", "missing.o"},
       1,
       kNotFound},
      {"d of a missing member, plain", plain, {"-d", "lib.a", "missing.o"}, 1, kNotFound},
      {"m of a missing member, System V",
       variant,
       {"-m", "lib.a", "missing.o"},
       1,
       kNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sandbox box;
    box.write("odd.o", "older", 0644, kFixedDate - 60);
    box.write("lib.a", row.before);
    Result r = box.ar(row.args);
    EXPECT_EQ(r.exit_code, row.exit_code);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(box.read("lib.a") == row.before);
  }
}

// Names that fill the writer's 8 KiB buffer to its last byte after it was
// emptied once, in a table of odd size: the pad byte goes into the next
// buffer.
TEST(VariantUpdate, ANameTableThatFillsTheWritersBufferGetsItsPadByte) {
  std::vector<size_t> lengths(7, 1000);
  lengths.push_back(999);
  lengths.insert(lengths.end(), 8, 1022);
  std::string names, members;
  for (size_t i = 0; i < lengths.size(); i++) {
    std::string name = std::string(lengths[i] - 2, static_cast<char>('a' + i)) + ".o";
    members += short_member("/" + std::to_string(names.size()), "M" + std::to_string(i));
    names += name + "/\n";
  }
  ASSERT_EQ(names.size() % 2, 1u);
  Sandbox box;
  box.write("lib.a",
            archive({short_member("//", names), members, short_member("z.o/", "Z")}));
  Result r = box.ar({"-d", "lib.a", "z.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(box.read("lib.a") == "!<arch>\n" + name_table_member(names) + members);
}

// A name table of 3 GB that is nearly all hole: its one name, at the very
// end, is looked up where it stands, so the commands run in 128 MiB of
// address space, and an update writes the table anew at its real size.
TEST(VariantUpdate, AHugeSparseNameTableCostsNoMemory) {
#ifdef AR_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer needs more address space than the limit";
#else
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  const int64_t table_size = 3000000000;
  const std::string name = "far_away_long_name.o";
  const int64_t reference = table_size - static_cast<int64_t>(name.size()) - 2;
  const std::string members =
      short_member("/" + std::to_string(reference), "FAR") + short_member("near.o/", "N");
  auto write_sparse_archive = [&](const Sandbox& box) {
    int fd = open(box.path("lib.a").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(fd, -1);
    std::string head = "!<arch>\n" + header({.name = "//",
                                             .date = "",
                                             .uid = "",
                                             .gid = "",
                                             .mode = "",
                                             .size = std::to_string(table_size)});
    std::string tail = name + "/\n" + members;
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    off_t at = static_cast<off_t>(head.size() + reference);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), at),
              static_cast<ssize_t>(tail.size()));
    close(fd);
  };
  struct LimitCase {
    std::vector<std::string> args;
    std::string out;
    std::string after;  // empty: unchanged
  } cases[] = {
      {{"-t", "lib.a"}, name + "\nnear.o\n", ""},
      {{"-p", "lib.a", name}, "FAR", ""},
      {{"-dv", "lib.a", "near.o"},
       "d - near.o\n",
       "!<arch>\n" + name_table_member(name + "/\n") + short_member("/0", "FAR")},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Sandbox box;
    write_sparse_archive(box);
    std::vector<std::string> argv = {"prlimit", "--as=134217728", "--", ar_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = box.run_program("/usr/bin/prlimit", argv,
                               {{"FAKE_RANLIB_LOG", box.path("tool.log")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    if (!c.after.empty()) {
      EXPECT_EQ(box.read("lib.a"), c.after);
    }
  }
#endif
}

// "member T symbol" for every defined symbol that a reader of the host
// toolchain finds in lib.a (nm -A prints "lib.a:member:... T symbol").
std::set<std::string> symbols_read_by(const Sandbox& box, const std::string& reader) {
  Result r = box.run_program(reader, {reader, "-A", "--defined-only", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << reader << ": " << r.err;
  EXPECT_EQ(r.err, "") << reader;
  std::set<std::string> found;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t member_start = line.find(':') + 1;
    size_t member_end = line.find(':', member_start);
    if (member_start == 0 || member_end == std::string::npos) continue;
    std::istringstream fields(line.substr(member_end + 1));
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() >= 2)
      found.insert(line.substr(member_start, member_end - member_start) + " " +
                   words[words.size() - 2] + " " + words.back());
  }
  return found;
}

// Object files of the host compiler in a variant archive built from bytes,
// updated by r, d and q: binutils' nm and llvm-nm read every member under its
// name after each step.
TEST(VariantUpdate, IndependentReadersReadTheUpdatedArchive) {
  if (access("/usr/bin/cc", X_OK) != 0 || access("/usr/bin/nm", X_OK) != 0)
    GTEST_SKIP() << "needs cc and nm";
  Sandbox box;
  const std::map<std::string, std::string> sources = {
      {"add.o", "int add(int a, int b) { return a + b; }\n"},
      {"a_rather_long_object_name.o", "int long_one(void) { return 1; }\n"},
      {"another_long_object.o", "int another(void) { return 2; }\n"},
      {"with space.o", "int spaced(void) { return 3; }\n"},
  };
  for (const auto& [object, text] : sources) {
    box.write("source.c", text);
    Result cc = box.run_program("/usr/bin/cc", {"cc", "-c", "-o", object, "source.c"});
    ASSERT_EQ(cc.exit_code, 0) << cc.err;
  }
  box.write("lib.a", "!<arch>\n" + short_member("/", std::string(4, '\0')) +
                         short_member("//", "a_rather_long_object_name.o/\n") +
                         short_member("add.o/", box.read("add.o")) +
                         short_member("/0", box.read("a_rather_long_object_name.o")));
  std::vector<std::string> readers = {"/usr/bin/nm"};
  if (access("/usr/bin/llvm-nm", X_OK) == 0) readers.push_back("/usr/bin/llvm-nm");
  struct Step {
    std::vector<std::string> args;
    std::set<std::string> symbols;
  } steps[] = {
      {{"-r", "lib.a", "another_long_object.o", "with space.o"},
       {"add.o T add", "a_rather_long_object_name.o T long_one",
        "another_long_object.o T another", "with space.o T spaced"}},
      {{"-d", "lib.a", "add.o"},
       {"a_rather_long_object_name.o T long_one", "another_long_object.o T another",
        "with space.o T spaced"}},
      {{"-q", "lib.a", "add.o"},
       {"a_rather_long_object_name.o T long_one", "another_long_object.o T another",
        "with space.o T spaced", "add.o T add"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.args));
    Result r = box.ar(step.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& reader : readers)
      EXPECT_EQ(symbols_read_by(box, reader), step.symbols) << reader;
  }
}

}  // namespace
}  // namespace e2e
