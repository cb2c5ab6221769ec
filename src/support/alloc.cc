// xalloc and xrealloc, which end the run when memory cannot be had, and
// the handler for a failed operator new.
#include "support/alloc.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "support/fatal.h"

void* xalloc(size_t size) {
  if (size == 0) return nullptr;
  void* block = malloc(size);
  if (block == nullptr) die_with_errno("virtual memory exhausted (malloc failed)");
  return block;
}

void* xrealloc(void* block, size_t size) {
  if (block == nullptr) return xalloc(size);
  void* resized = realloc(block, size);
  if (resized == nullptr) die_with_errno("virtual memory exhausted (realloc failed)");
  return resized;
}

static void operator_new_failed() {
  errno = ENOMEM;
  die_with_errno("virtual memory exhausted (operator new failed)");
}

void report_failed_operator_new() { std::set_new_handler(operator_new_failed); }
