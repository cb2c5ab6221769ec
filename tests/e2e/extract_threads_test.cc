// x on worker threads against x in the main thread alone: for every archive
// of the table the two runs must leave the same tree (names, bytes, modes,
// dates under o) and print the same lines, with the same exit status.
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/sanitizer_build.h"

namespace e2e {
namespace {

#ifdef AR_UNDER_ASAN
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

MemberOptions dated(int64_t date, unsigned mode = 0100644) {
  MemberOptions options;
  options.date = date;
  options.mode = mode;
  return options;
}

std::string data_for(int index, size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++)
    data[i] = static_cast<char>('a' + (index * 7 + i) % 26);
  return data;
}

// count members of varied sizes (empty, odd, larger than a copy slice of
// the reader's buffer), every fifth with a long name, varied modes.
std::vector<std::string> many_members(int count, const std::string& prefix = "m") {
  std::vector<std::string> members;
  for (int i = 0; i < count; i++) {
    size_t size = i % 17 == 0 ? 0 : i % 23 == 0 ? 300 * 1024 + 1 : (i * 389) % 4000;
    std::string name =
        prefix + std::to_string(i) + (i % 5 == 4 ? "_with_a_long_name.o" : ".o");
    MemberOptions options = dated(kFixedDate + i, i % 3 == 0 ? 0100755 : 0100640);
    members.push_back(i % 5 == 4 ? long_member(name, data_for(i, size), 0, options)
                                 : short_member(name, data_for(i, size), options));
  }
  return members;
}

std::vector<std::string> operator+(std::vector<std::string> first,
                                   const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The tree below dir, one line an entry: type and mode, the modification
// time when dates are compared, size, link count and a hash of the bytes.
void describe_tree(const std::string& dir, const std::string& relative, bool with_dates,
                   std::ostringstream& out) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) continue;
    out << relative << name << " " << std::oct << status.st_mode << std::dec;
    // The dates of links and directories are those of the test's set-up.
    if (with_dates && S_ISREG(status.st_mode)) out << " " << status.st_mtime;
    if (S_ISREG(status.st_mode)) {
      out << " " << status.st_size << " " << status.st_nlink << " ";
      std::ifstream file(path, std::ios::binary);
      out << std::hash<std::string>{}(
          std::string(std::istreambuf_iterator<char>(file), {}));
    } else if (S_ISLNK(status.st_mode)) {
      char target[4096];
      ssize_t length = readlink(path.c_str(), target, sizeof target);
      out << " -> " << std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
    }
    out << "\n";
    if (S_ISDIR(status.st_mode))
      describe_tree(path, relative + name + "/", with_dates, out);
  }
}

struct Case {
  const char* name;
  std::vector<std::string> members;
  std::string flags = "xv";
  std::vector<std::string> operands = {};
  // Cuts the archive after this many bytes; 0 keeps it whole.
  size_t cut_to = 0;
  std::string garbage_after = "";
  std::function<void(const Sandbox&)> setup = nullptr;
  bool dates = false;
  int expected_status = 0;
  std::string shell_prefix = "";  // run before the program, in its shell
  Env faults = {};  // for the preloaded fault library: AR_FAULT_FILE is the archive
};

struct Outcome {
  Result result;
  std::string tree;
};

// Runs "x flags ../lib.a operands" from out/ through sh, behind the shell
// commands in prefix. threads is AR_EXTRACT_THREADS; faults, when there are
// any, are the settings of the preloaded fault library.
Result extract_in_out(const Sandbox& box, const std::string& prefix,
                      const std::string& flags, const std::vector<std::string>& operands,
                      const std::optional<std::string>& threads, Env faults = {}) {
  std::vector<std::string> argv = {
      "sh",  "-c",      prefix + "cd out && exec \"$@\"", "sh", ar_program(),
      flags, "../lib.a"};
  argv.insert(argv.end(), operands.begin(), operands.end());
  if (!faults.empty()) faults["LD_PRELOAD"] = AR_FAULT_PRELOAD;
  faults["AR_EXTRACT_THREADS"] = threads;
  return box.run_program("/bin/sh", argv, faults);
}

