// A few windows of files read ahead, the one used longest ago taken anew.
#include "support/read_window.h"

#include <cstring>

#include "support/alloc.h"
#include "support/io.h"

namespace {

struct Window {
  int fd = -1;
  int64_t offset = 0;
  size_t length = 0;
  uint64_t last_use = 0;
  char* bytes = nullptr;  // kWindowSize, made on first use
};

constexpr size_t kWindowSize = 2 * kWindowPieceLimit;

// One file may have several windows: the System V variant's new headers
// and the members behind them both come from the staging file.
struct Windows {
  Window windows[3];
  uint64_t uses = 0;
};

Windows windows;

// A window of fd that holds the count bytes at offset, read ahead from
// offset into the window used longest ago when none does; nullptr when
// they cannot be read so.
const Window* window_holding(int fd, int64_t offset, size_t count) {
  Window* oldest = &windows.windows[0];
  for (Window& window : windows.windows) {
    if (window.fd == fd && offset >= window.offset &&
        offset + static_cast<int64_t>(count) <=
            window.offset + static_cast<int64_t>(window.length)) {
      window.last_use = ++windows.uses;
      return &window;
    }
    if (window.last_use < oldest->last_use) oldest = &window;
  }
  if (oldest->bytes == nullptr) oldest->bytes = static_cast<char*>(xalloc(kWindowSize));
  oldest->fd = -1;
  size_t got = read_at_most(fd, oldest->bytes, kWindowSize, offset);
  if (got < count) return nullptr;
  *oldest = Window{fd, offset, got, ++windows.uses, oldest->bytes};
  return oldest;
}

}  // namespace

bool read_through_window(int fd, int64_t offset, char* bytes, size_t count) {
  const Window* window =
      count <= kWindowPieceLimit ? window_holding(fd, offset, count) : nullptr;
  if (window == nullptr) return read_all_at(fd, bytes, count, offset);
  memcpy(bytes, window->bytes + (offset - window->offset), count);
  return true;
}

void read_windows_forget() {
  for (Window& window : windows.windows) window = Window{-1, 0, 0, 0, window.bytes};
}
