#include "support/alloc.h"

#include <cstdlib>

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
