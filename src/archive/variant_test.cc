// Unit tests of the System V variant: names in the table, bad references,
// mixed forms, q's plan.
#include "archive/variant.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/open_steps.h"
#include "archive/reader.h"
#include "archive/test_helpers.h"
#include "support/test_directory.h"

namespace {

// Builds small archives from hand-made members, walks them with the reader and compares the names
// and sizes that come out; where a fault or a refusal must end the run, the walk happens in a
// child process whose exit status and message are checked. The plan for q is asked for directly,
// on a descriptor that no walk has used. What the variant code learns outlives a single archive,
// so a case begins by opening its own archive or by an explicit reset.
const std::string kSymbols = plain_member("/", std::string(8, '\0'));
// The first name takes 20 bytes and its "/\n" two more, so the second starts at offset 22; that
// one takes 18 + 2, so the table ends at 42. The references "/0", "/22" and "/42" in the tests
// rest on these lengths.
const std::string kNames =
    plain_member("//", "a_long_member_name.o/\nsecond_long_name.o/\n");

class VariantTest : public ArchiveFileTest {
 protected:
  VariantTest() : ArchiveFileTest("variant_test") {}

  // The names that a walk reads, each with its data size.
  std::vector<std::string> walk(const std::string& body) const {
    write_archive(body);
    int fd = open_test_archive(O_RDONLY);
    std::vector<std::string> names;
    while (member_read_header()) {
      // Copied into a string of its own, since current_member is filled anew by the next header.
      names.push_back(std::string(current_member.name) + ":" +
                      std::to_string(current_member.size));
      // Moves past the data, so that the next read meets a header.
      member_skip();
    }
    archive_close(fd);
    return names;
  }

  // Walks the archive in a child; a format fault ends the child with 1.
  void walk_and_exit(const std::string& body) const {
    walk(body);
    // Reached only when the walk met no fault: status 0 then fails a test that expects 1.
    exit(0);
  }
};

using Names = std::vector<std::string>;

// The tables must not show up among the names, and a "/" in front counts as a reference only with
// digits behind it: "/x" stays a name.
TEST_F(VariantTest, ReadsRealNamesAndHidesTheTables) {
  struct Case {
    const char* what;
    std::string body;
    Names names;
  } cases[] = {
      {"symbol table, name table, short and long names",
       kSymbols + kNames + plain_member("add.o/", "ADD") + plain_member("/0", "L1") +
           plain_member("/22", "L22"),
       {"add.o:3", "a_long_member_name.o:2", "second_long_name.o:3"}},
      {"64-bit symbol table",
       plain_member("/SYM64/", "x") + plain_member("b.o/", ""),
       {"b.o:0"}},
      {"name table first, no symbol table",
       kNames + plain_member("/0", ""),
       {"a_long_member_name.o:0"}},
      {"short names only",
       plain_member("a.o/", "1") + plain_member("b.o/", "22"),
       {"a.o:1", "b.o:2"}},
      {"this program's names unchanged",
       plain_member("a.o", "1") + plain_member("/x", ""),
       {"a.o:1", "/x:0"}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure report, as all of them share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(c.body), c.names);
  }
}

using VariantDeathTest = VariantTest;

// Each body breaks one rule. "/42" points exactly at the end of the 42-byte table, the first
// offset that is out of range. The last body keeps the 48 header bytes in front of the size field
// and then claims 99 bytes of data where two follow.
TEST_F(VariantDeathTest, MisplacedTablesAndBadReferencesAreFormatFaults) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"reference without a name table", kSymbols + plain_member("/0", "")},
      {"reference behind the table's end", kNames + plain_member("/42", "")},
      {"reference to an empty name", plain_member("//", "/\n") + plain_member("/0", "")},
      {"name without its slash", plain_member("//", "name.o\n") + plain_member("/0", "")},
      {"name without its newline",
       plain_member("//", "name.o/") + plain_member("/0", "")},
      {"symbol table not first", plain_member("a.o/", "") + kSymbols},
      {"name table behind a member", plain_member("a.o/", "") + kNames},
      {"second name table", kNames + kNames},
      {"name table past the end",
       plain_member("//", "").substr(0, 48) + "99        `\nab"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(walk_and_exit(c.body), ::testing::ExitedWithCode(1), "Invalid argument")
        << c.what;
  }
}

