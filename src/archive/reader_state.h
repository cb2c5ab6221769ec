// The archive reader's buffer, shared by the reader and the steps of an open.
#pragma once
#include <cstdint>

// Makes fd the archive that member_read_header and friends read, positioned
// behind the signature; -1 detaches the reader.
void reader_attach(int fd);

// The descriptor the reader reads, -1 when none.
int reader_fd();
// Moves the reader's position forward by count bytes.
void reader_advance(int64_t count);
