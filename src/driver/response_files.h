// Response files: an argument "@FILE" stands for the words that FILE holds,
// as the other programs of a toolchain read them, so that a build system
// can pass a long list of objects in a file.
#pragma once

#include <cstddef>

// How deep response files may name further response files.
inline constexpr int kResponseFileDepthLimit = 16;
// The most that the response files of one run may hold together, and the
// most words they may give (those that name further files included): a
// little above what the kernel lets a command line hold, 6 MiB of words
// and their pointers, so that files that name each other again and again,
// or a device that never ends, stop the run soon.
inline constexpr size_t kResponseFileByteLimit = size_t{8} << 20;
inline constexpr size_t kResponseFileWordLimit = size_t{1} << 20;

// argv with every argument after argv[0] of the form "@FILE" replaced by
// the words of FILE, read again where a word is itself "@OTHER". Words are
// separated by white space; single and double quotes group, and a
// backslash takes the next character as it is, inside quotes too. An
// argument stays as it is where a file named "@FILE" exists or where FILE
// does not. Sets *argc; argv itself is returned when nothing changes. The
// vector and its words live until the process ends. Each file is read to
// its end, a FIFO's writer waited for. A response file that cannot be
// read, holds a NUL byte or an unterminated quote, names itself again,
// nests too deep, or takes the run's response files past one of the limits
// above ends the run with status 1 and a message that names it.
char** expand_response_files(int* argc, char** argv);
