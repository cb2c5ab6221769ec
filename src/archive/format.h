// The archive's format: its signature, the forms of a member's name, the pad
// byte, and the record of a member as its header gives it.
#pragma once
#include <cstdint>

#include "archive/header_layout.h"

inline constexpr char ARCHIVE_MAGIC[] = "!<arch>\n";
inline constexpr int ARCHIVE_MAGIC_LENGTH = 8;
inline constexpr char LONG_NAME_PREFIX[] = "#1/";
inline constexpr int LONG_NAME_PREFIX_LENGTH = sizeof LONG_NAME_PREFIX - 1;
inline constexpr char PAD_BYTE = '\n';
inline constexpr int MAX_NAME_AREA = 1024;
inline constexpr uint32_t FAT_MAGIC = 0xcafebabe;

struct Member {
  int64_t size;              // data length, name area excluded
  int64_t date;              // seconds since 1970-01-01 UTC
  int32_t name_area_length;  // L of a long name, 0 for a short name
  int32_t gid;
  int32_t uid;
  uint16_t mode;
  char name[MAX_NAME_AREA + 1];
};
