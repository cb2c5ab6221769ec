// For unit tests: a new, empty directory of their own under the system's
// temporary directory.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

// The new directory's path, beginning with stem; empty when none can be made.
inline std::string make_test_directory(const char* stem) {
  std::string directory =
      (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
  return mkdtemp(directory.data()) != nullptr ? directory : std::string();
}
