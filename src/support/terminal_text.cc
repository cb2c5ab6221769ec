// The escapes of control bytes and broken UTF-8, applied only where the
// stream is a terminal.
#include "support/terminal_text.h"

#include <unistd.h>
#include <cerrno>

// Length of the valid UTF-8 sequence at s (2 to 4), or 0 when the bytes
// there are no valid multi-byte sequence: overlong forms, surrogates and
// code points beyond U+10FFFF included.
static int utf8_sequence_length(const unsigned char* s) {
  auto continuation = [](unsigned char byte) { return (byte & 0xc0) == 0x80; };
  unsigned char lead = s[0];
  if (lead >= 0xc2 && lead <= 0xdf) return continuation(s[1]) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
    unsigned char high = lead == 0xed ? 0x9f : 0xbf;
    if (s[1] < low || s[1] > high || !continuation(s[2])) return 0;
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
    if (s[1] < low || s[1] > high || !continuation(s[2]) || !continuation(s[3])) return 0;
    return 4;
  }
  return 0;
}

static void append_octal(std::string* out, unsigned char byte) {
  out->push_back('\\');
  out->push_back(static_cast<char>('0' + (byte >> 6)));
  out->push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
  out->push_back(static_cast<char>('0' + (byte & 7)));
}

std::string escape_for_terminal(const char* text) {
  std::string out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  while (*s != '\0') {
    unsigned char byte = *s;
    // 0 for a byte that starts no valid UTF-8 sequence.
    int length = byte < 0x80 ? 1 : utf8_sequence_length(s);
    if (byte == '\\') {
      out += "\\\\";
      s++;
    } else if (byte < 0x20 || byte == 0x7f || length == 0) {
      append_octal(&out, byte);
      s++;
    } else if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      s++;
    } else if (byte == 0xc2 && s[1] <= 0x9f) {  // a C1 control
      append_octal(&out, s[0]);
      append_octal(&out, s[1]);
      s += 2;
    } else {
      out.append(reinterpret_cast<const char*>(s), static_cast<size_t>(length));
      s += length;
    }
  }
  return out;
}

// -1 not looked up yet, else whether the descriptor is a terminal.
static int terminal_state[3] = {-1, -1, -1};

void terminal_text_reset_for_testing() {
  for (int& state : terminal_state) state = -1;
}

// Keeps errno: the callers are about to report it.
static bool is_terminal(int fd) {
  int saved_errno = errno;
  bool terminal;
  if (fd < 0 || fd > 2) {
    terminal = fd >= 0 && isatty(fd);
  } else {
    if (terminal_state[fd] < 0) terminal_state[fd] = isatty(fd) ? 1 : 0;
    terminal = terminal_state[fd] == 1;
  }
  errno = saved_errno;
  return terminal;
}

const char* shown_text(FILE* stream, const char* text) {
  if (!is_terminal(fileno(stream))) return text;
  static std::string slots[2];
  static int next_slot = 0;
  std::string& slot = slots[next_slot];
  next_slot = 1 - next_slot;
  slot = escape_for_terminal(text);
  return slot.c_str();
}
