// Reading a range of a file ahead of its use. With S slots, chunk k goes
// into slot k % S, once the caller has asked for chunk k - S + 1, since
// that gives chunk k - S, the slot's last one, back. Helpers take the
// chunks in turn; the caller takes them in order.
#include "support/read_ahead.h"

#include <pthread.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/fatal.h"
#include "support/io.h"
#include "support/thread_counts.h"

struct ReadAhead {
  struct Slot {
    char* bytes = nullptr;
    int64_t chunk = -1;  // the chunk it holds, once read
    size_t count = 0;    // the bytes read
    bool cut = false;    // the file ended or a read failed (error) behind them
    int error = 0;
  };

  size_t chunk_size = 0;
  int most_helpers = 0;
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  int64_t chunks = 0;
  int64_t asked = 0;       // chunks the caller has asked for
  int64_t handed_out = 0;  // chunks the helpers have taken to read
  bool failed = false;     // a chunk was cut short: none follows
  int failure = 0;         // the errno of the call after it (0: the end)
  bool stopping = false;
  std::vector<Slot> slots;
  std::vector<std::thread> helpers;
  std::mutex lock;
  // Each side is woken only when the other has something for it: a slot
  // given back, the chunk the caller waits for.
  std::condition_variable slot_given_back;
  std::condition_variable chunk_read;
  int helpers_waiting = 0;
  int64_t caller_waits_for = -1;
};

