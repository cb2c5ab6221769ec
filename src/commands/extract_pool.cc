// Jobs live in a ring in archive order. A worker takes the oldest job not
// yet taken; the main thread reports the oldest job not yet reported once it
// is done. Members of one name never run side by side: the main thread
// settles the earlier one before it looks at the file again.
#include "commands/extract_pool.h"

#include <sched.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/selection.h"

namespace {

constexpr int kMaxWorkers = 8;
// Files are created in one directory at a time, and creating them there
// takes the directory's lock: beyond three workers they mostly wait on it
// (measured on ext4: 2000 members of 20-80 KB took 49 ms with three, 56 ms
// with eight; 20000 of 100-2000 bytes 443 ms against 556 ms).
constexpr int kDefaultWorkers = 3;
constexpr int kSerialLead = 16;
constexpr uint64_t kRingSize = 64;

enum JobState : uint8_t { kQueued, kRunning, kOpened, kDone };

struct Pool {
  std::mutex lock;
  std::condition_variable work_ready;  // a job was queued, or stop
  std::condition_variable progress;    // for turns: a job opened or ended
  int progress_waiters = 0;
  std::condition_variable awaited_done;  // the job the main thread awaits
  uint64_t awaited = UINT64_MAX;
  ExtractJob ring[kRingSize];
  uint64_t reported = 0;              // the oldest job not yet reported
  uint64_t taken = 0;                 // the next job for a worker
  uint64_t submitted = 0;             // the next job's sequence number
  uint64_t opened = 0;                // every job below this one has opened its target
  std::atomic<bool> stopping{false};  // written with the lock held
  void (*run)(ExtractJob*) = nullptr;
  void (*report)(ExtractJob*) = nullptr;
  std::vector<std::thread> workers;
};

// On the heap, and never destroyed by exit: a joinable thread in a static
// object would end the process in its destructor.
Pool* pool = nullptr;

ExtractJob& job_at(uint64_t sequence) { return pool->ring[sequence % kRingSize]; }

uint32_t name_hash(const char* path) {
  uint32_t hash = 2166136261u;
  for (const char* c = path_basename(path); *c != '\0'; c++)
    hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
  return hash;
}

void wake_progress_waiters() {
  if (pool->progress_waiters > 0) pool->progress.notify_all();
}

template <typename Predicate>
void wait_for_progress(std::unique_lock<std::mutex>& held, Predicate done) {
  pool->progress_waiters++;
  pool->progress.wait(held, done);
  pool->progress_waiters--;
}

// With the lock held.
void mark_opened(ExtractJob& job) {
  if (job.state >= kOpened) return;
  job.state = kOpened;
  while (pool->opened < pool->taken && job_at(pool->opened).state >= kOpened)
    pool->opened++;
  wake_progress_waiters();
}

void work() {
  std::unique_lock<std::mutex> held(pool->lock);
  for (;;) {
    pool->work_ready.wait(held,
                          [] { return pool->stopping || pool->taken < pool->submitted; });
    if (pool->stopping) return;
    ExtractJob& job = job_at(pool->taken++);
    job.state = kRunning;
    held.unlock();
    pool->run(&job);
    held.lock();
    mark_opened(job);
    job.state = kDone;
    wake_progress_waiters();
    if (job.sequence == pool->awaited) pool->awaited_done.notify_one();
  }
}

void stop_workers() {
  {
    std::lock_guard<std::mutex> held(pool->lock);
    pool->stopping = true;
  }
  pool->work_ready.notify_all();
  pool->progress.notify_all();
  for (std::thread& worker : pool->workers) worker.join();
}

void stop_and_join() {
  stop_workers();
  delete pool;
  pool = nullptr;
}

// With the lock held: sleeps until the job is done.
void await_job(std::unique_lock<std::mutex>& held, const ExtractJob& job) {
  if (job.state == kDone) return;
  pool->awaited = job.sequence;
  pool->awaited_done.wait(held, [&] { return job.state == kDone; });
  pool->awaited = UINT64_MAX;
}

// Reports, in order, every job below end.
void report_through(uint64_t end) {
  std::unique_lock<std::mutex> held(pool->lock);
  // Jobs end about in order: waiting for the last one first wakes the main
  // thread once for the lot.
  if (pool->reported < end) await_job(held, job_at(end - 1));
  while (pool->reported < end) {
    ExtractJob& job = job_at(pool->reported);
    await_job(held, job);
    // Counted before the report, which may end the run.
    pool->reported++;
    held.unlock();
    pool->report(&job);
    held.lock();
  }
}

// A fatal report in the main thread (a fault met while walking the archive)
// comes after the members before it, as in a serial run: they are finished
// and reported first.
void finish_before_fatal_report() {
  if (pool == nullptr) return;
  report_through(pool->submitted);
  stop_and_join();
}

int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == -1) return 1;
  return CPU_COUNT(&set);
}

