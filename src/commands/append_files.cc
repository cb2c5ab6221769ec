// The loop of q and the appending r: batches of member files opened and
// read on the worker pool, handed to the appender in operand order.
#include "commands/append_files.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "commands/worker_pool.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/signals.h"
#include "support/thread_counts.h"
#include "update/member_append.h"

namespace {

// A job is a batch of operands, so that the pool's hand-over costs little
// beside the four calls that a small file takes. A batch's data is bounded
// by kBatchBytes (beyond it, the main thread reads a file itself), and so is
// the number of batches in flight: the memory held stays a few MiB.
constexpr int kBatchFiles = 32;
constexpr size_t kBatchBytes = size_t{256} * 1024;
constexpr int kBatchesInFlight = 6;
static_assert(kBatchesInFlight <= POOL_MAX_IN_FLIGHT);

struct AppendBatch {
  char** operands;
  int count;
  // ready[i]: files[i] was prepared; otherwise the main thread opens it
  // when its turn comes, as a serial run does.
  bool ready[kBatchFiles];
  AppendFile files[kBatchFiles];
  char* buffer;  // kept from batch to batch
  size_t capacity;
};

uint64_t batches_submitted;

// Made at the first use: a run that starts no workers never touches them.
AppendBatch& batch_at(uint64_t sequence) {
  static AppendBatch* batches = new AppendBatch[kBatchesInFlight];
  return batches[sequence % kBatchesInFlight];
}

// Makes the batch's buffer hold kBatchBytes, or leaves it without one when
// memory is short: the main thread then reads the files itself.
void make_buffer(AppendBatch* batch) {
  if (batch->capacity >= kBatchBytes) return;
  batch->buffer = static_cast<char*>(malloc(kBatchBytes));
  batch->capacity = batch->buffer != nullptr ? kBatchBytes : 0;
}

void close_opened(AppendBatch* batch, int count) {
  for (int i = 0; i < count; i++)
    if (batch->files[i].fd != -1) close(batch->files[i].fd);
}

// With no worker left (none runs any more): the descriptors that finished
// batches behind this one hold are closed and their files left to the main
// thread, so that an open meets the descriptors a serial run holds.
void release_descriptors_behind(uint64_t sequence) {
  for (uint64_t later = sequence + 1; later < batches_submitted; later++) {
    AppendBatch& batch = batch_at(later);
    for (int i = 0; i < batch.count; i++) {
      if (!batch.ready[i] || batch.files[i].fd == -1) continue;
      close(batch.files[i].fd);
      batch.ready[i] = false;
    }
  }
}

PoolRun run_batch(void* record, uint64_t sequence) {
  auto* batch = static_cast<AppendBatch*>(record);
  if (!pool_may_give_back()) {
    // The main thread without workers: every file waits for its turn.
    release_descriptors_behind(sequence);
    for (int i = 0; i < batch->count; i++) batch->ready[i] = false;
    return PoolRun::done;
  }
  make_buffer(batch);
  size_t used = 0;
  for (int i = 0; i < batch->count; i++) {
    AppendFile* file = &batch->files[i];
    *file = AppendFile{};
    append_open(file, batch->operands[i]);
    if (!file->opened && pool_error_is_shortage(file->open_errno)) {
      close_opened(batch, i);
      for (int j = 0; j < i; j++) batch->ready[j] = false;
      return PoolRun::give_back;
    }
    batch->ready[i] = true;
    int64_t size = file->status.st_size;
    if (!file->opened || size == 0 || !append_reads_data(size)) continue;
    if (used + static_cast<size_t>(size) > batch->capacity) continue;
    append_read(file, batch->buffer + used);
    used += static_cast<size_t>(size);
  }
  return PoolRun::done;
}

// Called first by a fatal report: no worker runs while the process ends.
void end_pool() {
  if (pool_active()) pool_end();
}

// Starts the workers with every signal blocked in them but those that
// catch_terminating_signals notes: one that ends the process never acts
// while the main thread has a member half-written.
bool start_workers(int workers) {
  sigset_t previous;
  block_terminating_signals(&previous);
  unblock_caught_terminating_signals();
  bool started = pool_start(workers, run_batch);
  restore_signal_mask(&previous);
  return started;
}

// Appends the files of a batch that came back, in order; the main thread
// opens those that no worker prepared. Returns 1 when one was left out.
int append_batch(AppendBatch* batch, int64_t* bytes_seen, int64_t* files_seen) {
  int status = 0;
  for (int i = 0; i < batch->count; i++) {
    AppendFile* file = &batch->files[i];
    if (!batch->ready[i]) {
      *file = AppendFile{};
      append_open(file, batch->operands[i]);
    }
    if (file->opened) {
      *bytes_seen += file->status.st_size;
      ++*files_seen;
    }
    if (!append_prepared(file)) status = 1;
  }
  append_flush();  // before the batch's buffer takes the next batch
  return status;
}

// How many files the next batch takes: about kBatchBytes of data, by the
// sizes met so far.
int batch_size(int64_t bytes_seen, int64_t files_seen) {
  if (files_seen == 0) return kBatchFiles / 4;
  int64_t average = bytes_seen / files_seen + 1;
  int64_t count = static_cast<int64_t>(kBatchBytes) / average;
  return count < 1 ? 1 : count > kBatchFiles ? kBatchFiles : static_cast<int>(count);
}

// Appends, in this thread, the operands from *next on up to stop (or to the
// last when stop is null); *next is left there. Returns 1 when a file was
// left out.
int append_serially(char*** next, char** stop) {
  int status = 0;
  for (; **next != nullptr && *next != stop; ++*next)
    if (!append_operand(**next)) status = 1;
  return status;
}

}  // namespace

int append_files(char** operands) {
  int serial_lead = pool_serial_lead(NO_FORCED_THREADS);
  // Files that the serial lead takes all alone need no look at the CPUs.
  int count = 0;
  while (count <= serial_lead && operands[count] != nullptr) count++;
  int workers = count > serial_lead ? pool_worker_count(NO_FORCED_THREADS) : 0;
  char** next = operands;
  int status = append_serially(&next, workers == 0 ? nullptr : operands + serial_lead);
  if (*next == nullptr) return status;
  catch_terminating_signals();
  if (!start_workers(workers)) return status | append_serially(&next, nullptr);

  fatal_hook = end_pool;
  batches_submitted = 0;
  uint64_t batches_pulled = 0;
  int64_t bytes_seen = 0, files_seen = 0;
  for (;;) {
    while (*next != nullptr && pool_in_flight() < kBatchesInFlight) {
      AppendBatch& batch = batch_at(batches_submitted++);
      batch.operands = next;
      batch.count = 0;
      for (int limit = batch_size(bytes_seen, files_seen);
           batch.count < limit && *next != nullptr; next++)
        batch.ready[batch.count++] = false;
      pool_submit(&batch);
    }
    auto* batch = static_cast<AppendBatch*>(pool_next_finished());
    if (batch == nullptr) break;
    batches_pulled++;
    status |= append_batch(batch, &bytes_seen, &files_seen);
  }
  fatal_hook = nullptr;
  end_pool();
  // A caught signal keeps the workers from what is left: it is appended
  // here, as a serial run would, and the signal acts once the caller has
  // finished (release_terminating_signals).
  for (; batches_pulled < batches_submitted; batches_pulled++)
    status |= append_batch(&batch_at(batches_pulled), &bytes_seen, &files_seen);
  return status | append_serially(&next, nullptr);
}
