// Writing members and copying member data, with the pad byte that keeps
// every stored length even.
#pragma once
#include <sys/stat.h>
#include <cstdint>

inline constexpr int PAD_ON_READ = 1;
inline constexpr int PAD_ON_WRITE = 2;

// The endpoints of one copy of member bytes. The archive as a source is read
// through the member reader, at its position.
struct copy_spec {
  int source_fd;
  const char* source_name;
  int dest_fd;
  const char* dest_name;
  int pad_flags;
};

// Opens a member file given on the command line for reading. Only a regular
// file is taken: a FIFO, a device, a socket or a directory is refused, and
// nothing blocks on it. Returns the descriptor, or -1 after a warning that
// names the path (the system's text, or "not a regular file"). When status
// is given, it receives the opened file's fstat.
int member_file_open(const char* path, struct stat* status = nullptr);
// member_file_open's warning for a failed open: error is its errno, 0 for a
// file that is not a regular one.
void warn_open_failed(const char* path, int error);

// Writes a new member from the file open on the source descriptor, status
// its fstat (member_file_open gives it). Every failure ends the process.
void member_write_new(const copy_spec& transfer, const struct stat& status);

// The header (and name area) of such a member alone, for a caller that
// copies its data later; returns the name area's length.
int member_write_new_header(const copy_spec& transfer, const struct stat& status);

// Copies size data bytes and handles the pad byte as the flags say (a pad
// byte written goes by size alone: no name area went before the data).
// Every failure ends the process.
void member_copy_data(const copy_spec& transfer, int64_t size);

// Formats the header of a new member named name (a last path component)
// into header_buffer; returns the name-area length, 0 for the short forms.
// Values that do not fit their fields end the process with errno EFBIG or
// EOVERFLOW reported for path.
int format_new_header(const char* name, const struct stat& status, const char* path);

// format_new_header without reports: returns -1 with errno EFBIG or
// EOVERFLOW for values that do not fit, or EINVAL for a name with a newline
// that must go into the variant's name table, and tells in *truncation_warned
// whether T shortened a name of more than 15 characters (the caller then
// warns with warn_name_truncated).
int format_header_checked(const char* name, const struct stat& status,
                          bool* truncation_warned);
// "warning: NAME truncated to FIRST-15", between flushes of stdout and
// stderr.
void warn_name_truncated(const char* name);
