// The margin a growing file needs, and the file system's free space.
#include "support/free_space.h"

#include <sys/statvfs.h>

// Indirect blocks take at most 1/256 of the data (1 KiB blocks of 4-byte
// block numbers); four times that, and 64 KiB for the last partial block
// and the inode's own blocks.
static constexpr uint64_t kMarginDivisor = 64;
static constexpr uint64_t kMarginBytes = uint64_t{64} * 1024;

uint64_t free_space_needed(int64_t growth) {
  if (growth <= 0) return 0;
  uint64_t bytes = static_cast<uint64_t>(growth);
  return bytes + bytes / kMarginDivisor + kMarginBytes;
}

bool free_space_suffices(int64_t growth, uint64_t available_bytes) {
  return free_space_needed(growth) <= available_bytes;
}

bool free_space_allows(int fd, int64_t growth) {
  struct statvfs status;
  if (fstatvfs(fd, &status) != 0) return true;
  uint64_t available;
  if (__builtin_mul_overflow(static_cast<uint64_t>(status.f_bavail),
                             static_cast<uint64_t>(status.f_frsize), &available))
    return true;
  return free_space_suffices(growth, available);
}