namespace {

// Every record made, so that a fatal report joins their helpers before the
// process ends (a rollback that has nothing to undo).
std::vector<ReadAhead*>* every_read_ahead = new std::vector<ReadAhead*>;

void end_every_read_ahead() {
  int saved = errno;
  for (ReadAhead* ahead : *every_read_ahead) read_ahead_end(ahead);
  errno = saved;
}

size_t chunk_length(const ReadAhead& ahead, int64_t chunk) {
  auto size = static_cast<int64_t>(ahead.chunk_size);
  return static_cast<size_t>(std::min<int64_t>(ahead.length - chunk * size, size));
}

// Reads as pread does: the bytes before the file's end or a failing read
// count, and the end or the failure comes after them.
void read_chunk(const ReadAhead& ahead, ReadAhead::Slot* slot, int64_t chunk) {
  size_t wanted = chunk_length(ahead, chunk);
  int64_t at = ahead.offset + chunk * static_cast<int64_t>(ahead.chunk_size);
  slot->count = read_at_most(ahead.fd, slot->bytes, wanted, at);
  slot->cut = slot->count < wanted;
  slot->error = slot->cut ? errno : 0;
}

// Whether the slot of chunk has been given back by the caller.
bool slot_free(const ReadAhead& ahead, int64_t chunk) {
  auto slots = static_cast<int64_t>(ahead.slots.size());
  return chunk < slots || ahead.asked >= chunk - slots + 2;
}

void read_ahead_of_caller(ReadAhead* ahead) {
  std::unique_lock<std::mutex> held(ahead->lock);
  for (;;) {
    while (!ahead->stopping && ahead->handed_out < ahead->chunks &&
           !slot_free(*ahead, ahead->handed_out)) {
      ahead->helpers_waiting++;
      ahead->slot_given_back.wait(held);
      ahead->helpers_waiting--;
    }
    if (ahead->stopping || ahead->handed_out >= ahead->chunks) return;
    int64_t chunk = ahead->handed_out++;
    ReadAhead::Slot& slot =
        ahead->slots[static_cast<size_t>(chunk) % ahead->slots.size()];
    ReadAhead::Slot filled = slot;
    held.unlock();
    read_chunk(*ahead, &filled, chunk);
    filled.chunk = chunk;
    held.lock();
    slot = filled;
    if (ahead->caller_waits_for == chunk) ahead->chunk_read.notify_one();
  }
}

int helpers_wanted(const ReadAhead& ahead) {
  if (ahead.chunks <= 2) return 0;
  return helper_threads(
      forced_threads,
      {.most_forced = ahead.most_helpers, .most = ahead.most_helpers, .fewest_cpus = 2});
}

// Whether the slots from first on have their memory (made once, kept).
bool slots_ready(ReadAhead* ahead, size_t first) {
  for (size_t i = first; i < ahead->slots.size(); i++) {
    ReadAhead::Slot& slot = ahead->slots[i];
    if (slot.bytes == nullptr) slot.bytes = static_cast<char*>(malloc(ahead->chunk_size));
    if (slot.bytes == nullptr) return false;
  }
  return true;
}

void start_helpers(ReadAhead* ahead, int wanted) {
  if (!slots_ready(ahead, 1)) return;  // short of memory: the caller reads
  fatal_add_rollback(end_every_read_ahead);
  // Every signal waits for the main thread; the helpers inherit the mask.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  for (int i = 0; i < wanted; i++) {
    try {
      ahead->helpers.emplace_back(read_ahead_of_caller, ahead);
    } catch (const std::system_error&) {
      break;  // as many as the system gives; none: the caller reads
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

ReadAhead* read_ahead_make(size_t chunk_size, int most_helpers) {
  auto* ahead = new ReadAhead;
  every_read_ahead->push_back(ahead);
  ahead->chunk_size = chunk_size;
  ahead->most_helpers = std::max(most_helpers, 1);
  ahead->slots.resize(static_cast<size_t>(ahead->most_helpers) + 1);
  return ahead;
}

bool read_ahead_begin(ReadAhead* ahead, int fd, int64_t offset, int64_t length,
                      bool helpers) {
  if (ahead->slots[0].bytes == nullptr) {
    ahead->slots[0].bytes = static_cast<char*>(malloc(ahead->chunk_size));
    if (ahead->slots[0].bytes == nullptr) return false;
  }
  ahead->fd = fd;
  ahead->offset = offset;
  ahead->length = length;
  auto size = static_cast<int64_t>(ahead->chunk_size);
  ahead->chunks = (length + size - 1) / size;
  ahead->asked = 0;
  ahead->handed_out = 0;
  ahead->failed = false;
  ahead->failure = 0;
  ahead->stopping = false;
  for (ReadAhead::Slot& slot : ahead->slots) slot.chunk = -1;
  int wanted = helpers ? helpers_wanted(*ahead) : 0;
  if (wanted > 0) start_helpers(ahead, wanted);
  return true;
}

int read_ahead_next(ReadAhead* ahead, const char** bytes, size_t* count) {
  int64_t chunk = ahead->asked;
  *count = 0;
  if (ahead->failed) {
    errno = ahead->failure;
    ahead->failure = 0;  // then only the end
    return -1;
  }
  if (chunk >= ahead->chunks) return 0;
  // Alone, the caller reads every chunk into the first slot.
  size_t index =
      ahead->helpers.empty() ? 0 : static_cast<size_t>(chunk) % ahead->slots.size();
  ReadAhead::Slot* slot = &ahead->slots[index];
  if (!ahead->helpers.empty()) {
    std::unique_lock<std::mutex> held(ahead->lock);
    ahead->asked = chunk + 1;  // gives back the slot of chunk - 1
    if (ahead->helpers_waiting > 0) ahead->slot_given_back.notify_one();
    while (slot->chunk != chunk) {
      ahead->caller_waits_for = chunk;
      ahead->chunk_read.wait(held);
    }
    ahead->caller_waits_for = -1;
  } else {
    ahead->asked = chunk + 1;
    read_chunk(*ahead, slot, chunk);
  }
  if (slot->cut) {
    ahead->failed = true;
    ahead->failure = slot->error;
    if (slot->count == 0) return read_ahead_next(ahead, bytes, count);
  }
  *bytes = slot->bytes;
  *count = slot->count;
  return 1;
}

void read_ahead_end(ReadAhead* ahead) {
  if (!ahead->helpers.empty()) {
    {
      std::lock_guard<std::mutex> held(ahead->lock);
      ahead->stopping = true;
    }
    ahead->slot_given_back.notify_all();
    for (std::thread& helper : ahead->helpers) helper.join();
    ahead->helpers.clear();
  }
  ahead->fd = -1;
}
