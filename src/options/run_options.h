// The process-wide option state of one run: the driver fills it from the
// command line before a command starts; every other layer only reads it.
#pragma once
#include <cstdint>

inline constexpr uint32_t OPT_AFTER = 0x1;
inline constexpr uint32_t OPT_BEFORE = 0x2;
inline constexpr uint32_t OPT_QUIET_CREATE = 0x4;
inline constexpr uint32_t OPT_DELETE = 0x8;
inline constexpr uint32_t OPT_MOVE = 0x10;
inline constexpr uint32_t OPT_KEEP_DATE = 0x20;
inline constexpr uint32_t OPT_PRINT = 0x40;
inline constexpr uint32_t OPT_QUICK_APPEND = 0x80;
inline constexpr uint32_t OPT_REPLACE = 0x100;
inline constexpr uint32_t OPT_LIST = 0x200;
inline constexpr uint32_t OPT_TRUNCATE_NAMES = 0x400;
inline constexpr uint32_t OPT_NEWER_ONLY = 0x800;
inline constexpr uint32_t OPT_VERBOSE = 0x1000;
inline constexpr uint32_t OPT_EXTRACT = 0x2000;
inline constexpr uint32_t OPT_INDEX = 0x4000;
// D and U: each clears the other, so whichever came last is set.
inline constexpr uint32_t OPT_DETERMINISTIC = 0x8000;
inline constexpr uint32_t OPT_NOT_DETERMINISTIC = 0x10000;

// a, b and i: a position operand comes before the archive.
inline constexpr uint32_t OPT_POSITIONS = OPT_AFTER | OPT_BEFORE;

extern uint32_t option_flags;
// The position member of a, b and i: the operand as given, and its last
// path component; null without those modifiers.
extern const char* position_operand;
extern const char* position_name;
// The archive operand.
extern const char* archive_path;
// The directory that l chose for temporary files ("."); null otherwise.
extern const char* temp_dir;
// SOURCE_DATE_EPOCH, read by q and r before the command runs: the latest
// date a new member may carry.
extern bool source_date_epoch_set;
extern int64_t source_date_epoch;
// AR_SYNC=1: an update forces its journal, then the archive, to the device
// at the steps that keep a power cut from leaving neither archive.
extern bool sync_updates;
