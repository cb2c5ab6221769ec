// Member headers are read through one buffer filled with positioned reads,
// so walking an archive of small members costs one read per many members
// and skipping a member costs no system call at all. A large archive of
// small members is streamed instead: read in chunks from there to its end,
// ahead on helper threads, and the buffer is then the chunk itself.
#include "archive/reader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/format.h"
#include "archive/reports.h"
#include "archive/variant.h"
#include "options/run_options.h"
#include "support/io.h"
#include "support/read_ahead.h"

Member current_member;
char header_buffer[HEADER_SIZE + 1];

namespace {

constexpr int64_t kBufferSize = int64_t{128} * 1024;
// A header far behind the buffered bytes is read with a small read (the
// header and a usual name area): a large read would mostly bring in data
// that is skipped, and its copying costs more than the call.
constexpr int64_t kFarGap = int64_t{16} * 1024;
constexpr int64_t kSmallRead = 512;
// A stream starts where this much of the archive is left, and starts again
// where the reader jumps further ahead than its chunks reach.
constexpr int64_t kStreamChunk = 2 * kBufferSize;
constexpr int64_t kStreamAtLeast = 4 * kStreamChunk;
constexpr int kStreamHelpers = 3;
constexpr int64_t kStreamJump = 4 * kStreamChunk;

struct Stream {
  ReadAhead* chunks = nullptr;  // made on first use
  bool helpers_allowed = true;
  bool active = false;
  int64_t chunk_start = 0;
  int64_t chunk_length = -1;  // -1: no chunk taken yet
  const char* chunk = nullptr;
  // The end was met, or a read cut short: the helpers are joined, and
  // plain reads go on from there.
  bool over = false;
};

struct Reader {
  int fd = -1;
  int64_t position = 0;               // logical offset in the archive
  int64_t member_offset = 0;          // header offset of the current member
  bool after_large_member = false;    // the member before it was passed over
  bool skipped_large_member = false;  // this one is being passed over
  int64_t file_length = 0;
  bool length_known = false;
  int64_t buffer_offset = 0;  // archive offset of data[0]
  int64_t buffer_length = 0;
  const char* data = buffer;  // the buffer, or a chunk of the stream
  Stream stream;
  char buffer[kBufferSize];
};

Reader reader;

void end_stream() {
  if (reader.stream.active) read_ahead_end(reader.stream.chunks);
  reader.stream.active = false;
}

// Starts a stream at offset; false when it cannot have its memory.
bool start_stream(int64_t offset) {
  end_stream();
  Stream& stream = reader.stream;
  if (stream.chunks == nullptr)
    stream.chunks = read_ahead_make(static_cast<size_t>(kStreamChunk), kStreamHelpers);
  if (!read_ahead_begin(stream.chunks, reader.fd, offset, reader.file_length - offset,
                        stream.helpers_allowed)) {
    stream.over = true;  // no memory for it: plain reads
    return false;
  }
  stream.active = true;
  stream.chunk_start = offset;
  stream.chunk_length = -1;
  return true;
}

// Takes the stream's next chunk; false at its end. A failed read ends the
// run as the reader's own would; the file ending early ends the stream.
bool next_chunk() {
  Stream& stream = reader.stream;
  if (stream.over) return false;
  size_t count = 0;
  int got = read_ahead_next(stream.chunks, &stream.chunk, &count);
  if (stream.chunk_length >= 0) stream.chunk_start += stream.chunk_length;
  stream.chunk_length = got > 0 ? static_cast<int64_t>(count) : 0;
  if (got > 0) return true;
  int error = got < 0 ? errno : 0;
  stream.over = true;
  end_stream();
  if (error != 0) {
    errno = error;
    fail_with_path(archive_path);
  }
  return false;
}

// Whether the stream gives [offset, ...): it runs, or can start, there.
bool stream_serves(int64_t offset) {
  Stream& stream = reader.stream;
  if (stream.active && offset >= stream.chunk_start &&
      offset <
          stream.chunk_start + std::max<int64_t>(stream.chunk_length, 0) + kStreamJump)
    return true;
  if (stream.over || !reader.length_known || reader.file_length - offset < kStreamAtLeast)
    return false;
  return start_stream(offset);
}

// Makes [offset, offset + count) available from the stream as far as the
// file holds it: in the chunk itself where it lies in one, else gathered
// into the buffer.
const char* fetch_from_stream(int64_t offset, int64_t count, int64_t* available) {
  Stream& stream = reader.stream;
  while (stream.chunk_length < 0 || offset >= stream.chunk_start + stream.chunk_length)
    if (!next_chunk()) break;
  int64_t in_chunk =
      stream.chunk_start + std::max<int64_t>(stream.chunk_length, 0) - offset;
  if (in_chunk >= count) {
    reader.data = stream.chunk;
    reader.buffer_offset = stream.chunk_start;
    reader.buffer_length = stream.chunk_length;
    *available = count;
    return stream.chunk + (offset - stream.chunk_start);
  }
  int64_t gathered = 0;
  if (in_chunk > 0) {
    memcpy(reader.buffer, stream.chunk + (offset - stream.chunk_start),
           static_cast<size_t>(in_chunk));
    gathered = in_chunk;
    if (next_chunk()) {
      int64_t more = std::min(stream.chunk_length, kBufferSize - gathered);
      memcpy(reader.buffer + gathered, stream.chunk, static_cast<size_t>(more));
      gathered += more;
    }
  }
  reader.data = reader.buffer;
  reader.buffer_offset = offset;
  reader.buffer_length = gathered;
  *available = std::min(gathered, count);
  return reader.buffer;
}

// Makes [offset, offset + count) available in the buffer as far as the file
// holds it; returns a pointer to it and the number of bytes there.
const char* reader_fetch(int64_t offset, int64_t count, int64_t* available) {
  if (offset >= reader.buffer_offset &&
      offset + count <= reader.buffer_offset + reader.buffer_length) {
    *available = count;
    return reader.data + (offset - reader.buffer_offset);
  }
  // Far behind the buffered bytes, or behind a large member passed over
  // unread, the members are large: read little. So is the first read,
  // which cannot tell yet, and would otherwise bring in the buffer's pages
  // for one header.
  int64_t gap = offset - (reader.buffer_offset + reader.buffer_length);
  bool large_members =
      reader.buffer_length == 0 || gap > kFarGap || reader.after_large_member;
  int64_t want = large_members ? kSmallRead : kBufferSize;
  if (want < count) want = count;
  if (want > kBufferSize) want = kBufferSize;
  if (want == kBufferSize && stream_serves(offset))
    return fetch_from_stream(offset, count, available);
  ssize_t got = retry_interrupted(
      [&] { return pread(reader.fd, reader.buffer, static_cast<size_t>(want), offset); });
  if (got < 0) fail_with_path(archive_path);
  reader.data = reader.buffer;
  reader.buffer_offset = offset;
  reader.buffer_length = got;
  *available = got < count ? got : count;
  return reader.buffer;
}

// Reads count bytes (at most the buffer's size) at the reader's position.
int64_t reader_read(char* destination, int64_t count) {
  int64_t available;
  const char* bytes = reader_fetch(reader.position, count, &available);
  memcpy(destination, bytes, static_cast<size_t>(available));
  reader.position += available;
  return available;
}

// Parses a field as strtoll parses it, without running into the next field.
// A field that starts with a digit is read here: strtoll would read the same
// digits and stop at the same place, and a field is too narrow to overflow.
int64_t parse_field(HeaderField field, int base) {
  const char* text = header_buffer + field.offset;
  if (text[0] >= '0' && text[0] < '0' + base) {
    int64_t value = 0;
    for (int at = 0; at < field.width && text[at] >= '0' && text[at] < '0' + base; at++)
      value = value * base + (text[at] - '0');
    return value;
  }
  char scratch[16];
  static_assert(HEADER_LAYOUT.size.width < sizeof scratch &&
                HEADER_LAYOUT.date.width < sizeof scratch);
  memcpy(scratch, header_buffer + field.offset, static_cast<size_t>(field.width));
  scratch[field.width] = '\0';
  return strtoll(scratch, nullptr, base);
}

}  // namespace

