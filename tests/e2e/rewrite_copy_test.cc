// The copy back of d, m and r over an archive of many small members: the
// archive comes out byte for byte as it must, in the plain form and in the
// System V variant (whose every "/N" reference may move), with the undo
// journal and without one, and the calls that read, write or position do
// not grow with the number of members.
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr int kMembers = 3000;
// Far fewer calls than one per member: the counts grow with the bytes
// moved (a few hundred KiB here), not with the members.
constexpr int kMostCalls = kMembers / 10;

struct FixtureMember {
  std::string name;
  std::string data;
  char pad = '\n';
};

// Small members of odd and even sizes, some odd ones with a pad byte that
// is not a newline (a copy makes it one), a few long names, and two members
// large enough to be copied in the kernel.
std::vector<FixtureMember> fixture_members() {
  std::vector<FixtureMember> members;
  for (int i = 0; i < kMembers; i++) {
    std::ostringstream name;
    name << "m" << i << (i % 4 == 1 ? "_with_a_long_name.o" : ".o");
    size_t size = i == 700 || i == 2100 ? 100 * 1024 + 1 : 100 + (i * 37) % 300;
    std::string data(size, static_cast<char>('a' + i % 26));
    data[0] = static_cast<char>(i & 0xff);
    members.push_back({name.str(), data, i % 9 == 0 ? 'x' : '\n'});
  }
  return members;
}

// The archive of members in order: the plain form (long names after the
// header), or the variant's (a "//" table in member order, "/N" fields).
// With the pads kept, as the fixture; without, as the program writes them.
std::string build(const std::vector<FixtureMember>& members, bool variant,
                  bool keep_pads) {
  std::string names, bytes;
  for (const FixtureMember& member : members) {
    MemberOptions options;
    if (keep_pads) options.pad = member.pad;
    bool long_name = member.name.size() > 15;
    if (!variant) {
      bytes += long_name ? long_member(member.name, member.data, 0, options)
                         : short_member(member.name, member.data, options);
      continue;
    }
    std::string field = member.name + "/";
    if (long_name) {
      field = "/" + std::to_string(names.size());
      names += member.name + "/\n";
    }
    bytes += short_member(field, member.data, options);
  }
  if (!variant || names.empty()) return "!<arch>\n" + bytes;
  return "!<arch>\n" + name_table_member(names) + bytes;
}

struct Traced {
  Result result;
  int calls = 0;
};

// Runs ar under strace, counting the calls that read, write or position
// (linkat is traced only so that it can be refused).
std::optional<Traced> traced_ar(const Sandbox& box, const std::vector<std::string>& args,
                                const std::string& inject) {
  if (access("/usr/bin/strace", X_OK) != 0) return std::nullopt;
  std::vector<std::string> argv = {
      "strace",
      "-f",
      "-qq",
      "-o",
      box.path("trace"),
      "-e",
      "trace=read,pread64,write,pwrite64,writev,copy_file_range,lseek,linkat"};
  if (!inject.empty()) argv.insert(argv.end(), {"-e", inject});
  argv.push_back(ar_program());
  argv.insert(argv.end(), args.begin(), args.end());
  Traced traced{
      box.run_program("/usr/bin/strace", argv, {{"ASAN_OPTIONS", "detect_leaks=0"}})};
  std::istringstream trace(box.read("trace"));
  for (std::string line; std::getline(trace, line);)
    if (line.rfind("linkat", 0) != 0) traced.calls++;
  return traced;
}

TEST(RewriteCopy, ManySmallMembersComeOutWholeWithFewCalls) {
  const std::vector<FixtureMember> old = fixture_members();
  const FixtureMember replacement{"m1500.o", std::string(333, 'R')};
  auto without = [&](size_t index) {
    std::vector<FixtureMember> members = old;
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(index));
    return members;
  };
  auto moved_to_end = [&](size_t index) {
    std::vector<FixtureMember> members = without(index);
    members.push_back(old[index]);
    return members;
  };
  std::vector<FixtureMember> replaced = old;
  replaced[1500].data = replacement.data;
  struct Case {
    const char* what;
    std::string command;
    std::string operand;
    std::vector<FixtureMember> after;
  } cases[] = {
      // Every member moves, and in the variant every reference with it.
      {"d of the first long name", "dS", "m1_with_a_long_name.o", without(1)},
      {"d in the middle", "dS", "m1501_with_a_long_name.o", without(1501)},
      {"d of a large member", "dS", "m700.o", without(700)},
      {"m to the end", "mS", "m9_with_a_long_name.o", moved_to_end(9)},
      {"r in the middle", "rS", replacement.name, replaced},
  };
  const struct {
    const char* what;
    std::string inject;
  } journals[] = {
      {"with a journal", ""},
      // A journal that cannot be linked into place is given up: the kept
      // members are staged instead.
      {"without a journal", "inject=linkat:error=EPERM"},
  };
  for (bool variant : {false, true})
    for (const auto& journal : journals)
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (variant ? ", variant, " : ", plain, ") +
                     journal.what);
        Sandbox box;
        box.write("lib.a", build(old, variant, true));
        box.write(replacement.name, replacement.data);
        std::optional<Traced> run =
            traced_ar(box, {c.command, "lib.a", c.operand}, journal.inject);
        if (!run) GTEST_SKIP() << "needs strace";
        ASSERT_EQ(run->result.exit_code, 0) << run->result.err;
        std::string expected = build(c.after, variant, false);
        if (c.command == "rS") {
          size_t at = expected.find(build({replacement}, variant, false).substr(8));
          ASSERT_NE(at, std::string::npos);
          std::string fresh_member =
              variant ? short_member(replacement.name + "/", replacement.data,
                                     file_options(box, replacement.name))
                      : fresh(box, replacement.name);
          expected.replace(at, fresh_member.size(), fresh_member);
        }
        EXPECT_TRUE(box.read("lib.a") == expected);
        EXPECT_LT(run->calls, kMostCalls);
        EXPECT_EQ(box.list(),
                  (std::vector<std::string>{"lib.a", replacement.name, "trace"}));
      }
}

}  // namespace
}  // namespace e2e
