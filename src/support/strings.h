// Strings: joined into newly allocated memory, and the last part of a path.
#pragma once

// Joins the strings up to the terminating null pointer into a new string.
char* join_strings(const char* first, ...) __attribute__((sentinel));

// The part of path after its last "/", or path itself.
const char* path_basename(const char* path);
