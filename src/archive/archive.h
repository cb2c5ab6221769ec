// The archive file: its format, opening and locking, the member reader and
// the fatal reporters of the archive code.
#pragma once
#include <sys/types.h>
#include <climits>
#include <cstdint>

#include "archive/header_layout.h"
#include "options/run_options.h"  // archive_path, the archive worked on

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

extern Member current_member;
// The raw header last read, or the header of the new member being written;
// one byte more for the formatter's terminating NUL.
extern char header_buffer[HEADER_SIZE + 1];
extern int archive_opened_for_update;

// Set by archive_open when it created the archive.
extern bool archive_was_created;

// Set once this run has created the archive or written to it, so that a
// command that changed it and still failed gets its index rebuilt.
extern bool archive_changed;

// The steps of opening the archive, which archive_open (update/archive_open.h)
// takes in order with the journal's own between them.
//
// Registers the archive's rollback with the fatal reports; the first step,
// before anything can arm it.
void archive_register_rollback();
// Creates the missing archive_path with its signature in one step, where the
// links end when archive_path is a dangling symbolic link, and notes it in
// archive_was_created and archive_changed ("creating archive" unless c).
// Returns the locked descriptor behind the signature, or -1 when another
// process created the archive first.
int archive_create();
// Takes the lock an open with mode takes: shared for O_RDONLY, exclusive
// otherwise.
void archive_lock_for(int fd, int mode);
// Reads and checks the signature at the descriptor's position.
void archive_check_signature(int fd);
// Makes fd the archive the reader reads, opened for update under O_RDWR.
void archive_attach(int fd, int mode);
void archive_close(int fd);

// Takes or changes the archive's lock (LOCK_SH or LOCK_EX) without waiting,
// failing as archive_open does when another run holds it.
void archive_lock(int fd, int operation);

// The name that archive_path's chain of symbolic links ends in (archive_path
// itself when it is none), where a relative target counts from the
// directory of its link. False with errno set when it cannot be followed.
bool archive_link_target(char (&path)[PATH_MAX]);

// The directory part of path ("." when it has none), for a file made beside
// it.
void archive_directory_of(const char* path, char* directory, size_t size);

// Length of the archive when it was opened.
int64_t archive_length();

// Reads the next header of the archive that archive_open last opened into
// header_buffer and current_member. Returns 1, or 0 at the end of the
// archive.
int member_read_header();
// Passes over the current member's data and pad byte.
void member_skip();
// Offset of the current member's header in the archive.
int64_t member_offset();
// Offset of the reader: the current member's first data byte after
// member_read_header, the next header after member_skip.
int64_t member_position();
// The stored length of the current member: header, size field and pad byte.
int64_t member_stored_length();
// Reads one byte of the archive at offset through the reader's buffer.
// Returns 1, 0 at the end of the file; errors end the process.
int archive_byte_at(int64_t offset, char* byte);
// The count bytes at the reader's position when the reader's buffer holds
// them all (read along with the headers), else null; reads nothing, so that
// a caller reads no more of the archive than a copy of the member would. The
// reader does not move, and the bytes stay valid until the next read of the
// archive.
const char* archive_bytes_buffered(int64_t count);
// Copies count bytes of the archive from the reader's position to dst,
// advancing the reader. Returns the bytes copied (fewer at the end of the
// file) or -1 on a write error; read errors end the process.
int64_t archive_copy_out(int dst, int64_t count);
// Whether the reader, streaming a large archive of small members, reads
// ahead on helper threads (the default) or alone: x, whose workers take the
// CPUs, says no. Either way it reads the same bytes and meets the same
// faults.
void archive_read_ahead_on_helpers(bool allowed);

// The archive's rollback, registered with support/fatal.h by archive_open:
// while non-negative, a fatal report first cuts the archive back to this
// length (a member being appended that must not stay half-written).
extern int64_t archive_rollback_length;
extern int archive_rollback_fd;
// Set when that cut failed, so that the archive still holds a part of the
// member: the journal of the append then stays for the next command.
extern bool archive_rollback_failed;

// The archive code's fatal reports, in the BSD style of support/fatal.h:
// "short-name: path: system text", after fatal_hook and the rollbacks.
[[noreturn]] void fail_with_path(const char* path);
[[noreturn]] void fail_bad_format();
// Reports "path: text" and ends the run as fail_with_path does.
[[noreturn]] void fail_with_text(const char* path, const char* text);
// The report for a failed open_regular_file: the system's text, or "not a
// regular file" when errno is 0.
[[noreturn]] void fail_to_open(const char* path);