// threads is AR_EXTRACT_THREADS; nullopt leaves the program its own rule
// (16 members in the main thread, then the workers, on more than 2 CPUs).
Outcome run_case(const Case& test, const std::optional<std::string>& threads) {
  Sandbox box;
  std::string bytes = archive(test.members) + test.garbage_after;
  if (test.cut_to > 0) bytes.resize(test.cut_to);
  box.mkdir("out");
  box.write("lib.a", bytes);
  if (test.setup) test.setup(box);
  Env faults = test.faults;
  if (!faults.empty()) faults["AR_FAULT_FILE"] = box.path("lib.a");
  Outcome outcome;
  outcome.result =
      extract_in_out(box, test.shell_prefix, test.flags, test.operands, threads, faults);
  std::ostringstream tree;
  describe_tree(box.path("out"), "", test.dates, tree);
  outcome.tree = tree.str();
  EXPECT_EQ(box.read("lib.a"), bytes) << test.name << ": the archive changed";
  return outcome;
}

void make_hard_link(const Sandbox& box, const std::string& from, const std::string& to) {
  ASSERT_EQ(link(box.path(from).c_str(), box.path(to).c_str()), 0);
}

std::vector<Case> cases() {
  std::vector<Case> table;
  table.push_back({"many members", many_members(300)});
  table.push_back(
      {"many members under o", many_members(150), "xvo", {}, 0, "", nullptr, true});

  // The file ends with the later member of a name, also when members of
  // the name follow each other closely inside a busy ring.
  std::vector<std::string> repeated;
  for (int round = 0; round < 6; round++)
    repeated =
        repeated + many_members(30, "r") +
        std::vector<std::string>{short_member("same.o", data_for(round, 1000 + round))};
  table.push_back({"same-name members", repeated, "xvo", {}, 0, "", nullptr, true});

  // u looks at the file the earlier member of the name left: the newer
  // first member keeps the older second one out.
  table.push_back({"u after an earlier member of the name",
                   many_members(80) +
                       std::vector<std::string>{
                           short_member("dup.o", "newer", dated(kFixedDate + 500)),
                           short_member("dup.o", "older", dated(kFixedDate - 500)),
                           short_member("dup2.o", "older", dated(kFixedDate - 500)),
                           short_member("dup2.o", "newer", dated(kFixedDate + 500))} +
                       many_members(80, "t"),
                   "xvuo",
                   {},
                   0,
                   "",
                   nullptr,
                   true});

  // u through a symbolic link to a file that an earlier member writes: it
  // is looked at once written, so the link's member is passed over quietly.
  table.push_back({"u through a link to a file in flight",
                   many_members(100) +
                       std::vector<std::string>{
                           short_member("target.o", std::string(100000, 't'),
                                        dated(kFixedDate + 900)),
                           short_member("link.o", "through the link", dated(kFixedDate))},
                   "xvuo",
                   {},
                   0,
                   "",
                   [](const Sandbox& box) {
                     ASSERT_EQ(symlink("target.o", box.path("out/link.o").c_str()), 0);
                   },
                   true});

  // u and o over files that are there before: some newer, some older.
  table.push_back({"u and o over existing files",
                   many_members(120),
                   "xvuo",
                   {},
                   0,
                   "",
                   [](const Sandbox& box) {
                     for (int i = 0; i < 120; i += 3)
                       box.write("out/m" + std::to_string(i) +
                                     (i % 5 == 4 ? "_with_a_long_name.o" : ".o"),
                                 "old", 0600, kFixedDate + (i % 2 ? 1000 : -1000));
                   },
                   true});

  table.push_back(
      {"unsafe names among many",
       many_members(70) +
           std::vector<std::string>{short_member("..", "up"), short_member(".", "dot"),
                                    long_member("../escape.o", "out"),
                                    long_member("sub/x.o", "in")} +
           many_members(70, "u"),
       "xv",
       {},
       0,
       "",
       nullptr,
       false,
       1});

  // Links, special files, hard links between two existing names (the later
  // member wins on both), and the archive itself under another name.
  table.push_back(
      {"refused targets and hard links",
       many_members(60) +
           std::vector<std::string>{
               short_member("link.o", "evil"), short_member("dir.o", "evil"),
               short_member("h1.o", std::string(3 << 20, '1')),
               short_member("fifo.o", "evil"), short_member("h2.o", "second of the pair"),
               short_member("self.a", "evil")} +
           many_members(60, "v"),
       "xv",
       {},
       0,
       "",
       [](const Sandbox& box) {
         ASSERT_EQ(symlink("../elsewhere", box.path("out/link.o").c_str()), 0);
         box.mkdir("out/dir.o");
         ASSERT_EQ(mkfifo(box.path("out/fifo.o").c_str(), 0644), 0);
         box.write("out/h1.o", "shared");
         make_hard_link(box, "out/h1.o", "out/h2.o");
         make_hard_link(box, "lib.a", "out/self.a");
       },
       false,
       1});

  // A member cut short ends the run; the members before it are whole and
  // reported, the file of the cut member is not left.
  {
    Case cut{"a member cut short",
             many_members(100) +
                 std::vector<std::string>{short_member("cut.o", std::string(5000, 'c'))}};
    cut.cut_to = archive(cut.members).size() - 1000;
    cut.expected_status = 1;
    table.push_back(cut);
  }
  // The pad byte of the last member missing is a fault too, though all
  // of its data is there.
  {
    Case unpadded{
        "a last member without its pad byte",
        many_members(100) + std::vector<std::string>{short_member("odd.o", "odd")}};
    unpadded.cut_to = archive(unpadded.members).size() - 1;
    unpadded.expected_status = 1;
    table.push_back(unpadded);
  }
  // A format fault met while walking: the same.
  table.push_back({"a format fault while walking",
                   many_members(100),
                   "xv",
                   {},
                   0,
                   "this is no member header at all, sixty bytes or so of text..\n",
                   nullptr,
                   false,
                   1});

  // Operands: the walk stops after the last one, before the fault behind
  // it; the member of an operand that fails does not stop it.
  std::vector<std::string> named = {"m3.o", "m150.o", "m61.o", "m7.o"};
  table.push_back({"operands with early stop", many_members(200), "xv", named, 0,
                   "garbage where no header is, never read when the walk stops early\n"});
  table.push_back({"operands whose last member fails", many_members(200), "xv", named, 0,
                   "garbage where no header is, never read when the walk stops early\n",
                   [](const Sandbox& box) { box.mkdir("out/m150.o"); }, false, 1});
  table.push_back({"operands with a directory part",
                   many_members(100),
                   "xv",
                   {"sub/m5.o", "m5.o", "missing/m9.o", "m90.o", "absent.o"},
                   0,
                   "",
                   [](const Sandbox& box) { box.mkdir("out/sub"); },
                   false,
                   1});
  // Files over a size limit cannot be written: each is reported and
  // removed, the others are extracted.
  {
    Case limited{"writes that fail", many_members(200), "xv"};
    limited.shell_prefix = "trap '' XFSZ; ulimit -f 8; ";
    limited.expected_status = 1;
    table.push_back(limited);
  }
  return table;
}

