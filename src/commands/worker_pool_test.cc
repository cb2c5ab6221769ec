// Unit tests of the worker pool: order, given-back jobs, turns, stop points,
// the worker count.
#include "commands/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/thread_counts.h"

namespace {

struct Job {
  int value = 0;
  int result = 0;
  int runs = 0;
  bool ran_in_main = false;
  bool may_give_back_when_run = false;
};

std::thread::id main_thread;
// Jobs whose value is here give their first runs back.
int give_back_value = -1;
int give_backs_left = 0;

PoolRun run(void* record, uint64_t /*sequence*/) {
  auto* job = static_cast<Job*>(record);
  job->runs++;
  job->ran_in_main = std::this_thread::get_id() == main_thread;
  job->may_give_back_when_run = pool_may_give_back();
  if (job->value == give_back_value && give_backs_left > 0 && pool_may_give_back()) {
    give_backs_left--;
    return PoolRun::give_back;
  }
  job->result = job->value * 2;
  return PoolRun::done;
}

class WorkerPool : public testing::Test {
 protected:
  void SetUp() override {
    main_thread = std::this_thread::get_id();
    give_back_value = -1;
    give_backs_left = 0;
  }
  void TearDown() override {
    if (pool_active()) pool_end();
  }
};

// Submits values 0..count-1, pulling whenever the ring is full; returns the
// jobs in the order they came back.
std::vector<Job*> run_all(std::vector<Job>& jobs) {
  std::vector<Job*> pulled;
  for (Job& job : jobs) {
    if (pool_full()) pulled.push_back(static_cast<Job*>(pool_next_finished()));
    pool_submit(&job);
  }
  while (Job* job = static_cast<Job*>(pool_next_finished())) pulled.push_back(job);
  return pulled;
}

TEST_F(WorkerPool, FinishedJobsComeBackInSubmissionOrder) {
  ASSERT_TRUE(pool_start(4, run));
  std::vector<Job> jobs(1000);
  for (int i = 0; i < 1000; i++) jobs[i].value = i;
  std::vector<Job*> pulled = run_all(jobs);
  ASSERT_EQ(pulled.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); i++) {
    EXPECT_EQ(pulled[i], &jobs[i]);
    EXPECT_EQ(pulled[i]->result, static_cast<int>(2 * i));
    EXPECT_EQ(pulled[i]->runs, 1);
  }
  EXPECT_EQ(pool_in_flight(), 0);
}

// A job given back is run again by the main thread; given back there too,
// the pool goes down to no worker, and the job runs once more as in a
// serial run, where giving back is no longer allowed. The jobs behind it
// are still all run, in the main thread.
TEST_F(WorkerPool, GivenBackJobsAreRunAgainDownToSerial) {
  ASSERT_TRUE(pool_start(3, run));
  give_back_value = 10;
  give_backs_left = 2;
  std::vector<Job> jobs(200);
  for (int i = 0; i < 200; i++) jobs[i].value = i;
  std::vector<Job*> pulled = run_all(jobs);
  ASSERT_EQ(pulled.size(), jobs.size());
  EXPECT_EQ(jobs[10].runs, 3);
  EXPECT_TRUE(jobs[10].ran_in_main);
  EXPECT_FALSE(jobs[10].may_give_back_when_run);
  for (size_t i = 0; i < jobs.size(); i++)
    EXPECT_EQ(pulled[i]->result, 2 * jobs[i].value);
  EXPECT_FALSE(pool_may_give_back());
}

// One unit of something scarce, as a descriptor is under a low limit. Job
// 1 takes it in a worker and keeps it until the main thread, running job 0
// that the other worker gave back, has been refused it; then it lets it go
// and gives its own job back, as a worker short of a staging file does, and
// its thread ends. Only then does the main thread ask whether it may give
// its job back: no worker is live, but the refusal was caused by one.
std::mutex scarce_lock;
std::condition_variable scarce_changed;
bool scarce_free = true;
bool main_was_refused = false;
int threads_ended = 0;

struct CountedAtThreadEnd {
  bool counted = false;
  CountedAtThreadEnd() = default;
  CountedAtThreadEnd(const CountedAtThreadEnd&) = delete;
  CountedAtThreadEnd& operator=(const CountedAtThreadEnd&) = delete;
  ~CountedAtThreadEnd() {
    std::lock_guard<std::mutex> locked(scarce_lock);
    threads_ended++;
    scarce_changed.notify_all();
  }
};
thread_local CountedAtThreadEnd thread_end;

PoolRun run_short_of_one(void* record, uint64_t sequence) {
  auto* job = static_cast<Job*>(record);
  job->runs++;
  std::unique_lock<std::mutex> locked(scarce_lock);
  if (std::this_thread::get_id() != main_thread) {
    thread_end.counted = true;
    if (sequence == 0) {
      scarce_changed.wait(locked, [] { return !scarce_free; });
      return PoolRun::give_back;
    }
    scarce_free = false;
    scarce_changed.notify_all();
    scarce_changed.wait(locked, [] { return main_was_refused; });
    scarce_free = true;
    return PoolRun::give_back;
  }
  if (!scarce_free) {
    main_was_refused = true;
    scarce_changed.notify_all();
    scarce_changed.wait(locked, [] { return threads_ended == 2; });
    locked.unlock();
    if (pool_may_give_back()) return PoolRun::give_back;
    job->result = -1;  // the shortage taken as the job's own
    return PoolRun::done;
  }
  job->result = job->value * 2;
  return PoolRun::done;
}

