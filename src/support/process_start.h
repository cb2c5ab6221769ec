// What the program puts right about the process it was started in, before
// it opens anything.
#pragma once

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that no archive or temporary file can get one of them and receive the
// program's output; and sets SIGCHLD back to its default, so that the
// index tool can be waited for. Ends the process with status 1 when
// /dev/null cannot be opened.
void prepare_process();
