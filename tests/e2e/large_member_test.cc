// A member larger than 4 GiB: sizes and offsets must not wrap at 32 bits.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr int64_t kBigSize = (int64_t{1} << 32) + 3;
constexpr char kBigSizeText[] = "4294967299";
constexpr char kHead[] = "HEAD";
constexpr char kTail[] = "END";

int64_t free_bytes(const std::string& dir) {
  struct statvfs status;
  if (statvfs(dir.c_str(), &status) != 0) return 0;
  return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}

// A sparse file with known bytes at the start and at the very end.
void write_sparse_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(ftruncate(fd, kBigSize), 0);
  ASSERT_EQ(pwrite(fd, kHead, 4, 0), 4);
  ASSERT_EQ(pwrite(fd, kTail, 3, kBigSize - 3), 3);
  close(fd);
}

// Runs a shell command line in the sandbox with the program under test
// as $AR.
Result shell(const Sandbox& box, const std::string& script) {
  return box.run_program("/bin/sh", {"sh", "-c", script}, {{"AR", ar_program()}}, "",
                         120);
}

TEST(LargeMember, OverFourGibibytesGoesThroughQuickAppendListPrintAndDelete) {
  Sandbox box;
  if (free_bytes(box.dir()) < (int64_t{12} << 30))
    GTEST_SKIP() << "needs 12 GiB free beside " << box.dir();
  write_sparse_file(box.path("big"));
  box.write("keep.o", "kept member, odd size");
  ASSERT_EQ(box.ar({"qcS", "ref.a", "keep.o"}).exit_code, 0);
  const std::string only_keep = box.read("ref.a");

  // The small member behind the big one starts past 4 GiB.
  Result append = box.ar({"qcS", "lib.a", "big", "keep.o"});
  ASSERT_EQ(append.exit_code, 0) << append.err;

  Result listing = box.ar({"tv", "lib.a"});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::string first_line = listing.out.substr(0, listing.out.find('\n') + 1);
  EXPECT_NE(first_line.find(std::string(" ") + kBigSizeText + " "), std::string::npos)
      << first_line;
  EXPECT_TRUE(first_line.ends_with(" big\n")) << first_line;
  EXPECT_TRUE(listing.out.ends_with(" keep.o\n")) << listing.out;

  // Every byte, the length included, through a pipe.
  Result print = shell(box, "\"$AR\" p lib.a big | cmp - big && echo same");
  EXPECT_EQ(print.out, "same\n") << print.err;
  Result print_kept = box.ar({"p", "lib.a", "keep.o"});
  EXPECT_EQ(print_kept.out, "kept member, odd size");

  // Deleting the big member moves keep.o down from beyond 4 GiB.
  Result remove = box.ar({"dS", "lib.a", "big"});
  ASSERT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_EQ(box.read("lib.a"), only_keep);
}

}  // namespace
}  // namespace e2e
