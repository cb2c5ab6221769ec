// The member reader: walks the headers of the archive that archive_attach
// gave it, and reads and copies out the members' data.
#pragma once
#include <cstdint>

#include "archive/format.h"

// The member the last member_read_header read (written by the reader alone).
extern Member current_member;
// The raw header last read, or the header of the new member being written;
// one byte more for the formatter's terminating NUL. Written by the reader
// and by the member writer's header formatter.
extern char header_buffer[HEADER_SIZE + 1];

// Length of the archive when it was opened.
int64_t archive_length();

// Reads the next header of the archive that archive_open last opened into
// header_buffer and current_member. False at the end of the archive.
bool member_read_header();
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
// False at the end of the file; errors end the process.
bool archive_byte_at(int64_t offset, char* byte);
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

// For the open steps and the member writer, which share the reader's
// descriptor and position.
//
// Makes fd the archive that member_read_header and friends read, positioned
// behind the signature; -1 detaches the reader.
void reader_attach(int fd);
// The descriptor the reader reads, -1 when none.
int reader_fd();
// Moves the reader's position forward by count bytes.
void reader_advance(int64_t count);
