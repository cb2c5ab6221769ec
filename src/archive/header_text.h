// For the tests' archive builders, unit and end-to-end alike: a 60-byte
// member header made from text, every field written exactly as given (so
// hostile values go in as text), filled with spaces or cut to its width.
// Header-only on archive/header_layout.h, so that the end-to-end harness
// can use it too.
#pragma once
#include <cstddef>
#include <string>

#include "archive/header_layout.h"

// Pads text with spaces to width, or cuts it there, as a header field.
inline std::string field(const std::string& text, size_t width) {
  std::string padded = text.substr(0, width);
  padded.resize(width, ' ');
  return padded;
}

inline std::string field(const std::string& text, HeaderField where) {
  return field(text, static_cast<size_t>(where.width));
}

// The fields of a header, in their order in it: a test names the ones it
// sets (header({.name = "a.o", .size = "4"})), the others keep these.
struct HeaderText {
  std::string name;
  std::string date = "1187804340";
  std::string uid = "501";
  std::string gid = "20";
  std::string mode = "100644";
  std::string size = "0";
  std::string terminator = "`\n";
};

inline std::string header(const HeaderText& text) {
  const HeaderLayout& layout = HEADER_LAYOUT;
  return field(text.name, layout.name) + field(text.date, layout.date) +
         field(text.uid, layout.uid) + field(text.gid, layout.gid) +
         field(text.mode, layout.mode) + field(text.size, layout.size) +
         field(text.terminator, layout.terminator);
}