// Names are looked up where they stand in the table, through a window:
// references backwards, far ahead and at the table's very end all read right.
TEST_F(VariantTest, LongNamesAreFoundAnywhereInALargeTable) {
  std::string table;
  std::vector<std::pair<std::string, size_t>> entries;
  for (int i = 0; i < 300; i++) {
    std::string name =
        "member_number_" + std::to_string(i) + std::string(i % 7, 'x') + ".o";
    // The offset is taken before the name is added, so it is where the name starts: 0 for the
    // first, 19 for the second (17 bytes and "/\n").
    entries.emplace_back(name, table.size());
    table += name + "/\n";
  }
  std::string body = plain_member("//", table);
  Names expected;
  // Jumps from the last entry to the first and back and forth between; 42 twice in a row asks for
  // the same name again.
  for (int i : {299, 0, 150, 1, 298, 42, 42, 299}) {
    body += plain_member("/" + std::to_string(entries[i].second), "");
    expected.push_back(entries[i].first + ":0");
  }
  EXPECT_EQ(walk(body), expected);
}

// An update takes either form, but never the two in one archive.
TEST_F(VariantDeathTest, AnUpdateStopsWhereTheFormsMix) {
  // Opened for update, since a mix is refused only there. The third body has the two forms in the
  // opposite order.
  for (const std::string& body :
       {plain_member("a.o/", "") + plain_member("#1/4", "abcd"),
        kSymbols + plain_member("a.o/", "") + plain_member("#1/4", "abcd"),
        plain_member("#1/4", "abcd") + plain_member("b.o/", "")}) {
    write_archive(body);
    EXPECT_EXIT(
        {
          open_test_archive(O_RDWR);
          while (member_read_header()) member_skip();
          exit(0);
        },
        ::testing::ExitedWithCode(1), "cannot change an archive that mixes");
  }
  // A symbol table goes with either form.
  for (const std::string& body :
       {kSymbols + kNames + plain_member("/0", "") + plain_member("c.o", ""),
        plain_member("a.o", "") + plain_member("#1/4", "abcd"),
        kSymbols + plain_member("#1/4", "abcd") + plain_member("c.o", "")}) {
    write_archive(body);
    // Runs in the test process itself: a refusal here would end the whole test program. The plain
    // "c.o", without a slash, counts as a mix with neither form.
    int fd = open_test_archive(O_RDWR);
    while (member_read_header()) member_skip();
    archive_close(fd);
  }
}

TEST_F(VariantTest, QuickAppendPlansByTheFirstMember) {
  char short_name[] = "new.o";
  // Even without its directory the name has 17 bytes, more than the 15 that fit in front of the
  // slash.
  char long_name[] = "dir/seventeen_chars.o";
  char* short_only[] = {short_name, nullptr};
  char* with_long[] = {short_name, long_name, nullptr};
  struct Case {
    const char* what;
    std::string body;
    char** operands;
    VariantAppend plan;
  } cases[] = {
      {"empty archive", "", with_long, VariantAppend::kOwnForm},
      {"own long name first", plain_member("#1/4", "abcd"), with_long,
       VariantAppend::kOwnForm},
      {"plain name first", plain_member("a.o", "") + plain_member("b.o/", ""), with_long,
       VariantAppend::kOwnForm},
      {"short names", plain_member("a.o/", ""), short_only, VariantAppend::kAppend},
      {"name table, short names", kNames + plain_member("/0", ""), short_only,
       VariantAppend::kAppend},
      {"a name for the table", plain_member("a.o/", ""), with_long,
       VariantAppend::kRewrite},
      {"symbol table", kSymbols + plain_member("a.o/", ""), short_only,
       VariantAppend::kRewrite},
      {"64-bit symbol table", plain_member("/SYM64/", "") + plain_member("a.o/", ""),
       short_only, VariantAppend::kRewrite},
      {"own form behind a symbol table", kSymbols + plain_member("#1/4", "abcd"),
       with_long, VariantAppend::kOwnForm},
      {"symbol table alone", kSymbols, with_long, VariantAppend::kOwnForm},
      // The size field is read within its width, whatever follows it.
      {"symbol table header without its terminator",
       header({.name = "/",
               .date = "0",
               .uid = "0",
               .gid = "0",
               .mode = "644",
               .size = "1234567890",
               .terminator = "12"}),
       with_long, VariantAppend::kOwnForm},
  };
  for (const Case& c : cases) {
    write_archive(c.body);
    int fd = open(path_.c_str(), O_RDONLY);
    // No reader is attached here to clear the state, so the form found in the case before would
    // still be set.
    variant_reset();
    EXPECT_EQ(variant_plan_quick_append(fd, c.operands), c.plan) << c.what;
    // The look at the first member must also set the form, and leave it unset when q appends in
    // the program's own form.
    EXPECT_EQ(variant_form_active(), c.plan != VariantAppend::kOwnForm) << c.what;
    // The plan must leave the file offset where the open put it.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << c.what;
    close(fd);
  }
}

}  // namespace