// The regular files below dir, as paths relative to it, with their sizes.
void regular_files(const std::string& dir, const std::string& relative,
                   std::map<std::string, off_t>& found) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    struct stat status;
    if (name == "." || name == ".." || lstat((dir + "/" + name).c_str(), &status) != 0)
      continue;
    if (S_ISREG(status.st_mode)) found[relative + name] = status.st_size;
    if (S_ISDIR(status.st_mode))
      regular_files(dir + "/" + name, relative + name + "/", found);
  }
  closedir(listing);
}

// The case run over a tree that holds already every file an undisturbed
// serial run writes (but those its own set-up makes): some shorter than
// the member, some longer, so that each must be written over and cut.
Case over_existing_files(const Case& test) {
  Sandbox box;
  box.mkdir("out");
  box.write("lib.a", archive(test.members));
  if (test.setup) test.setup(box);
  std::map<std::string, off_t> before;
  regular_files(box.path("out"), "", before);
  extract_in_out(box, "", "x", test.operands, "1");
  std::map<std::string, off_t> written;
  regular_files(box.path("out"), "", written);
  std::vector<std::pair<std::string, std::string>> old_files;
  for (const auto& [name, size] : written) {
    if (before.count(name)) continue;
    bool longer = old_files.size() % 2 == 1;
    old_files.emplace_back(name, longer
                                     ? std::string(static_cast<size_t>(size) + 3000, 'o')
                                     : "old " + name);
  }
  static std::deque<std::string> labels;  // Case keeps a pointer
  labels.push_back(std::string(test.name) + ", over existing files");
  Case over = test;
  over.name = labels.back().c_str();
  over.setup = [old_files, setup = test.setup](const Sandbox& box) {
    if (setup) setup(box);
    for (const auto& [name, bytes] : old_files) box.write("out/" + name, bytes, 0600);
  };
  return over;
}

