// join_strings and path_basename.
#include "support/strings.h"

#include <cstdarg>
#include <cstring>

#include "support/alloc.h"

// Joins strings in two passes over the arguments, one to measure and one to copy, and finds a
// path's last part without copying.
char* join_strings(const char* first, ...) {
  if (first == nullptr) {
    char* empty = static_cast<char*>(xalloc(1));
    empty[0] = '\0';
    return empty;
  }
  size_t total = strlen(first);
  va_list args;
  va_start(args, first);
  for (const char* part = va_arg(args, const char*); part != nullptr;
       part = va_arg(args, const char*))
    total += strlen(part);
  va_end(args);

  char* joined = static_cast<char*>(xalloc(total + 1));
  // stpcpy returns the address of the terminator it wrote, where the next part goes on.
  char* end = stpcpy(joined, first);
  va_start(args, first);
  for (const char* part = va_arg(args, const char*); part != nullptr;
       part = va_arg(args, const char*))
    end = stpcpy(end, part);
  va_end(args);
  return joined;
}

// The result points into path, so it lives no longer than path does.
const char* path_basename(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}
