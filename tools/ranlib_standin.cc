// Stand-in for the target toolchain's index tool, for machines that do not
// have that toolchain. It takes "-q" or "-f" and the archive, and checks that
// the archive reads cleanly from its signature to the end of its last
// member; it rebuilds nothing.
#include <fcntl.h>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "update/archive_open.h"

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "-q") != 0 && strcmp(argv[1], "-f") != 0)) {
    fprintf(stderr, "usage: %s -q|-f archive\n", argv[0]);
    return 1;
  }
  archive_path = argv[2];
  int fd = archive_open(O_RDONLY);
  while (member_read_header()) {
    if (member_offset() + member_stored_length() > archive_length()) fail_bad_format();
    member_skip();
  }
  archive_close(fd);
  return 0;
}
