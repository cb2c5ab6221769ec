// For unit tests: member headers built from text, as any writer could lay
// them out (archive/header_text.h, which the end-to-end tests share), the
// small file and text helpers the tests share, and the fixture of a test
// that works on an archive file of its own.
#pragma once
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "archive/header_layout.h"
#include "archive/header_text.h"
#include "archive/open_steps.h"
#include "archive/reports.h"
#include "archive/run_flags.h"
#include "options/run_options.h"
#include "support/io.h"
#include "support/test_directory.h"

// text with the characters that a regular expression gives a meaning
// escaped, to be matched literally.
inline std::string escape_for_regex(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A short-form member as a plain writer lays it out: date, owner and group
// 0, mode 644, the data, and the pad byte when the size is odd.
inline std::string plain_member(const std::string& name, const std::string& data) {
  std::string bytes = header({.name = name,
                              .date = "0",
                              .uid = "0",
                              .gid = "0",
                              .mode = "644",
                              .size = std::to_string(data.size())}) +
                      data;
  if (data.size() % 2) bytes += '\n';
  return bytes;
}

// The whole file at path; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Opens archive_path as archive_open does an archive with no journal beside
// it, for the tests of the format alone (no rollback registered: they append
// nothing).
inline int open_test_archive(int mode) {
  int fd = open_regular_file(archive_path, mode);
  if (fd == -1) fail_to_open(archive_path);
  archive_lock_for(fd, mode);
  archive_check_signature(fd);
  archive_attach(fd, mode);
  return fd;
}

// A test with a directory of its own, under the system's temporary one,
// and archive_path naming lib.a in it; both are forgotten after each test.
class ArchiveFileTest : public ::testing::Test {
 protected:
  explicit ArchiveFileTest(const char* name) : name_(name) {}
  void SetUp() override {
    std::string directory = make_test_directory(name_);
    ASSERT_FALSE(directory.empty());
    directory_ = directory;
    path_ = directory_ + "/lib.a";
    archive_path = path_.c_str();
    archive_run_flags_reset();
  }
  void TearDown() override {
    std::filesystem::remove_all(directory_);
    archive_path = nullptr;
    archive_run_flags_reset();
  }
  // Writes the signature and body as the archive.
  void write_archive(const std::string& body) const {
    std::ofstream(path_, std::ios::binary) << ARCHIVE_MAGIC << body;
  }

  std::string directory_, path_;

 private:
  const char* name_;
};