// Serial against 2, 8 and the default number of workers: status, output
// and tree must agree, into the tree the case sets up and over files that
// are there before. An undisturbed run leaves over them what it leaves
// where there were none.
void compare_with_serial(const std::vector<Case>& table) {
  for (const Case& plain : table) {
    std::optional<Outcome> plain_serial;
    for (const Case& test : {plain, over_existing_files(plain)}) {
      Outcome serial = run_case(test, "1");
      if (test.expected_status != -2) {
        EXPECT_EQ(serial.result.exit_code, test.expected_status) << test.name << "\n"
                                                                 << serial.result.err;
      }
      if (!plain_serial) {
        plain_serial = serial;
      } else if (plain_serial->result.exit_code == 0) {
        EXPECT_EQ(serial.tree, plain_serial->tree) << test.name;
      }
      for (const std::optional<std::string>& threads :
           {std::optional<std::string>("2"), std::optional<std::string>("8"),
            std::optional<std::string>()}) {
        Outcome threaded = run_case(test, threads);
        SCOPED_TRACE(std::string(test.name) + ", " +
                     threads.value_or("the default number of") + " threads");
        EXPECT_EQ(threaded.result.exit_code, serial.result.exit_code);
        EXPECT_EQ(threaded.result.out, serial.result.out);
        EXPECT_EQ(threaded.result.err, serial.result.err);
        EXPECT_EQ(threaded.tree, serial.tree);
      }
    }
  }
}

TEST(ExtractThreads, ThreadedRunsLeaveWhatTheSerialRunLeaves) {
  compare_with_serial(cases());
}

// Offsets in an archive of these members: each header's, and each data's.
struct Layout {
  std::vector<size_t> headers;
  std::vector<size_t> data;
};

Layout layout_of(const std::vector<std::string>& members) {
  Layout layout;
  size_t offset = 8;
  for (const std::string& member : members) {
    layout.headers.push_back(offset);
    layout.data.push_back(offset + 60);
    offset += member.size();
  }
  return layout;
}

// Small members, a large one, then members some of whose files are there
// before: a fault at the large member must leave those as they were.
std::vector<std::string> members_around_a_large_one() {
  return many_members(40) +
         std::vector<std::string>{short_member("large.o", data_for(3, 3 << 20))} +
         many_members(40, "e");
}

void existing_targets(const Sandbox& box) {
  for (int i = 0; i < 40; i += 2)
    box.write("out/e" + std::to_string(i) + (i % 5 == 4 ? "_with_a_long_name.o" : ".o"),
              "there before " + std::to_string(i), 0640);
}

bool fault_library_works() {
  Case probe{"probe", members_around_a_large_one()};
  probe.faults = {{"AR_FAULT_READ_AT", "100"}};
  return run_case(probe, "1").result.exit_code == 1;
}

