// The archive's rollback: on a fatal report, cuts the archive back to where
// an append stands (q: to before the failing member; an appending r: to the
// old length). The appender and rewrite_prepare_append arm it; its state is
// in archive/run_flags.h, written here alone.
#pragma once
#include <cstdint>

// Registers the rollback with the fatal reports; archive_open's first step,
// before anything can arm it.
void append_rollback_register();
// From now on a fatal report cuts the archive open on fd back to length.
void append_rollback_arm(int fd, int64_t length);
// Moves the armed cut to length, on the same descriptor.
void append_rollback_move(int64_t length);
// No cut any more: the appended bytes stay.
void append_rollback_disarm();
