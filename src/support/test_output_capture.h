// For unit tests: redirects a descriptor (standard error or output) to a
// file until finish() returns what was written to it.
#pragma once
#include <unistd.h>
#include <cstdio>
#include <string>

class OutputCapture {
 public:
  OutputCapture(int fd, FILE* stream) : fd_(fd), stream_(stream) {
    fflush(stream_);
    saved_ = dup(fd_);
    FILE* file = tmpfile();
    capture_ = dup(fileno(file));
    fclose(file);
    dup2(capture_, fd_);
  }
  std::string finish() {
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    std::string text;
    char buffer[512];
    ssize_t got;
    lseek(capture_, 0, SEEK_SET);
    while ((got = read(capture_, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    close(capture_);
    return text;
  }

 private:
  int fd_;
  FILE* stream_;
  int saved_;
  int capture_;
};