// Faults of the archive while it is read, too few descriptors, threads that
// cannot start: a threaded x ends as the serial one does.
TEST(ExtractThreads, FaultsAndLimitsLeaveWhatTheSerialRunLeaves) {
  if (!fault_library_works())
    GTEST_SKIP() << "the fault library cannot be preloaded here";
  std::vector<std::string> members = members_around_a_large_one();
  Layout layout = layout_of(members);
  size_t large = 40;
  std::vector<Case> table;
  auto add = [&](const std::string& label, Env faults, const std::string& prefix = "",
                 size_t cut_to = 0) {
    static std::deque<std::string> labels;  // Case keeps a pointer
    labels.push_back(label);
    Case test{labels.back().c_str(), members};
    test.setup = existing_targets;
    test.faults = std::move(faults);
    test.faults["AR_FAULT_UNUSED"] = "";  // keeps the library in every row
    test.shell_prefix = prefix;
    test.cut_to = cut_to;
    test.expected_status = -2;  // checked against the serial run only
    table.push_back(test);
  };
  add("cut in a header behind the large member", {}, "", layout.headers[large + 5] + 30);
  add("cut while the large member is read",
      {{"AR_FAULT_END_AT", std::to_string(layout.data[large] + (1 << 20))}});
  // Every read the serial run makes, every header, the large member's data.
  std::vector<size_t> offsets;
  {
    Sandbox box;
    box.write("lib.a", archive(members));
    box.mkdir("out");
    Result logged = extract_in_out(
        box, "", "x", {}, "1",
        {{"AR_FAULT_FILE", box.path("lib.a")}, {"AR_FAULT_LOG", box.path("reads")}});
    ASSERT_EQ(logged.exit_code, 0) << logged.err;
    std::istringstream reads(box.read("reads"));
    for (size_t offset, length; reads >> offset >> length;) offsets.push_back(offset);
  }
  for (size_t i = 0; i < layout.headers.size(); i += 20)
    offsets.push_back(layout.headers[i]);
  offsets.push_back(layout.headers[large + 1]);
  offsets.push_back(layout.data[large] + (2 << 20));
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  for (size_t offset : offsets)
    add("read error at " + std::to_string(offset),
        {{"AR_FAULT_READ_AT", std::to_string(offset)}});
  // UndefinedBehaviorSanitizer probes memory through a pipe, which a run
  // out of descriptors cannot make: its reports would be the difference.
  if (!kUnderAddressSanitizer)
    for (int limit = 4; limit <= 8; limit++)
      add("ulimit -n " + std::to_string(limit), {},
          "ulimit -n " + std::to_string(limit) + "; ");
  for (const char* threads : {"0", "1"})
    add(std::string("only ") + threads + " threads start",
        {{"AR_FAULT_THREADS", threads}});
  // Without the kernel copy, members go through a buffer of each thread's
  // own; workers that cannot have one must leave the work to the others.
  add("no kernel copy", {{"AR_FAULT_NO_KERNEL_COPY", "1"}});
  add("no kernel copy, workers short of memory",
      {{"AR_FAULT_NO_KERNEL_COPY", "1"}, {"AR_FAULT_WORKER_MALLOC", "1"}});
  compare_with_serial(table);
}

