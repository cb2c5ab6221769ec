// The worker threads of x. The main thread walks the archive and decides
// each member's fate; the workers create the files and copy the data; the
// main thread reports every outcome in archive order, so that the output is
// that of one thread doing it all.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <string>

// Why a target was not opened for writing.
enum class OpenFailure : uint8_t {
  none,
  error,          // a system call failed: open_errno
  symbolic_link,  // never followed
  directory,
  special_file,  // a FIFO, a device, a socket
  the_archive,   // the archive being read, under any name
};

// One member's extraction, as handed to a worker, and how it went.
struct ExtractJob {
  std::string path;
  int64_t data_offset = 0;  // of the member's first data byte in the archive
  int64_t size = 0;
  int64_t date = 0;
  uint16_t mode = 0;
  bool pooled = false;  // run by a worker
  // A small member's data, taken from the main thread's read of the
  // headers, so that the worker writes it without reading the archive.
  std::string data;
  bool data_given = false;
  bool mode_set_by_open = false;  // created with the member's mode already

  OpenFailure open_failure = OpenFailure::none;
  int open_errno = 0;
  bool created = false;  // no file was there before
  int write_errno = 0;   // the data could not be written
  int chmod_errno = 0;
  int utimes_errno = 0;
  int close_errno = 0;
  int read_errno = 0;  // a fault of the archive: the read's errno, or -1 when
                       // the data ended early
  bool written = false;

  // The pool's own record of the job.
  uint64_t sequence = 0;
  uint32_t name_hash = 0;
  bool existing = false;  // an existing file was opened: its device and inode
  dev_t device = 0;
  ino_t inode = 0;
  uint8_t state = 0;
};

// Set from the environment variable AR_EXTRACT_THREADS: the number of
// workers for every x, whatever the CPUs and the number of members (tests
// use it to take both paths); 0 or 1 extracts in the main thread alone.
// Without it, x uses one worker less than the CPUs the process may run on,
// at most 3, and extracts serially on one or two CPUs.
int extract_pool_workers();
// How many members are extracted in the main thread before the workers
// start: a small archive costs no thread at all.
int extract_pool_serial_lead();

// Starts the workers: run extracts one job (in a worker thread), report
// tells one finished job's outcome (in the main thread, in archive order).
// Returns false when no thread could be started; x then goes on serially.
bool extract_pool_start(int workers, void (*run)(ExtractJob*),
                        void (*report)(ExtractJob*));
bool extract_pool_active();

// A fresh job to fill and submit; reports finished jobs to make room.
ExtractJob* extract_pool_slot();
void extract_pool_submit(ExtractJob* job);

// Waits for, and reports, every job up to the last one still in flight
// whose target has the same last path component as path: that file is then
// as a serial run would have left it.
void extract_pool_settle_name(const char* path);
// Waits for and reports every job.
void extract_pool_drain();
// The end of a run that went well: drains and joins the workers.
void extract_pool_finish();
// The end of a run that a job's archive fault ends: stops the workers,
// removes the files that jobs behind that one created, joins the workers.
void extract_pool_abort();

// For a worker: the job's target is open (or failed to open).
void extract_pool_note_opened(ExtractJob* job);
// For a worker that opened an existing file: waits until no earlier job
// still writes that same file (a hard link under another name). Returns
// false when the pool is stopping and the job must be given up.
bool extract_pool_wait_turn(ExtractJob* job, dev_t device, ino_t inode);
// Whether the workers are to stop at once.
bool extract_pool_stopping();
