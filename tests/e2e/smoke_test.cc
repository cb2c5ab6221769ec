/*
 * Runs the program on an archive built from literal bytes and checks that `-t` prints a short name
 * and a seventeen-character one whole, in stored order.
 */
#include "e2e/harness.h"

namespace e2e {
namespace {

TEST(Smoke, ListsAnArchiveBuiltFromBytes) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "abc"),
                              long_member("a_seventeen_chars", "")}));
  Result r = box.ar({"-t", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "foo.o\na_seventeen_chars\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace e2e