// The shortage was not the job's own: it is run again once the workers are
// joined and succeeds, as in a serial run.
TEST_F(WorkerPool, AShortageInTheMainThreadIsNotItsOwnUntilTheWorkersAreJoined) {
  scarce_free = true;
  main_was_refused = false;
  threads_ended = 0;
  ASSERT_TRUE(pool_start(2, run_short_of_one));
  std::vector<Job> jobs(2);
  jobs[0].value = 21;
  jobs[1].value = 5;
  std::vector<Job*> pulled = run_all(jobs);
  ASSERT_EQ(pulled.size(), 2U);
  EXPECT_TRUE(main_was_refused);
  EXPECT_EQ(jobs[0].result, 42);
  EXPECT_EQ(jobs[0].runs, 3);
  EXPECT_EQ(jobs[1].result, 10);
  EXPECT_FALSE(pool_may_give_back());
}

// Waiting for its turn: a job sees every earlier one finished.
std::atomic<int> finished_before_turn{0};
PoolRun run_in_turn(void* record, uint64_t sequence) {
  auto* job = static_cast<Job*>(record);
  if (!pool_wait_turn(sequence)) return PoolRun::give_back;
  job->result = finished_before_turn.fetch_add(1);
  return PoolRun::done;
}

TEST_F(WorkerPool, TurnsFollowSubmissionOrder) {
  finished_before_turn = 0;
  ASSERT_TRUE(pool_start(4, run_in_turn));
  std::vector<Job> jobs(300);
  std::vector<Job*> pulled = run_all(jobs);
  ASSERT_EQ(pulled.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); i++) EXPECT_EQ(jobs[i].result, static_cast<int>(i));
}

// A read turn needs every earlier job's reads, not its end: job 0 notes its
// reads and stays running until job 1 has had its read turn. Job 2 never
// notes its reads, so job 3 has its turn only once job 2 is finished.
std::mutex second_lock;
std::condition_variable second_turn;
std::atomic<bool> second_had_its_turn{false};
std::atomic<bool> third_finished{false};
std::atomic<bool> fourth_saw_third_finished{false};
PoolRun run_with_read_turns(void* record, uint64_t sequence) {
  auto* job = static_cast<Job*>(record);
  if (sequence != 2) pool_note_read(sequence);
  if (!pool_wait_read_turn(sequence)) return PoolRun::give_back;
  if (sequence == 0) {
    std::unique_lock<std::mutex> held(second_lock);
    job->result = second_turn.wait_for(held, std::chrono::seconds(30),
                                       [] { return second_had_its_turn.load(); });
  }
  if (sequence == 1) {
    std::lock_guard<std::mutex> held(second_lock);
    second_had_its_turn = true;
    second_turn.notify_all();
  }
  if (sequence == 2) third_finished = true;
  if (sequence == 3) fourth_saw_third_finished = third_finished.load();
  return PoolRun::done;
}

TEST_F(WorkerPool, ReadTurnsWaitForEarlierReadsOnly) {
  second_had_its_turn = third_finished = fourth_saw_third_finished = false;
  ASSERT_TRUE(pool_start(4, run_with_read_turns));
  std::vector<Job> jobs(4);
  std::vector<Job*> pulled = run_all(jobs);
  ASSERT_EQ(pulled.size(), jobs.size());
  EXPECT_EQ(jobs[0].result, 1) << "job 1 waited for job 0 to end";
  EXPECT_TRUE(fourth_saw_third_finished);
}

// After a stop point nothing behind it comes back, and a turn behind it is
// refused.
TEST_F(WorkerPool, NothingBehindAStopPointIsPulled) {
  ASSERT_TRUE(pool_start(2, run));
  std::vector<Job> jobs(20);
  for (Job& job : jobs) pool_submit(&job);
  pool_stop_after(5);
  int pulled = 0;
  while (pool_next_finished() != nullptr) pulled++;
  EXPECT_EQ(pulled, 6);
  EXPECT_FALSE(pool_wait_turn(7));
  EXPECT_TRUE(pool_job_unwanted(7));
  EXPECT_FALSE(pool_job_unwanted(5));
  pool_end();
  EXPECT_FALSE(pool_active());
}

TEST(WorkerPoolCount, FollowsTheCommandsCountThenAR_THREADS) {
  forced_threads = 5;
  EXPECT_EQ(pool_worker_count(2), 2);
  EXPECT_EQ(pool_worker_count(NO_FORCED_THREADS), 5);
  EXPECT_EQ(pool_serial_lead(NO_FORCED_THREADS), 0);
  EXPECT_EQ(pool_worker_count(1), 0);
  forced_threads = 99;
  EXPECT_EQ(pool_worker_count(NO_FORCED_THREADS), 8);
  forced_threads = NO_FORCED_THREADS;
  EXPECT_GT(pool_serial_lead(NO_FORCED_THREADS), 0);
  EXPECT_EQ(pool_serial_lead(3), 0);
}

}  // namespace
