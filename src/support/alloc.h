// Allocation that never hands a failure back to its caller.
#pragma once
#include <cstddef>

void* xalloc(size_t size);
void* xrealloc(void* block, size_t size);
