// Several runs on one archive at the same time: the lock keeps them apart,
// and a run that finds the archive locked gives up at once.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr char kLocked[] = "ar: lib.a: Resource temporarily unavailable\n";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    result.push_back(text.substr(start, end - start));
  return result;
}

// The q of one writer's files.
std::vector<std::string> append_args(const std::vector<std::string>& files) {
  std::vector<std::string> args = {"qcS", "lib.a"};
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

TEST(Concurrency, EightAppendersThatStartTogetherEachAddTheirMembersOnce) {
  constexpr int kWriters = 8;
  Sandbox box;
  std::vector<std::string> expected;
  std::vector<std::vector<std::string>> files(kWriters);
  for (int writer = 0; writer < kWriters; writer++) {
    // A long name and a short one per run, with data big enough that the
    // runs overlap.
    for (std::string name : {"writer_" + std::to_string(writer) + "_long_name.o",
                             "w" + std::to_string(writer) + ".o"}) {
      box.write(name, std::string(40000 + writer * 777 + 1, 'a' + writer));
      files[writer].push_back(name);
      expected.push_back(name);
    }
  }

  // The archive does not exist yet: the first run to get there creates it.
  // Each run either appends its files or finds the archive held by another
  // and changes nothing; whichever way the runs meet, the first to take the
  // lock appends.
  std::vector<Result> results(kWriters);
  std::latch start(kWriters);
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; writer++)
    threads.emplace_back([&, writer] {
      start.arrive_and_wait();
      results[writer] = box.ar(append_args(files[writer]));
    });
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> appended;
  std::vector<int> turned_away;
  for (int writer = 0; writer < kWriters; writer++) {
    SCOPED_TRACE("writer " + std::to_string(writer));
    const Result& r = results[writer];
    if (r.exit_code == 1 && r.err == kLocked) {
      EXPECT_EQ(r.out, "");
      turned_away.push_back(writer);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    appended.insert(appended.end(), files[writer].begin(), files[writer].end());
  }
  EXPECT_FALSE(appended.empty()) << "no run took the lock";
  Result first = box.ar({"t", "lib.a"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::vector<std::string> first_members = lines(first.out);
  std::sort(first_members.begin(), first_members.end());
  std::sort(appended.begin(), appended.end());
  EXPECT_EQ(first_members, appended) << "a run that was turned away changed the archive";

  // The runs turned away, once the others are done, append as well.
  for (int writer : turned_away) {
    Result r = box.ar(append_args(files[writer]));
    EXPECT_EQ(r.exit_code, 0) << "writer " << writer;
    EXPECT_EQ(r.err, "") << "writer " << writer;
  }
  Result listing = box.ar({"t", "lib.a"});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::vector<std::string> members = lines(listing.out);
  // Each run appends its two members together, in command-line order.
  auto writer_of = [](const std::string& name) {
    return name[name.find_first_of("0123456789")];
  };
  for (size_t i = 0; i + 1 < members.size(); i += 2) {
    EXPECT_EQ(writer_of(members[i]), writer_of(members[i + 1]))
        << members[i] << " then " << members[i + 1];
    EXPECT_NE(members[i].find("_long_name"), std::string::npos) << members[i];
  }
  std::sort(members.begin(), members.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members, expected);
  EXPECT_EQ(box.list(), [&] {
    std::vector<std::string> names = expected;
    names.push_back("lib.a");
    std::sort(names.begin(), names.end());
    return names;
  }()) << "only the archive is new in its directory";
}

TEST(Concurrency, RunOnAnArchiveHeldByAnotherProcessFailsAtOnce) {
  Sandbox box;
  const std::string original =
      archive({short_member("foo.o", "foo data"), short_member("bar.o", "bar")});
  box.write("lib.a", original);
  box.write("new.o", "new");
  box.write("foo.o", "replacement");
  int holder = open(box.path("lib.a").c_str(), O_RDONLY);
  ASSERT_NE(holder, -1);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  const std::vector<std::vector<std::string>> runs = {
      {"t", "lib.a"},          {"p", "lib.a"},          {"x", "lib.a", "foo.o"},
      {"q", "lib.a", "new.o"}, {"r", "lib.a", "foo.o"}, {"d", "lib.a", "bar.o"},
      {"m", "lib.a", "foo.o"}};
  // The lock is held until every run has ended: a run that waited for it
  // would never end (the harness ends a run that hangs, and the status then
  // names the signal).
  for (const auto& args : runs) {
    Result r = box.ar(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, kLocked) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  close(holder);
  EXPECT_EQ(box.read("lib.a"), original);
  EXPECT_EQ(box.read("foo.o"), "replacement") << "x wrote over the file";
  EXPECT_EQ(box.tool_log(), "") << "no index tool after a failed run";
}

}  // namespace
}  // namespace e2e
