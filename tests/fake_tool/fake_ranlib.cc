// Index tool for the end-to-end tests. It appends its argument vector, one
// argument per line and a line "--" after them, to the file named by
// FAKE_RANLIB_LOG, then ends as FAKE_RANLIB_END asks: "exit:N", "signal:N",
// or by default with status 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
  if (const char* log = getenv("FAKE_RANLIB_LOG")) {
    if (FILE* file = fopen(log, "a")) {
      for (int i = 0; i < argc; i++) fprintf(file, "%s\n", argv[i]);
      fputs("--\n", file);
      fclose(file);
    }
  }
  const char* end = getenv("FAKE_RANLIB_END");
  if (end != nullptr && strncmp(end, "exit:", 5) == 0) return atoi(end + 5);
  if (end != nullptr && strncmp(end, "signal:", 7) == 0) {
    int number = atoi(end + 7);
    signal(number, SIG_DFL);
    kill(getpid(), number);
    pause();
  }
  return 0;
}
