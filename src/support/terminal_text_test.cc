// Unit tests of terminal text: control bytes, broken UTF-8, valid text.
#include "support/terminal_text.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(EscapeForTerminalTest, EscapesControlsAndBrokenUtf8Only) {
  const std::pair<std::string, std::string> cases[] = {
      {"foo.o", "foo.o"},
      {"", ""},
      {"a b~", "a b~"},
      // C0 controls and DEL.
      {"\x1b[31mred", "\\033[31mred"},
      {"a\nb\rc\td", "a\\012b\\015c\\011d"},
      {"\x01\x1f\x7f", "\\001\\037\\177"},
      {"back\\slash", "back\\\\slash"},
      // Valid UTF-8 passes, from two to four bytes.
      {"caf\xc3\xa9.o", "caf\xc3\xa9.o"},
      {"\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      // C1 controls, as UTF-8 and as lone bytes.
      {"\xc2\x80x\xc2\x9b", "\\302\\200x\\302\\233"},
      {"\x9b"
       "31m",
       "\\23331m"},
      {"\x80\x9f", "\\200\\237"},
      // Invalid sequences: every byte of them, then text goes on.
      {"\xe2\x82"
       "A",
       "\\342\\202A"},
      {"\xc0\xaf", "\\300\\257"},                    // overlong "/"
      {"\xe0\x80\xaf", "\\340\\200\\257"},           // overlong, three bytes
      {"\xed\xa0\x80", "\\355\\240\\200"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\364\\220\\200\\200"},  // beyond U+10FFFF
      {"\xf5\xff\xfe", "\\365\\377\\376"},
      {"end\xc3", "end\\303"},  // cut off by the end of the name
      {"\xf0\x9f\x98", "\\360\\237\\230"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(escape_for_terminal(text.c_str()), expected) << text;
}

TEST(ShownTextTest, EscapesOnlyOnATerminal) {
  terminal_text_reset_for_testing();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  FILE* piped = fdopen(pipe_fds[1], "w");
  const char* name = "evil\x1b]0;title\a.o";
  errno = EINVAL;
  EXPECT_EQ(shown_text(piped, name), name);  // the very bytes, no copy
  EXPECT_EQ(errno, EINVAL);                  // left for the report that follows
  fclose(piped);
  close(pipe_fds[0]);

  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master == -1) GTEST_SKIP() << "no pseudo-terminal";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_NE(slave, -1);
  FILE* terminal = fdopen(slave, "w");
  // Two results stay valid side by side.
  const char* first = shown_text(terminal, name);
  const char* second = shown_text(terminal, "a\nb");
  EXPECT_STREQ(first, "evil\\033]0;title\\007.o");
  EXPECT_STREQ(second, "a\\012b");
  fclose(terminal);
  close(master);
}

}  // namespace
