// The archive code's fatal reports, in the BSD style of support/fatal.h:
// "short-name: path: system text", after fatal_hook and the rollbacks.
#pragma once

[[noreturn]] void fail_with_path(const char* path);
// The report for archive_path with EINVAL: not an archive, or a damaged one.
[[noreturn]] void fail_bad_format();
// Reports "path: text" and ends the run as fail_with_path does.
[[noreturn]] void fail_with_text(const char* path, const char* text);
// The report for a failed open_regular_file: the system's text, or "not a
// regular file" when errno is 0.
[[noreturn]] void fail_to_open(const char* path);
