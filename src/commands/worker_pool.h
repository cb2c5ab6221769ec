// One ordered pool of worker threads for the commands that handle members
// one by one (x, q and r). The main thread submits jobs in archive order and
// pulls them back, finished, in that same order; it alone reports (v lines,
// warnings, the one fatal report), outside the pool's lock, so the output is
// that of one thread doing it all.
//
// A job is the command's own record (a value it keeps until the job comes
// back); the pool holds a pointer to it and calls the command's run function
// on it in a worker, or in the main thread when no worker is left. A fault
// met by a run goes back in the job as a value, never reported there.
//
// Resources: a run that lacks them (an open failing with EMFILE, ENFILE,
// ENOMEM or EAGAIN) gives the job back untouched while pool_may_give_back()
// says so; its worker then ends, the main thread runs the job again in its
// turn, and a second shortage there takes the pool down to no worker at all
// (every thread joined), after which every job runs as in a serial run and
// its shortage is its own.
#pragma once
#include <cstdint>

// At most this many jobs are submitted and not yet pulled.
inline constexpr int POOL_MAX_IN_FLIGHT = 64;

enum class PoolRun : uint8_t {
  done,       // the job ran, well or not: its record says how
  give_back,  // nothing was changed; run it again later, in its turn
};
// Runs one job; sequence is its place in submission order, from 0.
using pool_run_fn = PoolRun (*)(void* job, uint64_t sequence);

// The number of workers a command asks for, by the one rule of
// support/thread_counts.h: command_forced is the count the command's own
// variable forces (forced_extract_threads for x; NO_FORCED_THREADS for a
// command without one), else forced_threads applies; a forced count is at
// most 8. Unforced, one less than the CPUs the process may run on, at most
// 3, and none on one or two CPUs.
int pool_worker_count(int command_forced);
// How many jobs a command runs by itself before it starts the pool: none
// when a count is forced, otherwise a few, so that a small archive costs no
// thread.
int pool_serial_lead(int command_forced);

// Starts up to workers threads (as many as the system gives). False when
// none could be started: the command goes on serially.
bool pool_start(int workers, pool_run_fn run);
bool pool_active();
// Whether POOL_MAX_IN_FLIGHT jobs wait to be pulled: pull one first.
bool pool_full();
// Hands a job to the workers; returns its sequence number.
uint64_t pool_submit(void* job);
// The oldest job not yet pulled, once it is finished: waits for it, or runs
// it in the calling thread when no worker will (none left, or given back).
// Null when no job is in flight, when the rest lie behind a stop point, or
// when a caught terminating signal (support/signals.h) keeps the workers
// from taking it. Always null in a worker.
void* pool_next_finished();
// The number of jobs submitted and not yet pulled.
int pool_in_flight();
// Ends the pool: workers take no new job, runs that wait for their turn
// give their jobs back, running jobs are finished (or given up by their own
// choice, see pool_job_unwanted), and the threads are joined. The jobs not
// pulled stay with the command as they are.
void pool_end();

// For a run function: waits until every job submitted before this one is
// finished. False when the job is to be given back untouched instead: the
// pool shrinks or ends first, or the job lies behind a stop point.
bool pool_wait_turn(uint64_t sequence);
// Whether every job submitted before this one has noted its reads done
// (pool_note_read) or is finished; refused as pool_wait_turn is. Lets a job
// change what must stay as it was after a fault of an earlier one, while
// the earlier ones still write.
bool pool_wait_read_turn(uint64_t sequence);
// For a run function: the job has read everything it needs, without a fault
// (a job that met one stops the jobs behind it instead).
void pool_note_read(uint64_t sequence);
// No job behind this one is wanted (its run met a fault that ends the
// command): workers take none of them and their turns are refused.
void pool_stop_after(uint64_t sequence);
// Whether a running job may stop early: it lies behind a stop point, the
// pool is ending, or a terminating signal was caught. What the run changed
// is then its own to undo.
bool pool_job_unwanted(uint64_t sequence);
// Whether a run may give its job back for lack of resources: true in a
// worker, and in the main thread until the workers are joined (an ended
// worker may not have given back all it held).
bool pool_may_give_back();
// Whether errno, after a failed open or thread start, tells of a shortage
// of resources rather than of a fault of the job itself.
bool pool_error_is_shortage(int error);
