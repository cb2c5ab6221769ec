// Header values of new members for reproducible archives: the modifier D
// and the SOURCE_DATE_EPOCH convention.
#pragma once
#include <sys/stat.h>
#include <cstdint>

// Parses a decimal integer, optionally negative, that fits the date field;
// false for anything else.
bool parse_source_date_epoch(const char* text, int64_t* value);

// The file status whose values a new member's header takes: under D date 0,
// owner 0, group 0 and mode 644; otherwise the file's own, with the date no
// later than SOURCE_DATE_EPOCH when that is set.
struct stat stored_member_status(const struct stat& file_status);
