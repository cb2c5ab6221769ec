// Unit tests of temporary files: the directory chosen, nothing left behind.
#include "archive/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "archive/test_helpers.h"
#include "options/run_options.h"
#include "support/fatal.h"
#include "support/test_directory.h"

namespace {

// Where the descriptor's file was created, as the kernel names it.
std::string created_at(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminating NUL, so the string below is built from the returned length.
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return "";
  return std::string(target, static_cast<size_t>(length));
}

// No value removes the variable, which is not the same as setting it to an empty string; the
// chroot test depends on the difference.
void set_tmpdir(const std::optional<std::string>& value) {
  if (value) {
    setenv("TMPDIR", value->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

__attribute__((noreturn)) void leave_at_once(int status) { _exit(status); }

// Isolates the tests from each other: TMPDIR, its cached lookup and temp_dir are process-wide, so
// they are set up before a test and put back after it.
class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmpdir = getenv("TMPDIR");
    // Copied at once, because a later setenv may invalidate what getenv returned.
    if (tmpdir != nullptr) saved_tmpdir_ = tmpdir;
    std::string directory = make_test_directory("temp_file_test");
    ASSERT_FALSE(directory.empty());
    // The kernel reports paths with symbolic links resolved, so the expected directory must be
    // resolved too.
    directory_ = std::filesystem::canonical(directory).string();
    temp_file_reset_for_testing();
    temp_dir = nullptr;
  }
  void TearDown() override {
    for (int fd : created_) close(fd);
    set_tmpdir(saved_tmpdir_);
    temp_file_reset_for_testing();
    temp_dir = nullptr;
    std::filesystem::remove_all(directory_);
  }

  // Keeps the descriptor for TearDown to close, so the files are still open while a test checks
  // that the directory is empty.
  int create() {
    int fd = temp_file_create();
    created_.push_back(fd);
    return fd;
  }

  // A new, empty, nameless file open for reading and writing in directory:
  // one that never had a name (O_TMPFILE), or one made from the template.
  void expect_fresh_temp_file(int fd, const std::string& directory) {
    // A file made with O_TMPFILE shows as "#" and a number, one made by mkostemp as "ar." and six
    // characters; " (deleted)" tells that no name is left.
    EXPECT_TRUE(std::regex_match(
        created_at(fd), std::regex(escape_for_regex(directory) +
                                   "/(#[0-9]+|ar\\.[A-Za-z0-9]{6}) \\(deleted\\)")))
        << created_at(fd);
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    EXPECT_EQ(status.st_nlink, 0u);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  }

  std::string directory_;
  std::optional<std::string> saved_tmpdir_;
  std::vector<int> created_;
};

// With the trailing slash the template holds two slashes in a row, but the kernel's path has one,
// so the same directory is expected.
TEST_F(TempFileTest, CreatesANamelessFileInTheChosenDirectory) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string directory;
  } cases[] = {
      {std::nullopt, "/tmp"},
      {directory_, directory_},
      {directory_ + "/", directory_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("TMPDIR unset"));
    // Without this the first case's lookup would serve the later ones.
    temp_file_reset_for_testing();
    set_tmpdir(c.tmpdir);
    expect_fresh_temp_file(create(), c.directory);
  }
  EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

TEST_F(TempFileTest, ReadsTmpdirOnceAndRestoresTheSignalMask) {
  std::string first = directory_ + "/first", second = directory_ + "/second";
  std::filesystem::create_directory(first);
  std::filesystem::create_directory(second);
  sigset_t before, after;
  // Blocking SIGUSR1 first makes the mask distinctive: code that unblocked signals instead of
  // restoring the earlier mask would be caught.
  sigemptyset(&before);
  sigaddset(&before, SIGUSR1);
  sigprocmask(SIG_BLOCK, &before, nullptr);
  // A null set changes nothing and reads the whole mask, including signals that were blocked
  // before the test.
  sigprocmask(SIG_BLOCK, nullptr, &before);

  set_tmpdir(first);
  int a = create();
  // The first create has already cached TMPDIR, so b and c must land in first as well.
  set_tmpdir(second);
  int b = create();
  int c = create();

  // Read before SIGUSR1 is unblocked below, or the comparison would see the test's own change.
  sigprocmask(SIG_BLOCK, nullptr, &after);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
  for (int fd : {a, b, c}) expect_fresh_temp_file(fd, first);
  EXPECT_EQ(temp_dir, nullptr) << "the option state is the driver's to write";
  EXPECT_NE(created_at(a), created_at(b));
  EXPECT_NE(created_at(b), created_at(c));
  for (int signal_number = 1; signal_number < NSIG; signal_number++)
    EXPECT_EQ(sigismember(&after, signal_number), sigismember(&before, signal_number))
        << "signal " << signal_number;
}

TEST_F(TempFileTest, UsesTheCurrentDirectoryUnderLWhateverTmpdirSays) {
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(directory_.c_str()), 0);
  // A missing directory, so that a look at TMPDIR would end in a failure instead of passing
  // unnoticed.
  set_tmpdir(directory_ + "/missing");
  temp_dir = ".";
  int fd = create();
  // Goes back before the checks; the descriptor stays valid, and its link shows an absolute path
  // rather than ".".
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  expect_fresh_temp_file(fd, directory_);
}

using TempFileDeathTest = TempFileTest;

// The last case is the exact limit: PATH_MAX - 10 slashes, one more and the nine characters of
// "ar.XXXXXX" make PATH_MAX, leaving no place for the NUL.
TEST_F(TempFileDeathTest, ReportsADirectoryThatCannotHoldTheFile) {
  struct Case {
    std::string tmpdir;
    const char* report;
  } cases[] = {
      {directory_ + "/missing", "No such file or directory"},
      {directory_ + "/" + std::string(PATH_MAX, 'd'), "File name too long"},
      {std::string(PATH_MAX - 10, '/'), "File name too long"},
  };
  for (const Case& c : cases) {
    temp_file_reset_for_testing();
    set_tmpdir(c.tmpdir);
    // The call runs in a child process, so its exit and its cached lookup do not reach this one.
    EXPECT_EXIT(temp_file_create(), ::testing::ExitedWithCode(1),
                std::string(": temporary file: ") + c.report + "\n$")
        << c.tmpdir.substr(0, 60);
  }
}

// An empty TMPDIR means the root directory; a chroot into a scratch
// directory without /tmp tells it apart from the fallback.
TEST_F(TempFileDeathTest, TakesAnEmptyTmpdirAsTheRootDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs chroot";
  // Runs in the child and tells outcomes apart by status: 0 for a nameless file, 2 for another
  // result, 3 when the chroot fails; 1 is left to the reported failure.
  auto create_in_scratch_root = [this](const char* tmpdir) {
    fatal_exit = leave_at_once;  // nothing of the host is reachable in there
    // chroot does not move the working directory, hence the chdir.
    if (chroot(directory_.c_str()) != 0 || chdir("/") != 0) _exit(3);
    set_tmpdir(tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt);
    temp_file_reset_for_testing();
    int fd = temp_file_create();
    struct stat status;
    _exit(fstat(fd, &status) == 0 && status.st_nlink == 0 ? 0 : 2);
  };
  // Empty gives "/ar.XXXXXX", which the scratch root can hold; unset gives "/tmp/ar.XXXXXX", whose
  // directory does not exist there.
  EXPECT_EXIT(create_in_scratch_root(""), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(create_in_scratch_root(nullptr), ::testing::ExitedWithCode(1),
              ": temporary file: No such file or directory\n$");
  EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

}  // namespace
