// Reading a range of a file ahead of its use. The helper fills two slots in
// turn: chunk k goes into slot k % 2 once the caller has asked for chunk
// k - 1, since that gives chunk k - 2, the slot's last one, back.
#include "support/read_ahead.h"

#include <pthread.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/alloc.h"
#include "support/io.h"
#include "support/thread_counts.h"

namespace {

struct Slot {
  char* bytes = nullptr;
  int64_t chunk = -1;  // the chunk it holds, once read
  size_t count = 0;
  bool read = false;  // false: the read failed, with error
  int error = 0;
};

struct ReadAhead {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  int64_t chunks = 0;
  int64_t asked = 0;    // chunks the caller has asked for
  bool failed = false;  // a chunk could not be read: none follows
  bool threaded = false;
  bool stopping = false;
  Slot slots[2];
  std::mutex lock;
  std::condition_variable changed;
  std::thread helper;
};

// Never destroyed: a fatal report may end the process while the helper
// runs, and a joinable thread must not meet its destructor then.
ReadAhead* ahead = new ReadAhead;

size_t chunk_length(int64_t chunk) {
  int64_t start = chunk * static_cast<int64_t>(READ_AHEAD_CHUNK);
  return static_cast<size_t>(
      std::min<int64_t>(ahead->length - start, static_cast<int64_t>(READ_AHEAD_CHUNK)));
}

void read_chunk(Slot* slot, int64_t chunk) {
  slot->count = chunk_length(chunk);
  int64_t at = ahead->offset + chunk * static_cast<int64_t>(READ_AHEAD_CHUNK);
  slot->read = read_all_at(ahead->fd, slot->bytes, slot->count, at);
  slot->error = slot->read ? 0 : errno;
}

void read_ahead_of_caller() {
  std::unique_lock<std::mutex> held(ahead->lock);
  for (int64_t chunk = 0; chunk < ahead->chunks; chunk++) {
    ahead->changed.wait(
        held, [chunk] { return ahead->stopping || chunk < 2 || ahead->asked >= chunk; });
    if (ahead->stopping) return;
    Slot& slot = ahead->slots[chunk % 2];
    held.unlock();
    Slot filled = slot;
    read_chunk(&filled, chunk);
    filled.chunk = chunk;
    held.lock();
    slot = filled;
    ahead->changed.notify_all();
    if (!filled.read) return;  // no chunk follows a failed one
  }
}

bool start_helper() {
  for (Slot& slot : ahead->slots)
    if (slot.bytes == nullptr) slot.bytes = static_cast<char*>(xalloc(READ_AHEAD_CHUNK));
  // Every signal waits for the main thread; the helper inherits the mask.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  bool started = true;
  try {
    ahead->helper = std::thread(read_ahead_of_caller);
  } catch (const std::system_error&) {
    started = false;  // read in the caller instead
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

}  // namespace

void read_ahead_begin(int fd, int64_t offset, int64_t length) {
  ahead->fd = fd;
  ahead->offset = offset;
  ahead->length = length;
  auto chunk = static_cast<int64_t>(READ_AHEAD_CHUNK);
  ahead->chunks = (length + chunk - 1) / chunk;
  ahead->asked = 0;
  ahead->failed = false;
  ahead->stopping = false;
  for (Slot& slot : ahead->slots) slot.chunk = -1;
  ahead->threaded = ahead->chunks > 2 && second_thread_allowed() && start_helper();
}

int read_ahead_next(const char** bytes, size_t* count) {
  int64_t chunk = ahead->asked;
  *count = 0;
  if (ahead->failed) {
    errno = 0;
    return -1;
  }
  if (chunk >= ahead->chunks) return 0;
  Slot* slot = &ahead->slots[chunk % 2];
  if (ahead->threaded) {
    std::unique_lock<std::mutex> held(ahead->lock);
    ahead->asked = chunk + 1;
    ahead->changed.notify_all();
    ahead->changed.wait(held, [slot, chunk] { return slot->chunk == chunk; });
  } else {
    if (slot->bytes == nullptr)
      slot->bytes = static_cast<char*>(xalloc(READ_AHEAD_CHUNK));
    ahead->asked = chunk + 1;
    read_chunk(slot, chunk);
  }
  if (!slot->read) {
    ahead->failed = true;
    errno = slot->error;
    return -1;
  }
  *bytes = slot->bytes;
  *count = slot->count;
  return 1;
}

void read_ahead_end() {
  if (ahead->threaded) {
    {
      std::lock_guard<std::mutex> held(ahead->lock);
      ahead->stopping = true;
    }
    ahead->changed.notify_all();
    ahead->helper.join();
    ahead->threaded = false;
  }
  ahead->fd = -1;
}