// The forced worker count, or -1 when the environment sets none.
int forced_workers() {
  const char* text = getenv("AR_EXTRACT_THREADS");
  if (text == nullptr || *text < '0' || *text > '9') return -1;
  char* end;
  long value = strtol(text, &end, 10);
  if (*end != '\0') return -1;
  return value > kMaxWorkers ? kMaxWorkers : static_cast<int>(value);
}

}  // namespace

int extract_pool_workers() {
  int forced = forced_workers();
  if (forced >= 0) return forced > 1 ? forced : 0;
  int cpus = usable_cpus();
  if (cpus <= 2) return 0;
  return cpus - 1 > kDefaultWorkers ? kDefaultWorkers : cpus - 1;
}

int extract_pool_serial_lead() { return forced_workers() >= 0 ? 0 : kSerialLead; }

bool extract_pool_start(int workers, void (*run)(ExtractJob*),
                        void (*report)(ExtractJob*)) {
  pool = new Pool;
  pool->run = run;
  pool->report = report;
  for (int i = 0; i < workers; i++) {
    try {
      pool->workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // as many as the system gives
    }
  }
  if (pool->workers.empty()) {
    delete pool;
    pool = nullptr;
    return false;
  }
  archive_fatal_hook = finish_before_fatal_report;
  return true;
}

bool extract_pool_active() { return pool != nullptr; }

ExtractJob* extract_pool_slot() {
  // A full ring is emptied by half: the main thread then sleeps once for
  // many members, not once for each.
  if (pool->submitted - pool->reported == kRingSize)
    report_through(pool->reported + kRingSize / 2);
  ExtractJob& job = job_at(pool->submitted);
  // The strings keep their storage from the slot's last job.
  std::string path = std::move(job.path);
  std::string data = std::move(job.data);
  job = ExtractJob{};
  path.clear();
  data.clear();
  job.path = std::move(path);
  job.data = std::move(data);
  return &job;
}

void extract_pool_submit(ExtractJob* job) {
  job->pooled = true;
  job->name_hash = name_hash(job->path.c_str());
  {
    std::lock_guard<std::mutex> held(pool->lock);
    job->sequence = pool->submitted++;
    job->state = kQueued;
  }
  pool->work_ready.notify_one();
}

void extract_pool_settle_name(const char* path) {
  uint32_t hash = name_hash(path);
  const char* name = path_basename(path);
  // Only the main thread submits and reports: the range and the names
  // stay put while it looks.
  for (uint64_t sequence = pool->submitted; sequence > pool->reported; sequence--) {
    const ExtractJob& job = job_at(sequence - 1);
    if (job.name_hash == hash && strcmp(path_basename(job.path.c_str()), name) == 0) {
      report_through(sequence);
      return;
    }
  }
}

void extract_pool_drain() { report_through(pool->submitted); }

void extract_pool_finish() {
  archive_fatal_hook = nullptr;
  extract_pool_drain();
  stop_and_join();
}

void extract_pool_abort() {
  archive_fatal_hook = nullptr;
  uint64_t first = pool->reported;
  uint64_t end = pool->submitted;
  stop_workers();
  // A serial run would have stopped before these members.
  for (uint64_t sequence = first; sequence < end; sequence++) {
    const ExtractJob& job = job_at(sequence);
    if (job.state == kDone && job.created && job.written) unlink(job.path.c_str());
  }
  delete pool;
  pool = nullptr;
}

void extract_pool_note_opened(ExtractJob* job) {
  std::lock_guard<std::mutex> held(pool->lock);
  mark_opened(*job);
}

bool extract_pool_wait_turn(ExtractJob* job, dev_t device, ino_t inode) {
  std::unique_lock<std::mutex> held(pool->lock);
  job->existing = true;
  job->device = device;
  job->inode = inode;
  mark_opened(*job);
  auto earlier_writer = [&] {
    for (uint64_t sequence = pool->reported; sequence < job->sequence; sequence++) {
      const ExtractJob& other = job_at(sequence);
      if (other.state != kDone && other.existing && other.device == device &&
          other.inode == inode)
        return true;
    }
    return false;
  };
  wait_for_progress(held, [&] {
    return pool->stopping || (pool->opened >= job->sequence && !earlier_writer());
  });
  return !pool->stopping;
}

bool extract_pool_stopping() { return pool->stopping.load(std::memory_order_relaxed); }
