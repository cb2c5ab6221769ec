// Jobs live in a ring in submission order. A worker takes the oldest job not
// yet taken; the main thread pulls the oldest job not yet pulled once it is
// finished. A worker that gives a job back ends; the main thread runs that
// job itself when it comes to it.
#include "commands/worker_pool.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/io.h"
#include "support/signals.h"
#include "support/thread_counts.h"

namespace {

constexpr int kMaxWorkers = 8;
// Files are created in one directory at a time, and creating them there
// takes the directory's lock: beyond three workers they mostly wait on it
// (measured on ext4: 2000 members of 20-80 KB took 49 ms with three, 56 ms
// with eight; 20000 of 100-2000 bytes 443 ms against 556 ms).
constexpr int kDefaultWorkers = 3;
constexpr int kSerialLead = 16;
constexpr uint64_t kRing = POOL_MAX_IN_FLIGHT;
// A signal handler cannot wake a sleeping thread: sleepers look at the
// caught signal this often.
constexpr auto kSignalPoll = std::chrono::milliseconds(20);

enum SlotState : uint8_t { kQueued, kRunning, kDone, kGivenBack };

struct Slot {
  void* job = nullptr;
  SlotState state = kQueued;
  bool read = false;  // pool_note_read: its data are in hand
};

struct Pool {
  std::mutex lock;
  std::condition_variable work_ready;  // a job was queued, or the pool ends
  // The main thread sleeps for one job (awaited), woken when that one is
  // done, when a job is given back or a worker ends; waiters for their turn
  // are woken when the finished run of jobs grows. Nobody else is woken.
  std::condition_variable main_wake;
  uint64_t awaited = UINT64_MAX;
  std::condition_variable turns;
  int turn_waiters = 0;
  Slot ring[kRing];
  uint64_t pulled = 0;               // the oldest job not yet pulled
  uint64_t taken = 0;                // the next job for a worker
  uint64_t submitted = 0;            // the next job's sequence number
  uint64_t finished_below = 0;       // every job below this one is done
  uint64_t read_below = 0;           // every job below this one is read or done
  uint64_t stop_point = UINT64_MAX;  // no job behind this one is wanted
  bool ending = false;               // pool_end: no new job, turns refused
  bool shrinking = false;            // down to serial: workers end, turns refused
  int live_workers = 0;
  int given_back = 0;  // jobs given back that the main thread has not run
  pool_run_fn run = nullptr;
  std::vector<std::thread> workers;
};

// On the heap, and never destroyed by exit: a joinable thread in a static
// object would end the process in its destructor.
Pool* pool = nullptr;
thread_local bool in_worker = false;

Slot& slot_at(uint64_t sequence) { return pool->ring[sequence % kRing]; }

bool wanted(uint64_t sequence) {
  return pool->stop_point == UINT64_MAX || sequence <= pool->stop_point;
}

// With the lock held: a worker may take the next job.
bool job_to_take() {
  return pool->taken < pool->submitted && wanted(pool->taken) &&
         caught_terminating_signal() == 0;
}

// With the lock held: moves both turns on as far as they go, and wakes
// the runs that wait for one when either moved.
void advance_turns() {
  uint64_t finished_before = pool->finished_below;
  uint64_t read_before = pool->read_below;
  while (pool->finished_below < pool->taken &&
         slot_at(pool->finished_below).state == kDone)
    pool->finished_below++;
  if (pool->read_below < pool->finished_below) pool->read_below = pool->finished_below;
  while (pool->read_below < pool->submitted && slot_at(pool->read_below).read)
    pool->read_below++;
  bool moved = pool->finished_below != finished_before || pool->read_below != read_before;
  if (pool->turn_waiters > 0 && moved) pool->turns.notify_all();
}

// With the lock held.
void note_finished(uint64_t sequence, SlotState state) {
  if (state == kGivenBack) pool->given_back++;
  if (state == kDone && slot_at(sequence).state == kGivenBack) pool->given_back--;
  slot_at(sequence).state = state;
  advance_turns();
  if (sequence == pool->awaited || state == kGivenBack) pool->main_wake.notify_one();
}

// With the lock held: everyone who sleeps looks again.
void wake_all() {
  pool->work_ready.notify_all();
  pool->turns.notify_all();
  pool->main_wake.notify_one();
}

// With the lock held: the main thread sleeps until the job is done or pred
// holds, looking at the caught signal now and then.
template <typename Predicate>
void main_wait(std::unique_lock<std::mutex>& held, uint64_t sequence, Predicate pred) {
  pool->awaited = sequence;
  while (!pred()) pool->main_wake.wait_for(held, kSignalPoll);
  pool->awaited = UINT64_MAX;
}

// With the lock held: the job ahead is done, or waiting for it could last
// (a job given back waits for the main thread, a stopped one for nobody).
bool batch_ready(uint64_t ahead) {
  return slot_at(ahead).state == kDone || pool->given_back > 0 ||
         pool->live_workers == 0 || !wanted(ahead) || caught_terminating_signal() != 0;
}

void work() {
  in_worker = true;
  // Short of memory from the start: the pool goes on with one worker less.
  bool ready = copy_buffer_ready();
  std::unique_lock<std::mutex> held(pool->lock);
  while (ready) {
    pool->work_ready.wait(
        held, [] { return pool->ending || pool->shrinking || job_to_take(); });
    if (pool->ending || pool->shrinking) break;
    uint64_t sequence = pool->taken++;
    Slot& slot = slot_at(sequence);
    slot.state = kRunning;
    held.unlock();
    PoolRun outcome = pool->run(slot.job, sequence);
    held.lock();
    note_finished(sequence, outcome == PoolRun::done ? kDone : kGivenBack);
    if (outcome == PoolRun::give_back) break;  // the pool shrinks by one
  }
  pool->live_workers--;
  pool->main_wake.notify_one();
}

// A fatal report made in a worker (memory exhausted) ends the pool from
// that worker: it cannot join itself, and the process is ending anyway.
void join_workers() {
  for (std::thread& worker : pool->workers)
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  pool->workers.clear();
}

// Takes the pool down to no worker: each finishes what it runs (or gives it
// back), then ends.
void shrink_to_serial() {
  {
    std::lock_guard<std::mutex> held(pool->lock);
    pool->shrinking = true;
    wake_all();
  }
  join_workers();
}

// Runs the oldest job in the main thread; its state is then kDone.
void run_here(Slot& slot, uint64_t sequence) {
  PoolRun outcome = pool->run(slot.job, sequence);
  if (outcome == PoolRun::give_back) {
    shrink_to_serial();  // a shortage here too: the workers hold what it lacks
    pool->run(slot.job, sequence);
  }
  std::lock_guard<std::mutex> held(pool->lock);
  if (pool->taken == sequence) pool->taken++;
  note_finished(sequence, kDone);
}

int forced_count(int command_forced) {
  return command_forced != NO_FORCED_THREADS ? command_forced : forced_threads;
}

}  // namespace