// The number of threads x starts, counted by strace: none on one or two
// CPUs or for a handful of members, one less than the CPUs otherwise but
// at most 3, and what AR_EXTRACT_THREADS or else AR_THREADS asks for (at
// most 8) whatever the CPUs.
TEST(ExtractThreads, ThreadCountFollowsTheCpusTheMembersAndTheEnvironment) {
  if (access("/usr/bin/strace", X_OK) != 0 || access("/usr/bin/taskset", X_OK) != 0)
    GTEST_SKIP() << "needs strace and taskset";
  cpu_set_t usable;
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &usable)) cpus.push_back(cpu);
  if (cpus.size() < 4) GTEST_SKIP() << "needs 4 CPUs";
  auto cpu_list = [&](size_t count) {
    std::string list;
    for (size_t i = 0; i < count; i++) list += (i ? "," : "") + std::to_string(cpus[i]);
    return list;
  };
  struct Row {
    size_t cpus;
    int members;
    std::optional<std::string> forced;
    int threads;
    std::optional<std::string> general = std::nullopt;  // AR_THREADS
  };
  std::vector<Row> rows = {
      {1, 300, std::nullopt, 0}, {2, 300, std::nullopt, 0}, {4, 300, std::nullopt, 3},
      {4, 10, std::nullopt, 0},  {1, 10, "3", 3},           {4, 300, "1", 0},
      {4, 300, "0", 0},          {1, 300, "99", 8},         {4, 300, "lots", 3},
  };
  if (cpus.size() >= 6) rows.push_back({6, 300, std::nullopt, 3});
  // AR_THREADS sets the count of every pooled command; x's own wins.
  rows.push_back({1, 10, std::nullopt, 5, "5"});
  rows.push_back({4, 300, "2", 2, "5"});
  rows.push_back({4, 300, std::nullopt, 0, "1"});
  for (const Row& row : rows) {
    Sandbox box;
    box.mkdir("out");
    box.write("lib.a", archive(many_members(row.members)));
    // LeakSanitizer cannot work under ptrace.
    Env env = {{"AR_EXTRACT_THREADS", row.forced},
               {"AR_THREADS", row.general},
               {"ASAN_OPTIONS", "detect_leaks=0"}};
    Result result =
        box.run_program("/usr/bin/taskset",
                        {"taskset", "-c", cpu_list(row.cpus), "strace", "-f", "-qq", "-o",
                         box.path("trace"), "-e", "trace=clone,clone3", "sh", "-c",
                         "cd out && exec \"$@\"", "sh", ar_program(), "x", "../lib.a"},
                        env);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::istringstream trace(box.read("trace"));
    int threads = 0;
    for (std::string line; std::getline(trace, line);)
      if (line.find("CLONE_THREAD") != std::string::npos) threads++;
    EXPECT_EQ(threads, row.threads) << row.cpus << " CPUs, " << row.members
                                    << " members, " << row.forced.value_or("unset");
  }
}

// A terminating signal in the middle of x, in one thread or on workers,
// over new files and over files that are there before: afterwards no file
// is cut short, each holds either the member's bytes or what it held
// before, and the signal has ended the run.
TEST(ExtractThreads, SignalsLeaveNoTargetHalfWritten) {
  std::map<std::string, std::string> contents;
  std::vector<std::string> members;
  for (int i = 0; i < 60; i++) {
    size_t size = i == 20 || i == 45 ? 4 << 20 : i % 7 == 0 ? 200 * 1024 + 1 : i * 97;
    std::string name = "s" + std::to_string(i) + ".o";
    contents[name] = data_for(i, size);
    members.push_back(short_member(name, contents[name]));
  }
  std::string bytes = archive(members);
  const std::vector<std::pair<const char*, int>> signals = {
      {"INT", SIGINT},   {"TERM", SIGTERM},     {"HUP", SIGHUP},   {"QUIT", SIGQUIT},
      {"PIPE", SIGPIPE}, {"USR1", SIGUSR1},     {"USR2", SIGUSR2}, {"ALRM", SIGALRM},
      {"XCPU", SIGXCPU}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}};
  bool checked_the_library = false;
  for (const auto& [label, number] : signals) {
    for (const char* at : {"1", "9", "45"}) {
      for (const char* threads : {"1", "4"}) {
        for (bool existing : {false, true}) {
          SCOPED_TRACE(std::string(label) + " at write " + at + ", " + threads +
                       " threads, " + (existing ? "existing" : "new") + " targets");
          Sandbox box;
          box.write("lib.a", bytes);
          box.mkdir("out");
          if (existing)
            for (const auto& [name, data] : contents)
              box.write("out/" + name, "old " + name);
          Result result = extract_in_out(
              box, "ulimit -c 0; ", "x", {}, threads,
              {{"AR_FAULT_SIGNAL", std::to_string(number)}, {"AR_FAULT_SIGNAL_AT", at}});
          if (!checked_the_library && result.exit_code == 0)
            GTEST_SKIP() << "the fault library cannot be preloaded here";
          checked_the_library = true;
          EXPECT_EQ(result.term_signal, number) << result.err;
          for (const std::string& name : box.list("out")) {
            ASSERT_TRUE(contents.count(name)) << name << " is no member";
            std::string left = box.read("out/" + name);
            EXPECT_TRUE(left == contents[name] || (existing && left == "old " + name))
                << name << " holds " << left.size() << " bytes";
          }
        }
      }
    }
  }
}

