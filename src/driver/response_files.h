// Response files: an argument "@FILE" stands for the words that FILE holds,
// as the other programs of a toolchain read them, so that a build system
// can pass a long list of objects in a file.
#pragma once

// How deep response files may name further response files.
inline constexpr int kResponseFileDepthLimit = 16;

// argv with every argument after argv[0] of the form "@FILE" replaced by
// the words of FILE, read again where a word is itself "@OTHER". Words are
// separated by white space; single and double quotes group, and a
// backslash takes the next character as it is, inside quotes too. An
// argument stays as it is where a file named "@FILE" exists or where FILE
// does not. Sets *argc; argv itself is returned when nothing changes. The
// vector and its words live until the process ends. A response file that
// cannot be read, holds a NUL byte or an unterminated quote, names itself
// again, or nests too deep ends the run with status 1 and a message that
// names it.
char** expand_response_files(int* argc, char** argv);