int pool_worker_count(int command_forced) {
  return helper_threads(
      forced_count(command_forced),
      {.most_forced = kMaxWorkers, .most = kDefaultWorkers, .fewest_cpus = 3});
}

int pool_serial_lead(int command_forced) {
  return forced_count(command_forced) != NO_FORCED_THREADS ? 0 : kSerialLead;
}

bool pool_start(int workers, pool_run_fn run) {
  pool = new Pool;
  pool->run = run;
  for (int i = 0; i < workers; i++) {
    try {
      std::lock_guard<std::mutex> held(pool->lock);
      pool->workers.emplace_back(work);
      pool->live_workers++;
    } catch (const std::system_error&) {
      break;  // as many as the system gives
    }
  }
  if (pool->workers.empty()) {
    delete pool;
    pool = nullptr;
    return false;
  }
  return true;
}

bool pool_active() { return pool != nullptr; }

bool pool_full() { return pool->submitted - pool->pulled == kRing; }

int pool_in_flight() { return static_cast<int>(pool->submitted - pool->pulled); }

uint64_t pool_submit(void* job) {
  uint64_t sequence;
  {
    std::lock_guard<std::mutex> held(pool->lock);
    sequence = pool->submitted++;
    slot_at(sequence) = Slot{job, kQueued};
  }
  pool->work_ready.notify_one();
  return sequence;
}

