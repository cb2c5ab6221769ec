// Appending new members from files behind the archive's end (q, and r when
// every new member goes at the end). Headers, name areas, the data of small
// files and pad bytes are gathered into large writes; the data of a large
// file goes by the kernel copy. The offsets are known, so nothing seeks.
//
// Bytes reach the archive later than their member is taken, so the member's
// reports (its v line, its warnings) wait as well: they come out in operand
// order once the bytes before them are written, and before a fatal report
// exactly up to the failing member. Output, status and archive are those of
// writing each member at once.
#pragma once
#include <sys/stat.h>
#include <cstddef>
#include <cstdint>

// What differs between the commands that append, given by the command.
struct AppendStyle {
  const char* verb = nullptr;  // of the v line: "VERB - PATH"
  // The v line comes before the open, for a file that cannot be opened as
  // well; otherwise only after a successful open.
  bool line_before_open = false;
  // A fault cuts the archive back to before the failing member; otherwise
  // the caller's rollback stands.
  bool cut_back_on_fault = false;
};

// One operand's file as prepared for appending: opened, its status taken
// and, for a small file, its data read. Preparing touches nothing shared,
// so that any thread may do it.
struct AppendFile {
  const char* path = nullptr;
  int fd = -1;         // open while the kernel copy has yet to take the data
  int open_errno = 0;  // when not opened: the errno, 0 for not a regular file
  bool opened = false;
  struct stat status {};
  // A small file's bytes: data_read of status.st_size were read; fewer when
  // the file ended early or a read failed (read_errno).
  char* data = nullptr;
  int64_t data_read = 0;
  int read_errno = 0;
};

// Whether a file of this size has its data read by the preparer (at most
// append_small_file_limit bytes) rather than copied by the kernel.
inline constexpr int64_t append_small_file_limit = int64_t{128} * 1024;
inline bool append_reads_data(int64_t size) { return size <= append_small_file_limit; }

// Opens path and takes its status (open_regular_file's rules); the result
// goes into file. Reports nothing.
void append_open(AppendFile* file, const char* path);
// Reads a small file's data into buffer (room for status.st_size bytes) and
// closes the file. Reports nothing.
void append_read(AppendFile* file, char* buffer);

// Starts appending at offset end of the archive open on archive_fd.
void append_begin(int archive_fd, int64_t end, const AppendStyle& style);
// Opens, reads and appends the operand's file in this thread. Returns false
// when the file was left out (its warning waits with the other reports).
bool append_operand(const char* operand);
// Appends a file prepared elsewhere (append_open, and append_read for a
// small one); the next in operand order. Its data must stay until the next
// append_flush or append_finish. Closes its descriptor. Returns false when
// it was left out.
bool append_prepared(AppendFile* file);
// Writes what is gathered: the data of the files prepared so far is no
// longer needed. Every fault ends the process.
void append_flush();
// Writes what is gathered and makes the reports still waiting. Every fault
// before or here ends the process.
void append_finish();