// Every signal whose default action ends the process (signal(7)), sent at
// the 25th write-like call: with the kernel copy refused, x copies the
// staged data in 128 KiB writes, so that call falls in the middle of the
// copy of a 4 MiB member into the longer file that was there (its data
// first staged in 8 writes of 512 KiB, as every large copy of member data
// between offsets that differ within a page). Serial and threaded, the file is then the
// old one or the new one, never a mixture, and the signal ends the run. Not here:
// SIGKILL, which no program can catch, and SIGSEGV, SIGBUS, SIGFPE and SIGILL, which x
// leaves at their default action (a fault raises them again at once); SIGXFSZ, which the
// program ignores so that a file-size limit fails a write, lets the run finish.
TEST(ExtractThreads, EverySignalThatEndsTheProcessLeavesTheFileOldOrNew) {
  if (!fault_library_works())
    GTEST_SKIP() << "the fault library cannot be preloaded here";
  std::vector<std::pair<std::string, int>> signals = {
      {"HUP", SIGHUP},   {"INT", SIGINT},       {"QUIT", SIGQUIT},     {"TRAP", SIGTRAP},
      {"ABRT", SIGABRT}, {"USR1", SIGUSR1},     {"USR2", SIGUSR2},     {"PIPE", SIGPIPE},
      {"ALRM", SIGALRM}, {"TERM", SIGTERM},     {"STKFLT", SIGSTKFLT}, {"XCPU", SIGXCPU},
      {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},     {"IO", SIGIO},
      {"PWR", SIGPWR},   {"SYS", SIGSYS}};
  for (int number = SIGRTMIN; number <= SIGRTMAX; number++)
    signals.emplace_back("RTMIN+" + std::to_string(number - SIGRTMIN), number);
  const std::string fresh = data_for(1, 4 << 20);
  const std::string old(5 << 20, 'o');
  const std::string bytes = archive({short_member("big.o", fresh)});
  for (const auto& [label, number] : signals) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE("SIG" + label + ", " + threads + " threads");
      Sandbox box;
      box.write("lib.a", bytes);
      box.write("out/big.o", old);
      Result result = extract_in_out(box, "ulimit -c 0; ", "x", {}, threads,
                                     {{"AR_FAULT_NO_KERNEL_COPY", "1"},
                                      {"AR_FAULT_SIGNAL", std::to_string(number)},
                                      {"AR_FAULT_SIGNAL_AT", "25"}});
      std::string left = box.read("out/big.o");
      size_t new_bytes = static_cast<size_t>(
          std::mismatch(left.begin(), left.end(), fresh.begin(), fresh.end()).first -
          left.begin());
      EXPECT_TRUE(left == fresh || left == old)
          << left.size() << " bytes, the first " << new_bytes << " of them new";
      if (number == SIGXFSZ) {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(left, fresh);
      } else {
        EXPECT_EQ(result.term_signal, number) << result.err;
      }
    }
  }
}

