// How the archive reader meets missing, foreign, damaged and locked archives.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/sanitizer_build.h"

namespace e2e {
namespace {

// The text of EINVAL, with which a damaged archive is reported whatever the damage is. It names
// lib.a, so the tests that use it must write their archive under that name.
const std::string kBadFormat = "ar: lib.a: Invalid argument\n";
// Stands in front of the damaged part. Three bytes of data need a pad byte, so the member takes 60
// + 3 + 1 = 64 bytes, and a reader that forgot the pad would already fail here.
const std::string kGood = short_member("good.o", "abc");

// One broken archive and what t is expected to do with it. The field err_before holds text that
// comes ahead of kBadFormat on standard error, and stays empty unless a case sets it.
struct FaultCase {
  std::string label;
  std::string bytes;
  std::string out;  // what was listed before the fault
  std::string err_before = "";
};

// Builds the header alone; the caller appends the name area and the data. The size field of a
// long-name member counts both, so length "20" with size "24" would mean 4 bytes of data. The
// length is passed as text so that missing and negative values can be written too.
std::string long_header(const std::string& length_text, const std::string& size) {
  return header({.name = "#1/" + length_text,
                 .date = "0",
                 .uid = "0",
                 .gid = "0",
                 .mode = "100644",
                 .size = size});
}

std::vector<FaultCase> format_faults() {
  // The signature and the good member take 8 + 64 = 72 bytes, so the header appended to this
  // string starts at an even offset, where the reader looks for it.
  const std::string good_then = "!<arch>\n" + kGood;
  // Faults in the signature list nothing, while those behind the good member still list it,
  // because t prints names as it goes. Several cases sit next to a limit: a name length of 1025 is
  // one above the largest accepted, a size of 10 with a name area of 20 would leave -10 bytes of
  // data, and a size of 4 is followed by 3 bytes. The fat magic needs an explicit length of 8,
  // since its NULs would end a plain literal.
  std::vector<FaultCase> cases = {
      {.label = "empty file", .bytes = "", .out = ""},
      {.label = "seven signature bytes", .bytes = "!<arch>", .out = ""},
      {.label = "wrong signature", .bytes = "!<arch>\r" + kGood, .out = ""},
      {.label = "text file", .bytes = "just some text, not an archive\n", .out = ""},
      {.label = "short fat magic", .bytes = "\xCA\xFE\xBA\xBE", .out = ""},
      {.label = "fat magic",
       .bytes = std::string("\xCA\xFE\xBA\xBE\0\0\0\x02", 8) + kGood,
       .out = "",
       .err_before =
           "ar: lib.a is a fat file (use pelmark(1) or vusk(1) and ar(1) on it)\n"},
      {.label = "terminator backwards",
       .bytes = good_then + header({.name = "bad.o",
                                    .date = "0",
                                    .uid = "0",
                                    .gid = "0",
                                    .mode = "644",
                                    .size = "0",
                                    .terminator = "\n`"}),
       .out = "good.o\n"},
      {.label = "terminator missing",
       .bytes = good_then + header({.name = "bad.o",
                                    .date = "0",
                                    .uid = "0",
                                    .gid = "0",
                                    .mode = "644",
                                    .size = "0",
                                    .terminator = "  "}),
       .out = "good.o\n"},
      {.label = "name begins with a space",
       .bytes = good_then + header({.name = " bad.o",
                                    .date = "0",
                                    .uid = "0",
                                    .gid = "0",
                                    .mode = "644",
                                    .size = "0"}),
       .out = "good.o\n"},
      {.label = "long name length 0",
       .bytes = good_then + long_header("0", "4") + "data",
       .out = "good.o\n"},
      {.label = "long name length missing",
       .bytes = good_then + long_header("", "4") + "data",
       .out = "good.o\n"},
      {.label = "long name length negative",
       .bytes = good_then + long_header("-4", "4") + "data",
       .out = "good.o\n"},
      {.label = "long name length 1025",
       .bytes = good_then + long_header("1025", "1025") + std::string(1025, 'n'),
       .out = "good.o\n"},
      {.label = "name area past end of file",
       .bytes = good_then + long_header("20", "20") + "short",
       .out = "good.o\n"},
      {.label = "negative size",
       .bytes = good_then +
                header({.name = "neg.o",
                        .date = "0",
                        .uid = "0",
                        .gid = "0",
                        .mode = "644",
                        .size = "-2"}) +
                "ab",
       .out = "good.o\n"},
      {.label = "size smaller than name area",
       .bytes = good_then + long_header("20", "10") + std::string(20, 'n') + "tail",
       .out = "good.o\n"},
      {.label = "last member's data runs past end of file",
       .bytes = good_then +
                header({.name = "cut.o",
                        .date = "0",
                        .uid = "0",
                        .gid = "0",
                        .mode = "644",
                        .size = "5000"}) +
                "only a little",
       .out = "good.o\n"},
      {.label = "long name's data runs past end of file",
       .bytes = good_then + long_header("8", "4000") + std::string("cut.o\0\0\0", 8),
       .out = "good.o\n"},
      {.label = "data one byte short",
       .bytes = good_then +
                header({.name = "cut.o",
                        .date = "0",
                        .uid = "0",
                        .gid = "0",
                        .mode = "644",
                        .size = "4"}) +
                "abc",
       .out = "good.o\n"},
  };
  // A header has 60 bytes, so cuts of 1 to 59 leave a partial one. Both ends are left out because
  // they are valid: a cut of 0 is an archive that ends behind good.o, and 60 is a complete member
  // without data.
  for (size_t cut = 1; cut < 60; cut++)
    cases.push_back({"header cut at " + std::to_string(cut),
                     good_then + header({.name = "cut.o",
                                         .date = "0",
                                         .uid = "0",
                                         .gid = "0",
                                         .mode = "644",
                                         .size = "0"})
                                     .substr(0, cut),
                     "good.o\n"});
  return cases;
}

TEST(ReaderFaults, FormatFaultsReadAsInvalidArgument) {
  for (const FaultCase& c : format_faults()) {
    Sandbox box;
    box.write("lib.a", c.bytes);
    Result r = box.ar({"-t", "lib.a"});
    EXPECT_EQ(r.exit_code, 1) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    // The whole of standard error is compared, so a second message or a different order fails as
    // well.
    EXPECT_EQ(r.err, c.err_before + kBadFormat) << c.label;
  }
}

// An unusual archive that must be listed with status 0 and without a message.
struct AcceptedCase {
  std::string label;
  std::string bytes;
  std::string out;
};

// Things other writers may do that the reader takes as they are.
TEST(ReaderFaults, AcceptsWhatOtherWritersMayWrite) {
  // In an area of 1024 this name is followed by 24 NULs, which must not become part of the listed
  // name.
  const std::string name_1000(1000, 'n');
  // Fills the largest accepted area completely, so the name ends where the area ends and not at a
  // NUL. A length of 1025 is refused in format_faults.
  const std::string name_1024(1024, 'm');
  // Where next.o follows, its line in the listing proves that the reader computed the size of the
  // unusual member correctly and found the next header behind it.
  const std::vector<AcceptedCase> cases = {
      {.label = "pad byte of any value",
       .bytes = archive(
           {short_member("odd.o", "abc", {.pad = 'Z'}), short_member("next.o", "")}),
       .out = "odd.o\nnext.o\n"},
      {.label = "long name length 1024 with NUL fill",
       .bytes =
           archive({long_member(name_1000, "data", 1024), short_member("next.o", "")}),
       .out = name_1000 + "\nnext.o\n"},
      {.label = "long name length 1024 without NUL",
       .bytes = archive({long_member(name_1024, "", 1024), short_member("next.o", "")}),
       .out = name_1024 + "\nnext.o\n"},
      {.label = "slash of the other variant cut off",
       .bytes = archive({short_member("foo.o/", "")}),
       .out = "foo.o\n"},
      {.label = "sixteen-character short name",
       .bytes = archive({short_member("exactly16chars.o", "")}),
       .out = "exactly16chars.o\n"},
  };
  for (const AcceptedCase& c : cases) {
    Sandbox box;
    box.write("lib.a", c.bytes);
    Result r = box.ar({"-t", "lib.a"});
    EXPECT_EQ(r.exit_code, 0) << c.label << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
  }
}

// Numeric fields are read leniently: blanks before a number, a plus sign.
TEST(ReaderFaults, NumericFieldsAreParsedLeniently) {
  Sandbox box;
  // The date 1187804340 is 17:39 UTC on August 22, 2007, so the expected line holds only while ar
  // runs with a zero offset from UTC. The size " 3" must be read as 3, or the newline behind "abc"
  // would not be taken as the pad byte.
  box.write("lib.a", "!<arch>\n" +
                         header({.name = "lenient.o",
                                 .date = " 1187804340",
                                 .uid = "+5",
                                 .gid = " 6",
                                 .mode = " 644",
                                 .size = " 3"}) +
                         "abc\n");
  Result r = box.ar({"-tv", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "xxxxxxxxx      5/6             3 Aug 22 17:39 2007 lenient.o\n");
}

TEST(ReaderFaults, MissingArchiveIsReportedForEveryReadingCommand) {
  // The commands d and m change archives but do not create one, unlike q and r. Hence lib.a must
  // still be missing afterwards and no index may have been built.
  for (std::string command : {"-t", "-p", "-x", "-d", "-m"}) {
    Sandbox box;
    Result r = box.ar({command, "lib.a", "foo.o"});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "ar: lib.a: No such file or directory\n") << command;
    EXPECT_EQ(box.tool_log(), "") << command;
    EXPECT_FALSE(box.exists("lib.a")) << command;
  }
}

// On Linux a directory can be opened for reading, and it is read() that fails with EISDIR. The
// message must carry that error and not the one for a bad format.
TEST(ReaderFaults, DirectoryAsArchiveIsAReadError) {
  Sandbox box;
  box.mkdir("lib.a");
  Result r = box.ar({"-t", "lib.a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ar: lib.a: Is a directory\n");
}

// The lock is taken without waiting: a held lock ends the run at once.
TEST(ReaderFaults, LockedArchiveFailsAtOnce) {
  for (std::string command : {"-t", "-p", "-x"}) {
    Sandbox box;
    box.write("lib.a", archive({short_member("foo.o", "abc")}));
    // A flock lock belongs to the open file description, so the one held by this process conflicts
    // with the descriptor that ar opens for itself. The descriptor has to stay open until ar has
    // ended, as closing it gives the lock up.
    int holder = open(box.path("lib.a").c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    Result r = box.ar({command, "lib.a"});
    close(holder);
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "ar: lib.a: Resource temporarily unavailable\n") << command;
    // With x this shows that no member was extracted before the lock was refused.
    EXPECT_EQ(box.list(), std::vector<std::string>{"lib.a"}) << command;
  }
}

// A large archive of small members is read in chunks, ahead on helper
// threads. A read that fails, or the archive ending early, at any offset
// (chunk boundaries of 256 KiB included) gives what one thread gives: the
// same listing, messages, status and archive, for readers and for d, which
// then fails and leaves the archive as it was.
TEST(ReaderFaults, ALargeArchiveMeetsFaultsAsInOneThread) {
  std::vector<std::string> members;
  std::string listing;
  // Starts with the 8 bytes of the signature, so that length follows the size of the whole
  // archive.
  size_t length = 8;
  for (int index = 0; length < 2 * 1024 * 1024; index++) {
    std::string name = "m" + std::to_string(index) + ".o";
    // The data sizes run from 100 to 1999 bytes: index 0 gives 100, index 1 gives 131 and index 2
    // gives 162. Odd and even sizes mix, so headers fall at varying places relative to the chunks.
    // The loop ends at 2 MiB or more, which is at least eight chunks.
    members.push_back(short_member(name, std::string(100 + index * 31 % 1900, 'x')));
    length += members.back().size();
    listing += name + "\n";
  }
  const std::string bytes = archive(members);
  const std::string middle = "m" + std::to_string(members.size() / 2) + ".o";
  // The defaulted comparison covers all four fields, so two runs are equal only if the bytes left
  // in the archive agree too.
  struct Outcome {
    int status;
    std::string out, err, archive;
    bool operator==(const Outcome&) const = default;
  };
  // Runs ar once in a new sandbox. The faults are taken by value because the sandbox's own path is
  // added to them.
  auto run = [&](const std::vector<std::string>& args, Env faults, const char* threads,
                 const std::string& archive_bytes) {
    Sandbox box;
    box.write("lib.a", archive_bytes);
    // The fault library is loaded only for a row that asks for a fault. This test has to come
    // before AR_THREADS is set below, after which the map is no longer empty.
    if (!faults.empty()) {
      faults["LD_PRELOAD"] = AR_FAULT_PRELOAD;
      faults["AR_FAULT_FILE"] = box.path("lib.a");
    }
    faults["AR_THREADS"] = threads;
    Result r = box.ar(args, faults);
    return Outcome{r.exit_code, r.out, r.err, box.read("lib.a")};
  };
  const int64_t chunk = 256 * 1024;
  // Begins with one empty row, the run without any fault.
  std::vector<Env> rows = {{}};
#if !defined(AR_UNDER_ASAN) && !defined(AR_UNDER_TSAN)  // their allocators stay
  // No memory for the read-ahead's 256 KiB chunks: t and p read plainly,
  // and d stops before its journal as it does after a failed write.
  rows.push_back({{"AR_FAULT_MALLOC_OF", std::to_string(chunk)}});
#endif
  // Counted from behind the 8 signature bytes, the fourth chunk starts at 3 * 262144 + 8 = 786440,
  // so that offset and 786439 lie on the two sides of a boundary. The others are in the first
  // chunk, inside a later one, and two bytes before the end.
  for (int64_t offset : {int64_t{600}, 3 * chunk + 8, 3 * chunk + 7, 5 * chunk + 100,
                         static_cast<int64_t>(bytes.size()) - 2}) {
    rows.push_back({{"AR_FAULT_READ_AT", std::to_string(offset)}});
    rows.push_back({{"AR_FAULT_END_AT", std::to_string(offset)}});
  }
  // The member for p and d is the middle one. As p stops reading behind its last operand, a fault
  // further on need not reach it, so with read faults its result is only compared between thread
  // counts.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"t", "lib.a"},
                                               {"p", "lib.a", middle},
                                               {"dS", "lib.a", middle}}) {
    for (const Env& faults : rows) {
      std::string what = args[0];
      for (const auto& [name, value] : faults)
        what += " " + name + "=" + value.value_or("");
      SCOPED_TRACE(what);
      // The run with one thread is the reference; the checks below look at it alone, since the run
      // with four threads has just been found equal.
      Outcome serial = run(args, faults, "1", bytes);
      EXPECT_EQ(run(args, faults, "4", bytes), serial);
      bool no_memory = faults.count("AR_FAULT_MALLOC_OF") != 0;
      if (faults.empty() || (no_memory && args[0] != "dS")) {
        EXPECT_EQ(serial.status, 0) << serial.err;
        if (args[0] == "t") {
          EXPECT_EQ(serial.out, listing);
        }
      } else if (no_memory) {
        EXPECT_EQ(serial.status, 1);
        EXPECT_EQ(serial.err, "ar: lib.a.ar-journal: Cannot allocate memory\n");
        EXPECT_TRUE(serial.archive == bytes);
      } else if (args[0] == "dS") {  // d reads every byte: it fails, and writes nothing
        EXPECT_EQ(serial.status, 1);
        EXPECT_TRUE(serial.archive == bytes);
      }
    }
  }
  // A damaged header in the middle ends the run while helpers read ahead.
  std::string damaged = bytes;
  // The blank belongs to the padding of the name field, so the match is a header and its position
  // is the header's start. The data is all 'x' and cannot match.
  size_t terminator = damaged.find(middle + " ");
  ASSERT_NE(terminator, std::string::npos);
  // The terminator is in bytes 58 and 59 of the header; this overwrites the first of them.
  damaged[terminator + 58] = '!';
  // Here d is given the first member, far ahead of the damage. It must still read to the damage
  // and fail before it changes the archive.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"t", "lib.a"}, {"dS", "lib.a", "m0.o"}}) {
    SCOPED_TRACE(args[0] + " of an archive damaged in the middle");
    Outcome serial = run(args, {}, "1", damaged);
    EXPECT_EQ(run(args, {}, "4", damaged), serial);
    EXPECT_EQ(serial.status, 1);
    EXPECT_EQ(serial.err, kBadFormat);
    EXPECT_TRUE(serial.archive == damaged);
  }
}

}  // namespace
}  // namespace e2e