void reader_attach(int fd) {
  end_stream();
  reader.stream.over = false;
  // Field by field: clearing the buffer would only cost its pages.
  reader.member_offset = 0;
  reader.after_large_member = false;
  reader.skipped_large_member = false;
  reader.file_length = 0;
  reader.length_known = false;
  reader.buffer_offset = 0;
  reader.buffer_length = 0;
  reader.data = reader.buffer;
  variant_attach(fd);
  reader.fd = fd;
  reader.position = ARCHIVE_MAGIC_LENGTH;
  struct stat status;
  if (fd >= 0 && fstat(fd, &status) == 0) {
    reader.file_length = status.st_size;
    reader.length_known = true;
  }
}

void archive_read_ahead_on_helpers(bool allowed) {
  reader.stream.helpers_allowed = allowed;
}

int reader_fd() { return reader.fd; }
void reader_advance(int64_t count) { reader.position += count; }

int64_t archive_length() { return reader.file_length; }
int64_t member_offset() { return reader.member_offset; }
int64_t member_position() { return reader.position; }

int64_t member_stored_length() {
  int64_t size_field = current_member.size + current_member.name_area_length;
  return HEADER_SIZE + size_field +
         member_pad_length(current_member.name_area_length, current_member.size);
}

bool member_read_header() {
  reader.after_large_member = reader.skipped_large_member;
  reader.skipped_large_member = false;
  reader.member_offset = reader.position;
  // The archive is locked, so its length stays: no read is needed to find
  // the end.
  if (reader.length_known && reader.position >= reader.file_length) return false;
  int64_t got = reader_read(header_buffer, HEADER_SIZE);
  // Where the length is known, the end is found above: a read that meets it
  // here before that length means the file was cut while it was read.
  if (got == 0 && !reader.length_known) return false;
  if (got < HEADER_SIZE) fail_bad_format();
  const char* terminator = header_buffer + HEADER_LAYOUT.terminator.offset;
  if (terminator[0] != '`' || terminator[1] != '\n') fail_bad_format();

  Member& member = current_member;
  member.date = parse_field(HEADER_LAYOUT.date, 10);
  member.uid = static_cast<int32_t>(parse_field(HEADER_LAYOUT.uid, 10));
  member.gid = static_cast<int32_t>(parse_field(HEADER_LAYOUT.gid, 10));
  member.mode = static_cast<uint16_t>(parse_field(HEADER_LAYOUT.mode, 8) & 0xffff);
  member.size = parse_field(HEADER_LAYOUT.size, 10);
  if (header_buffer[0] == ' ') fail_bad_format();
  // A negative size would walk the reader backwards, maybe onto itself.
  if (member.size < 0) fail_bad_format();
  // A member is whole or not there: data cut off by the end of the file is a
  // damaged archive, for a listing too.
  if (reader.length_known &&
      member.size > reader.file_length - reader.member_offset - HEADER_SIZE)
    fail_bad_format();

  if (memcmp(header_buffer, LONG_NAME_PREFIX, LONG_NAME_PREFIX_LENGTH) == 0) {
    // Read at full width first: a length that wraps around an int would
    // pass the range test.
    long long wide_length = strtoll(header_buffer + LONG_NAME_PREFIX_LENGTH, nullptr, 10);
    if (wide_length < 1 || wide_length > MAX_NAME_AREA) fail_bad_format();
    int length = static_cast<int>(wide_length);
    member.name_area_length = length;
    if (member.size < length) fail_bad_format();
    if (reader_read(member.name, length) < length) fail_bad_format();
    member.name[length] = '\0';
    member.size -= length;
  } else {
    member.name_area_length = 0;
    memcpy(member.name, header_buffer + HEADER_LAYOUT.name.offset,
           HEADER_LAYOUT.name.width);
    int end = HEADER_LAYOUT.name.width;
    while (member.name[end - 1] == ' ') end--;
    member.name[end] = '\0';
  }
  // The other variant's symbol and name tables are no members.
  MemberPlace place{reader.member_offset, reader.position, member_stored_length()};
  if (!variant_adopt_member(member, place)) {
    member_skip();
    return member_read_header();
  }
  return true;
}

