// Strings joined into newly allocated memory.
#pragma once

// Joins the strings up to the terminating null pointer into a new string.
char* join_strings(const char* first, ...) __attribute__((sentinel));