// A new file of a member over 8 MiB is given up between slices when a
// signal is caught; x then moves on past the member's data, so the signal
// ends the run and no header is read from inside the data. In one thread
// the signal is caught in the write that raised it, so nothing is left. On
// workers it is sent to the process and may be caught by another thread a
// little later: each member being written is finished or its new file
// removed, so out/ holds the members before some point, each whole, and
// never b.o without the large member before it.
TEST(ExtractThreads, ASignalDuringALargeNewFileEndsTheRunByThatSignal) {
  const std::string large = data_for(1, 9 << 20);
  using Listing = std::vector<std::string>;
  const std::vector<Listing> threaded_outcomes = {{}, {"large.o"}, {"b.o", "large.o"}};
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    Sandbox box;
    box.write("lib.a",
              archive({short_member("large.o", large), short_member("b.o", "B")}));
    box.mkdir("out");
    Result result = extract_in_out(
        box, "ulimit -c 0; ", "x", {}, threads,
        {{"AR_FAULT_SIGNAL", std::to_string(SIGINT)}, {"AR_FAULT_SIGNAL_AT", "1"}});
    if (result.exit_code == 0)
      GTEST_SKIP() << "the fault library cannot be preloaded here";
    EXPECT_EQ(result.term_signal, SIGINT) << result.err;
    EXPECT_EQ(result.err, "");
    Listing left = box.list("out");
    if (std::string(threads) == "1") {
      EXPECT_EQ(left, Listing{});
    } else {
      EXPECT_NE(std::find(threaded_outcomes.begin(), threaded_outcomes.end(), left),
                threaded_outcomes.end())
          << left.size() << " files left";
    }
    if (box.exists("out/large.o")) {
      EXPECT_EQ(box.read("out/large.o"), large);
    }
    if (box.exists("out/b.o")) {
      EXPECT_EQ(box.read("out/b.o"), "B");
    }
  }
}

// A signal that the caller ignores stays ignored: x runs to its end.
TEST(ExtractThreads, AnIgnoredSignalStaysIgnored) {
  Sandbox box;
  box.write("lib.a", archive(many_members(100)));
  box.mkdir("out");
  Result result = extract_in_out(
      box, "trap '' TERM; ", "x", {}, "4",
      {{"AR_FAULT_SIGNAL", std::to_string(SIGTERM)}, {"AR_FAULT_SIGNAL_AT", "5"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(box.list("out").size(), 100u);
}

// A read error inside a member's data, serial and threaded: a file that was
// there before keeps what it held, a new one is not left.
TEST(ExtractThreads, AnArchiveFaultLeavesAnExistingTargetAsItWas) {
  if (!fault_library_works())
    GTEST_SKIP() << "the fault library cannot be preloaded here";
  // Large members between keep the reader's read-ahead off the faulty data;
  // old.o is read into memory before its file is cut, large.o into a file.
  std::vector<std::string> members =
      many_members(20) +
      std::vector<std::string>{short_member("big1.o", data_for(5, 1 << 20)),
                               short_member("old.o", data_for(1, 9000)),
                               short_member("large.o", data_for(3, 3 << 20)),
                               short_member("new.o", data_for(2, 9000))};
  Layout layout = layout_of(members);
  struct Row {
    size_t member;
    const char* old_left;  // how old.o and large.o look afterwards
    const char* large_left;
  };
  size_t last = members.size() - 1;
  for (const Row& row : {Row{last - 2, "old.o 100644 14 1", "large.o 100644 16 1"},
                         Row{last - 1, "old.o 100644 9000 1", "large.o 100644 16 1"},
                         Row{last, "old.o 100644 9000 1", "large.o 100644 3145728 1"}}) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE("fault in member " + std::to_string(row.member) + ", " + threads +
                   " threads");
      Case test{"fault in the data", members};
      test.setup = [](const Sandbox& box) {
        box.write("out/old.o", "what was there");
        box.write("out/large.o", "large, but older");
      };
      // Past the read-ahead of the header, which may hold the start.
      size_t into = row.member == last - 1 ? size_t{1} << 20 : 5000;
      test.faults = {
          {"AR_FAULT_READ_AT", std::to_string(layout.data[row.member] + into)}};
      Outcome outcome = run_case(test, threads);
      EXPECT_EQ(outcome.result.exit_code, 1);
      EXPECT_NE(outcome.tree.find(row.old_left), std::string::npos) << outcome.tree;
      EXPECT_NE(outcome.tree.find(row.large_left), std::string::npos) << outcome.tree;
      EXPECT_EQ(outcome.tree.find("new.o"), std::string::npos) << outcome.tree;
    }
  }
}

}  // namespace
}  // namespace e2e