void member_skip() {
  int64_t step = current_member.size +
                 member_pad_length(current_member.name_area_length, current_member.size);
  reader.skipped_large_member = step > kFarGap;
  reader.position += step;
}

bool archive_byte_at(int64_t offset, char* byte) {
  int64_t available;
  const char* bytes = reader_fetch(offset, 1, &available);
  if (available == 0) return false;
  *byte = *bytes;
  return true;
}

// Sends the buffered part of [position, position + count) to dst and
// advances past it; returns the count sent, or -1 when the write failed.
static int64_t write_buffered(int dst, int64_t count) {
  int64_t buffered_end = reader.buffer_offset + reader.buffer_length;
  if (reader.position < reader.buffer_offset || reader.position >= buffered_end) return 0;
  int64_t length = buffered_end - reader.position;
  if (length > count) length = count;
  if (!write_all(dst, reader.data + (reader.position - reader.buffer_offset),
                 static_cast<size_t>(length)))
    return -1;
  reader.position += length;
  return length;
}

const char* archive_bytes_buffered(int64_t count) {
  if (reader.position < reader.buffer_offset ||
      reader.position + count > reader.buffer_offset + reader.buffer_length)
    return nullptr;
  return reader.data + (reader.position - reader.buffer_offset);
}

int64_t archive_copy_out(int dst, int64_t count) {
  int64_t done = write_buffered(dst, count);
  if (done < 0) return -1;
  bool reached_end = false;
  int64_t moved = kernel_copy_from_offset(reader.fd, reader.position, dst, count - done,
                                          &reached_end);
  reader.position += moved;
  done += moved;
  // Where the kernel does not copy (a pipe, a terminal), the bytes go
  // through the header buffer, which then also holds the next headers.
  while (done < count && !reached_end) {
    int64_t available;
    int64_t want = count - done < kBufferSize ? count - done : kBufferSize;
    reader_fetch(reader.position, want, &available);
    if (available == 0) break;
    int64_t sent = write_buffered(dst, want);
    if (sent < 0) return -1;
    done += sent;
  }
  return done;
}
