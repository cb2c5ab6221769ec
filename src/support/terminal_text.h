// Names from an archive or the command line, made safe to show on a
// terminal: control bytes and broken UTF-8 become backslash escapes, so a
// hostile name can neither drive the terminal nor fake a line of output.
#pragma once
#include <cstdio>
#include <string>

// text as it is to be printed on stream: text itself unless the stream's
// descriptor is a terminal, else the escaped form. The result stays valid
// until the second call after this one, so two names fit in one printf.
const char* shown_text(FILE* stream, const char* text);

// The escaped form of text: bytes 0x00-0x1f and 0x7f, the C1 controls
// (U+0080-U+009F) and every byte of an invalid UTF-8 sequence as \ooo, a
// backslash as \\; valid UTF-8 unchanged.
std::string escape_for_terminal(const char* text);

// Forgets which descriptors are terminals, for unit tests.
void terminal_text_reset_for_testing();
