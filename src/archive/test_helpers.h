// For unit tests: member headers built from text, as any writer could lay
// them out, and the small file and text helpers the tests share.
#pragma once
#include <cstddef>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "archive/archive.h"
#include "archive/header_layout.h"
#include "support/io.h"

// Pads text with spaces to width, or cuts it there, as a header field.
inline std::string field(const std::string& text, size_t width) {
  std::string padded = text;
  padded.resize(width, ' ');
  return padded;
}

inline std::string field(const std::string& text, HeaderField where) {
  return field(text, static_cast<size_t>(where.width));
}

// A 60-byte header with the fields written exactly as given.
inline std::string header(const std::string& name, const std::string& size,
                          const std::string& terminator = "`\n",
                          const std::string& date = "1187804340",
                          const std::string& uid = "501", const std::string& gid = "20",
                          const std::string& mode = "100644") {
  const HeaderLayout& layout = HEADER_LAYOUT;
  return field(name, layout.name) + field(date, layout.date) + field(uid, layout.uid) +
         field(gid, layout.gid) + field(mode, layout.mode) + field(size, layout.size) +
         terminator;
}

// text with the characters that a regular expression gives a meaning
// escaped, to be matched literally.
inline std::string escape_for_regex(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The whole file at path; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Opens archive_path as archive_open does an archive with no journal beside
// it, for the tests of the format alone.
inline int open_test_archive(int mode) {
  archive_register_rollback();
  int fd = open_regular_file(archive_path, mode);
  if (fd == -1) fail_to_open(archive_path);
  archive_lock_for(fd, mode);
  archive_check_signature(fd);
  archive_attach(fd, mode);
  return fd;
}
