// Temporary files: created in the chosen directory without a name (or
// unlinked at once where the file system cannot do that), so that none ever
// outlives the process.
#pragma once
#include <sys/types.h>

// A new, empty, nameless file open for reading and writing; never returns on
// failure.
int temp_file_create();

// A new, empty file in directory that has no name at all (O_TMPFILE), open
// for reading and writing with mode (less the umask); -1 with errno set when
// the file system cannot make one. Only a linkable one can later be given a
// name, through link_nameless_file.
int open_nameless_file(const char* directory, mode_t mode, bool linkable);

// Gives a linkable nameless file the name path, never over an existing one
// (errno EEXIST then). False with errno set when it cannot.
bool link_nameless_file(int fd, const char* path);

// Forgets the TMPDIR lookup, for unit tests.
void temp_file_reset_for_testing();
