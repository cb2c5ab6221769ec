// Files made without a name (O_TMPFILE) and, where made linkable, given one
// later in a single step.
#pragma once
#include <sys/types.h>

// A new, empty file in directory that has no name at all (O_TMPFILE), open
// for reading and writing with mode (less the umask); -1 with errno set when
// the file system cannot make one. Only a linkable one can later be given a
// name, through link_nameless_file.
int open_nameless_file(const char* directory, mode_t mode, bool linkable);

// Gives a linkable nameless file the name path, never over an existing one
// (errno EEXIST then). False with errno set when it cannot.
bool link_nameless_file(int fd, const char* path);