void* pool_next_finished() {
  // Only the main thread pulls: a fatal report that a worker still makes
  // runs the command's hook there, which must find nothing to wait for.
  if (in_worker) return nullptr;
  std::unique_lock<std::mutex> held(pool->lock);
  if (pool->pulled == pool->submitted || !wanted(pool->pulled)) return nullptr;
  uint64_t sequence = pool->pulled;
  Slot& slot = slot_at(sequence);
  // A full ring is pulled from in a batch: waiting for a job half a ring on
  // wakes the main thread once for many.
  uint64_t ahead = sequence + kRing / 2;
  if (pool->submitted - pool->pulled == kRing)
    main_wait(held, ahead, [&] { return batch_ready(ahead); });
  auto untaken = [&] { return slot.state == kQueued && pool->taken == sequence; };
  main_wait(held, sequence, [&] {
    return slot.state == kDone || slot.state == kGivenBack ||
           (untaken() && (pool->live_workers == 0 || caught_terminating_signal() != 0));
  });
  if (slot.state != kDone) {
    if (untaken() && caught_terminating_signal() != 0) return nullptr;
    held.unlock();
    run_here(slot, sequence);
    held.lock();
  }
  pool->pulled++;
  return slot.job;
}

void pool_end() {
  {
    std::lock_guard<std::mutex> held(pool->lock);
    pool->ending = true;
    wake_all();
  }
  join_workers();
  if (!in_worker) delete pool;  // a worker still runs in it
  pool = nullptr;
}

namespace {

// Waits until the turn (finished_below or read_below) reaches sequence.
bool wait_for(const uint64_t Pool::*turn, uint64_t sequence) {
  std::unique_lock<std::mutex> held(pool->lock);
  for (;;) {
    if (!wanted(sequence)) return false;
    if (pool->*turn >= sequence) return true;
    if (in_worker &&
        (pool->ending || pool->shrinking || caught_terminating_signal() != 0))
      return false;
    pool->turn_waiters++;
    pool->turns.wait_for(held, kSignalPoll);
    pool->turn_waiters--;
  }
}

}  // namespace

bool pool_wait_turn(uint64_t sequence) {
  return wait_for(&Pool::finished_below, sequence);
}

bool pool_wait_read_turn(uint64_t sequence) {
  return wait_for(&Pool::read_below, sequence);
}

void pool_note_read(uint64_t sequence) {
  std::lock_guard<std::mutex> held(pool->lock);
  slot_at(sequence).read = true;
  advance_turns();
}

void pool_stop_after(uint64_t sequence) {
  std::lock_guard<std::mutex> held(pool->lock);
  if (sequence < pool->stop_point) pool->stop_point = sequence;
  wake_all();
}

bool pool_job_unwanted(uint64_t sequence) {
  if (caught_terminating_signal() != 0) return true;
  std::lock_guard<std::mutex> held(pool->lock);
  return !wanted(sequence) || pool->ending;
}

// A worker that has ended may still hold what its thread gives back only
// as it exits (its stack, its copy buffer), and one that held a descriptor
// when the main thread's open failed may have ended since: the main thread's
// shortage is its own only once every worker is joined. Only the main thread
// starts and joins workers, so it reads their list without the lock.
bool pool_may_give_back() {
  if (in_worker) return true;
  return !pool->workers.empty();
}

bool pool_error_is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}
