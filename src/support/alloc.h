// Allocation that never hands a failure back to its caller.
#pragma once
#include <cstddef>

void* xalloc(size_t size);
void* xrealloc(void* block, size_t size);

// Makes a failed operator new (a std::vector that cannot grow) end the run
// as xalloc does, through the fatal report and its rollbacks, instead of
// throwing where nothing catches.
void report_failed_operator_new();
