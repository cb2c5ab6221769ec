// x: members written to files, serially or on the worker pool.
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/member_writer.h"
#include "archive/open_steps.h"
#include "archive/reader.h"
#include "archive/reports.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "commands/worker_pool.h"
#include "options/run_options.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/nameless_file.h"
#include "support/process_start.h"
#include "support/signals.h"
#include "support/strings.h"
#include "support/terminal_text.h"
#include "support/thread_counts.h"
#include "update/archive_open.h"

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
  bool pooled = false;  // run by the pool
  uint64_t sequence = 0;
  // A small member's data, taken from the main thread's read of the
  // headers, so that the worker writes it without reading the archive.
  std::string data;
  bool data_given = false;
  bool mode_set_by_open = false;  // created with the member's mode already

  OpenFailure open_failure = OpenFailure::none;
  int open_errno = 0;
  bool created = false;  // no file was there before
  int64_t old_size = 0;  // of the file that was there
  int write_errno = 0;   // the data could not be written
  int chmod_errno = 0;
  int utimes_errno = 0;
  int close_errno = 0;
  int read_errno = 0;  // a fault of the archive: the read's errno, or -1 when
                       // the data ended early
  bool written = false;
  bool given_up = false;       // stopped early, the file it created removed
  char* read_first = nullptr;  // the data of a member over an existing file
  int staged_fd = -1;          // or a file that holds them, for a large member
};

// A stored name comes from the archive: it may name nothing but a file in
// the current directory.
static bool stored_name_is_safe(const char* name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strchr(name, '/') == nullptr;
}

// The archive being read: x never writes over it, under whatever name.
static struct stat archive_status;
static int archive_fd = -1;
static int extract_status;
static mode_t process_umask;
// Members up to this size go to a worker with their data when the reader
// has them already, read along with the headers; the others are read by the
// worker itself.
constexpr int64_t kGivenDataLimit = 4096;
// An existing file is written over only once the member's data are read: a
// fault of the archive then leaves the file as it was. Up to this size they
// are read into memory, beyond it into an unnamed file beside the target.
constexpr int64_t kReadFirstLimit = int64_t{1} << 20;

// An existing target that x must not write into: anything but a regular
// file (a symbolic link is never followed), or the archive itself.
static OpenFailure refusal_of(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return OpenFailure::symbolic_link;
  if (S_ISDIR(status.st_mode)) return OpenFailure::directory;
  if (!S_ISREG(status.st_mode)) return OpenFailure::special_file;
  if (status.st_dev == archive_status.st_dev && status.st_ino == archive_status.st_ino)
    return OpenFailure::the_archive;
  return OpenFailure::none;
}

static void report_open_failure(const ExtractJob& job) {
  const char* path = job.path.c_str();
  switch (job.open_failure) {
    case OpenFailure::none: break;
    case OpenFailure::error:
      errno = job.open_errno;
      warn("%s", shown_text(stderr, path));
      break;
    case OpenFailure::symbolic_link:
      warnx("%s: is a symbolic link, not extracted", shown_text(stderr, path));
      break;
    case OpenFailure::directory:
      errno = EISDIR;
      warn("%s", shown_text(stderr, path));
      break;
    case OpenFailure::special_file:
      warnx("%s: is not a regular file, not extracted", shown_text(stderr, path));
      break;
    case OpenFailure::the_archive:
      warnx("%s: is the archive, not extracted", shown_text(stderr, path));
      break;
  }
}

// Reports the open: the reason it failed, or the v line. False when it
// failed.
static bool report_open(const ExtractJob& job) {
  if (job.open_failure != OpenFailure::none) {
    report_open_failure(job);
    return false;
  }
  if (option_flags & OPT_VERBOSE)
    printf("x - %s\n", shown_text(stdout, job.path.c_str()));
  return true;
}

// What opening a job's target gave: a descriptor for the data; a failure,
// recorded in the job (a fault of the archive in its read_errno); or the
// job to be handed back to the pool untouched.
enum class TargetState { opened, failed, give_back };
struct Target {
  TargetState state;
  int fd = -1;
};

static Target opened(int fd) { return {TargetState::opened, fd}; }
static Target give_back() { return {TargetState::give_back}; }

static Target fail_open(ExtractJob* job, OpenFailure failure, int error) {
  job->open_failure = failure;
  job->open_errno = error;
  return {TargetState::failed};
}

// Whether a failed open is a shortage of descriptors or memory that other
// threads of the pool may cause: the job is then handed back.
static bool gives_back(const ExtractJob& job, int error) {
  return job.pooled && pool_error_is_shortage(error) && pool_may_give_back();
}

// A failed open: handed back for a shortage, otherwise the job's failure.
static Target fail_or_give_back(ExtractJob* job, int error) {
  if (gives_back(*job, error)) return give_back();
  return fail_open(job, OpenFailure::error, error);
}

// Reads the member's data into memory of the job's own (taken with malloc,
// which never ends the run: without it the data are copied as usual).
// False, with read_errno set, when the archive fails or ends first.
static bool read_data_first(ExtractJob* job) {
  auto size = static_cast<size_t>(job->size);
  auto* bytes = static_cast<char*>(malloc(size));
  if (bytes == nullptr) return true;
  if (!read_all_at(archive_fd, bytes, size, job->data_offset)) {
    job->read_errno = errno != 0 ? errno : -1;
    free(bytes);
    return false;
  }
  job->read_first = bytes;
  return true;
}

// Where the member's data stand before an existing file is written over:
// in hand (or, where they cannot be, to be copied as usual), met with a
// fault of the archive (in read_errno), or waiting for a shortage that
// other threads may cause to pass (the job is handed back).
enum class DataFirst { ready, archive_fault, give_back };

// Copies a large member's data into an unnamed file in the target's
// directory; ready also when the staging file cannot take them.
static DataFirst stage_data(ExtractJob* job) {
  // No allocation here: a worker must not meet the fatal report of a
  // failed one. The target is open already, so its directory's name fits.
  char directory[PATH_MAX];
  archive_directory_of(job->path.c_str(), directory, sizeof directory);
  int staged = open_nameless_file(directory, 0600, false);
  if (staged == -1)
    return gives_back(*job, errno) ? DataFirst::give_back : DataFirst::ready;
  bool failed_on_read = false;
  int64_t copied = copy_member_from_offset(archive_fd, job->data_offset, staged,
                                           job->size, &failed_on_read);
  if (copied == job->size) {
    job->staged_fd = staged;
    return DataFirst::ready;
  }
  int error = errno;
  close(staged);
  if (copied >= 0 || failed_on_read) {
    job->read_errno = copied >= 0 ? -1 : error;
    return DataFirst::archive_fault;
  }
  return DataFirst::ready;  // the staging file could not take them: copied as usual
}

// Before an existing file is written over: the member's data in hand.
static DataFirst take_data_first(ExtractJob* job) {
  if (job->data_given || job->size == 0) return DataFirst::ready;
  if (job->size > kReadFirstLimit) return stage_data(job);
  return read_data_first(job) ? DataFirst::ready : DataFirst::archive_fault;
}

static void drop_data_taken_first(ExtractJob* job) {
  free(job->read_first);
  job->read_first = nullptr;
  if (job->staged_fd != -1) close(job->staged_fd);
  job->staged_fd = -1;
}

// A pooled job's data are in hand: the jobs behind it may write over their
// files as far as this one is concerned.
static void note_read(const ExtractJob& job) {
  if (job.pooled) pool_note_read(job.sequence);
}

// Whether an existing file may be written over now: once every earlier
// member's data are read without a fault, so that a fault of the archive
// before it leaves it as it is. A file with more than one link may be another member's
// target under another name: it waits until every earlier member is
// written. (Members of the same name are never in flight together.)
static bool overwrite_turn(const ExtractJob& job, const struct stat& status) {
  if (!job.pooled) return true;
  if (status.st_nlink > 1) return pool_wait_turn(job.sequence);
  return pool_wait_read_turn(job.sequence);
}

// fs.protected_fifos, read once (0 where it cannot be read); any thread
// may be the first to ask, and each reads the same value.
static int protected_fifos_level() {
  static std::atomic<int> level{-1};
  int known = level.load(std::memory_order_relaxed);
  if (known >= 0) return known;
  char text[16] = {};
  int fd = open("/proc/sys/fs/protected_fifos", O_RDONLY | O_CLOEXEC);
  if (fd != -1) {
    if (read(fd, text, sizeof text - 1) < 0) text[0] = '\0';
    close(fd);
  }
  known = text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : 0;
  level.store(known, std::memory_order_relaxed);
  return known;
}

// Whether the kernel would refuse an open with O_CREAT of this existing
// FIFO (fs.protected_fifos): in a sticky directory that all may write (at
// level 2, also one its group may write), a FIFO of neither the directory's
// owner nor this user. x never opens a FIFO, so the rule is applied here;
// a regular file gets it from the open itself.
static bool sticky_rule_refuses_fifo(const char* path, const struct stat& fifo) {
  int level = protected_fifos_level();
  if (level == 0) return false;
  char directory[PATH_MAX];
  archive_directory_of(path, directory, sizeof directory);
  struct stat parent;
  if (stat(directory, &parent) == -1 || (parent.st_mode & S_ISVTX) == 0) return false;
  if (fifo.st_uid == parent.st_uid || fifo.st_uid == geteuid()) return false;
  return (parent.st_mode & S_IWOTH) != 0 ||
         (level >= 2 && (parent.st_mode & S_IWGRP) != 0);
}

// An existing file is opened as an open with O_CREAT opens it, so that the
// kernel's rule for sticky directories (fs.protected_regular) holds: another
// user's file planted where all may write is refused, as a shell's ">"
// would be refused. It is checked on the open descriptor before it is
// written, so that neither a link swapped in meanwhile nor a FIFO (which
// cannot block the open) is written. Its member's data are read first, and
// it is written over only in its turn.
static Target open_existing_target(ExtractJob* job, mode_t creation) {
  const char* path = job->path.c_str();
  struct stat status;
  if (lstat(path, &status) == -1) return fail_open(job, OpenFailure::error, errno);
  if (S_ISFIFO(status.st_mode) && sticky_rule_refuses_fifo(path, status))
    return fail_open(job, OpenFailure::error, EACCES);
  OpenFailure refusal = refusal_of(status);
  if (refusal != OpenFailure::none) return fail_open(job, refusal, 0);
  // Without O_EXCL and O_TRUNC: the file is written over once the data are
  // in hand. Had it gone since the look, this open makes it, and it is
  // written as a file that was there.
  int out =
      open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
           creation);
  if (out == -1) return fail_or_give_back(job, errno);
  if (fstat(out, &status) == 0) refusal = refusal_of(status);
  DataFirst taken =
      refusal == OpenFailure::none ? take_data_first(job) : DataFirst::ready;
  if (taken != DataFirst::ready) {
    close(out);
    // A fault of the archive is reported as such, not as a failed open.
    if (taken == DataFirst::archive_fault) return {TargetState::failed};
    return give_back();
  }
  note_read(*job);
  if (refusal == OpenFailure::none && !overwrite_turn(*job, status)) {
    close(out);
    drop_data_taken_first(job);
    return give_back();
  }
  if (refusal != OpenFailure::none) {
    close(out);
    drop_data_taken_first(job);
    return fail_open(job, refusal, 0);
  }
  // Another member may have written over a linked file since the look.
  job->old_size = status.st_nlink > 1 ? INT64_MAX : status.st_size;
  return opened(out);
}

// Opens the job's path for the member's data and records whether a file
// was there before.
static Target open_target(ExtractJob* job) {
  // A new file gets its mode from the open when the umask leaves it whole,
  // which spares a call; otherwise it is written as 0200 and given its mode
  // afterwards, whatever the umask.
  mode_t wanted = job->mode & 0777;
  job->mode_set_by_open = (wanted & ~process_umask) == wanted;
  mode_t creation = job->mode_set_by_open ? wanted : 0200;
  int out = open(job->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation);
  job->created = out != -1;
  if (out != -1) return opened(out);
  if (errno != EEXIST) return fail_or_give_back(job, errno);
  return open_existing_target(job, creation);
}

static int set_times(int out, int64_t date) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(date);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  return futimens(out, times) == -1 ? errno : 0;
}

// Gives the written file its mode and dates and closes it; a file that the
// job created and could not finish is removed again.
static void finish_target(ExtractJob* job, int out) {
  bool written = job->write_errno == 0 && job->read_errno == 0;
  if (written) {
    // Permission bits only: a set-id or sticky bit from an archive is not
    // given to a file.
    if (!(job->created && job->mode_set_by_open) && fchmod(out, job->mode & 0777) == -1)
      job->chmod_errno = errno;
    if (option_flags & OPT_KEEP_DATE) job->utimes_errno = set_times(out, job->date);
  }
  if (close(out) == -1 && written && errno != EINTR) {
    job->close_errno = errno;
    written = false;
  }
  if (!written && job->created) unlink(job->path.c_str());
  job->written = written;
}

// Reports what followed the open; false when the file was not written.
static bool report_finish(const ExtractJob& job) {
  const char* path = job.path.c_str();
  if (job.write_errno != 0) {
    errno = job.write_errno;
    warn("%s", shown_text(stderr, path));
  } else {
    errno = job.chmod_errno;
    if (job.chmod_errno != 0) warn("chmod: %s", shown_text(stderr, path));
    errno = job.utimes_errno;
    if (job.utimes_errno != 0) warn("utimes: %s", shown_text(stderr, path));
  }
  if (job.close_errno != 0) {
    errno = job.close_errno;
    warn("%s", shown_text(stderr, path));
  }
  return job.written;
}

// Whether a running job may stop early: the pool wants it no more, or a
// terminating signal was caught.
static bool job_unwanted(const ExtractJob& job) {
  return job.pooled ? pool_job_unwanted(job.sequence) : caught_terminating_signal() != 0;
}

// Copies a large member's data from its offset in the archive, in slices,
// so that a file the job created is given up soon when it is not wanted any
// more. A file that was there before is finished rather than left cut.
static void copy_member_data(ExtractJob* job, int out) {
  constexpr int64_t kSlice = 8 << 20;
  for (int64_t done = 0; done < job->size;) {
    int64_t want = job->size - done < kSlice ? job->size - done : kSlice;
    bool failed_on_read = false;
    int64_t copied = copy_member_from_offset(archive_fd, job->data_offset + done, out,
                                             want, &failed_on_read);
    if (copied < 0) {
      (failed_on_read ? job->read_errno : job->write_errno) = errno;
      return;
    }
    if (copied < want) {
      job->read_errno = -1;
      return;
    }
    done += copied;
    if (job->created && done < job->size && job_unwanted(*job)) {
      job->given_up = true;
      return;
    }
  }
}

// An existing file is written over from its start rather than cut to
// nothing first, so that its blocks are reused, not freed and taken again;
// then it is cut to what was written, which leaves what cutting it first
// would have left, also after a failed write.
static void cut_to_written(ExtractJob* job, int out) {
  bool whole = job->write_errno == 0 && job->read_errno == 0;
  off_t end = whole ? job->size : lseek(out, 0, SEEK_CUR);
  if (end == -1) end = 0;
  if (end >= job->old_size) return;
  if (ftruncate(out, end) == -1 && whole) job->write_errno = errno;
}

// One member's extraction, in a worker or in the main thread, serial runs
// included, so that both write the same bytes whatever fails: the file, its
// data, mode and dates. Errors are recorded for the report, never reported
// here; a fault of the archive stops the jobs behind this one.
static PoolRun run_extract_job(void* job_record, uint64_t sequence) {
  auto* job = static_cast<ExtractJob*>(job_record);
  job->sequence = sequence;
  if (job->data_given || job->size == 0) note_read(*job);
  Target target = open_target(job);
  if (target.state == TargetState::give_back) return PoolRun::give_back;
  if (target.state == TargetState::failed) {
    if (job->read_errno != 0 && job->pooled) pool_stop_after(sequence);
    return PoolRun::done;  // no file written: its turn is taken as finished
  }
  int out = target.fd;
  if (job->data_given) {
    if (!write_all(out, job->data.data(), job->data.size())) job->write_errno = errno;
  } else if (job->read_first != nullptr) {
    if (!write_all(out, job->read_first, static_cast<size_t>(job->size)))
      job->write_errno = errno;
  } else if (job->staged_fd != -1) {
    bool failed_on_read;
    if (copy_from_offset(job->staged_fd, 0, out, job->size, &failed_on_read) != job->size)
      job->write_errno = errno != 0 ? errno : EIO;
  } else {
    copy_member_data(job, out);
  }
  drop_data_taken_first(job);
  if (!job->created) cut_to_written(job, out);
  if (job->read_errno != 0 && job->pooled) pool_stop_after(sequence);
  if (job->given_up) job->read_errno = -1;  // never reported: the job is not wanted
  finish_target(job, out);
  return PoolRun::done;
}

// The jobs of the pool, in submission order: the slot of a sequence number
// is its remainder. On the heap, so that no destructor runs at exit.
static ExtractJob* jobs = nullptr;
static uint64_t jobs_submitted;
static uint64_t jobs_reported;

static ExtractJob& job_at(uint64_t sequence) {
  return jobs[sequence % POOL_MAX_IN_FLIGHT];
}

// Ends the pool and removes the files that jobs not reported created: a
// serial run would not have reached them.
static void abandon_pool() {
  fatal_hook = nullptr;
  if (!pool_active()) return;
  pool_end();
  for (uint64_t sequence = jobs_reported; sequence < jobs_submitted; sequence++) {
    const ExtractJob& job = job_at(sequence);
    if (job.created && job.written) unlink(job.path.c_str());
  }
}

// The fault of a job's read of the archive ends the run, as it would have
// in a serial run: what the jobs behind it did goes first.
[[noreturn]] static void end_with_archive_fault(const ExtractJob& job) {
  int read_errno = job.read_errno;
  abandon_pool();
  if (read_errno < 0) fail_bad_format();
  errno = read_errno;
  fail_with_path(archive_path);
}

// The main thread's part of a job, in archive order. Returns whether the
// member's file was written.
static bool report_job(const ExtractJob& job) {
  if (!report_open(job)) {
    extract_status = 1;
    return false;
  }
  if (job.read_errno != 0) end_with_archive_fault(job);
  bool written = report_finish(job);
  if (!written) extract_status = 1;
  return written;
}

// What report_job returned for a job it reported.
static bool reported_written(const ExtractJob& job) {
  return job.open_failure == OpenFailure::none && job.written;
}

// Pulls and reports finished jobs up to sequence end. False when a caught
// signal keeps the rest from running.
static bool report_jobs_below(uint64_t end) {
  while (jobs_reported < end) {
    const auto* job = static_cast<const ExtractJob*>(pool_next_finished());
    if (job == nullptr) return false;
    jobs_reported++;
    if (job->given_up) return false;  // a caught signal: nothing to report
    report_job(*job);
  }
  return true;
}

static bool report_every_job() { return report_jobs_below(jobs_submitted); }

// A fault that the main thread meets while jobs are in flight comes after
// their members, as in a serial run: they are finished and reported first,
// and an archive fault among them is the one reported. Runs before the
// fault's own report, outside any rollback.
static void finish_before_fault() {
  report_every_job();
  abandon_pool();
}

// Waits for and reports every job up to the last one in flight whose target
// has the same last path component as path: that file is then as a serial
// run would have left it.
static void settle_name(const char* path) {
  const char* name = path_basename(path);
  for (uint64_t sequence = jobs_submitted; sequence > jobs_reported; sequence--) {
    if (strcmp(path_basename(job_at(sequence - 1).path.c_str()), name) == 0) {
      report_jobs_below(sequence);
      return;
    }
  }
}

// Whether an existing file of that name is newer than the member. A file
// that another member in flight is writing is looked at once that member is
// done; a name that is not there at all cannot be one.
static bool target_is_newer(const char* path) {
  struct stat status;
  if (lstat(path, &status) != 0 && errno == ENOENT) return false;
  if (pool_active()) report_every_job();
  return stat(path, &status) == 0 && status.st_mtime > current_member.date;
}

static bool start_pool(int workers) {
  if (jobs == nullptr) jobs = new ExtractJob[POOL_MAX_IN_FLIGHT];
  jobs_submitted = jobs_reported = 0;
  if (!pool_start(workers, run_extract_job)) return false;
  fatal_hook = finish_before_fault;
  return true;
}

// Makes job a fresh one; its strings keep their storage.
static void reset_job(ExtractJob* job) {
  std::string path = std::move(job->path);
  std::string data = std::move(job->data);
  *job = ExtractJob{};
  path.clear();
  data.clear();
  job->path = std::move(path);
  job->data = std::move(data);
}

// A fresh job in the next slot.
static ExtractJob* next_job() {
  ExtractJob* job = &job_at(jobs_submitted);
  reset_job(job);
  return job;
}

static bool data_runs_past_end() {
  int64_t end = member_position() + current_member.size +
                member_pad_length(current_member.name_area_length, current_member.size);
  return end > archive_length();
}

// A job for the current member, its data taken along when the reader has
// it already.
static void fill_job(ExtractJob* job, const char* path, bool pooled) {
  job->path = path;
  job->pooled = pooled;
  job->data_offset = member_position();
  job->size = current_member.size;
  job->mode = current_member.mode;
  job->date = current_member.date;
  if (job->size <= kGivenDataLimit) {
    const char* bytes = archive_bytes_buffered(job->size);
    job->data_given = bytes != nullptr;
    if (bytes != nullptr) job->data.assign(bytes, static_cast<size_t>(job->size));
  }
}

// Extracts the current member in the main thread; a fault of the archive
// ends the run in its report. runs_past_end: data_runs_past_end().
static bool extract_here(const char* path, bool runs_past_end) {
  // On the heap and reused: a fatal report may leave this function by a
  // jump, and the strings keep their storage.
  static ExtractJob* job = new ExtractJob;
  reset_job(job);
  fill_job(job, path, false);
  run_extract_job(job, 0);
  if (job->given_up) {  // a caught signal ends the run
    member_skip();
    return true;
  }
  // Only the pad byte may be missing: the member is cut short all the same.
  if (runs_past_end && job->open_failure == OpenFailure::none && job->read_errno == 0) {
    if (job->created && job->written) unlink(job->path.c_str());
    job->read_errno = -1;
  }
  bool written = report_job(*job);
  member_skip();
  return written;
}

// Extracts the current member into path, in the pool when it runs. Returns
// false when it is known not to be written; a member handed to the pool
// counts as written until its report says otherwise.
static bool extract_member(const char* path, bool wants_result) {
  // A member cut short fails in the middle of its copy: a serial run stops
  // there, so the members before it are finished first.
  bool runs_past_end = data_runs_past_end();
  if (pool_active() && runs_past_end) report_every_job();
  if (!pool_active() || runs_past_end) return extract_here(path, runs_past_end);
  // A full ring is emptied by half: the main thread then sleeps once for
  // many members, not once for each.
  if (pool_full() && !report_jobs_below(jobs_reported + POOL_MAX_IN_FLIGHT / 2)) {
    member_skip();
    return true;  // a caught signal ends the run
  }
  ExtractJob* job = next_job();
  fill_job(job, path, true);
  pool_submit(job);
  jobs_submitted++;
  member_skip();
  if (!wants_result) return true;
  if (!report_every_job()) return true;  // a caught signal ends the run
  return reported_written(*job);
}

int cmd_extract(char** operands) {
  process_umask = current_umask();       // before any worker creates a file
  archive_read_ahead_on_helpers(false);  // the workers take the CPUs
  int fd = archive_open(O_RDONLY);
  if (fstat(fd, &archive_status) == -1) fail_with_path(archive_path);
  archive_fd = fd;
  bool extract_all = operands[0] == nullptr;
  extract_status = 0;
  catch_terminating_signals();
  // Workers read the archive at offsets: it must be a regular file.
  int workers =
      S_ISREG(archive_status.st_mode) ? pool_worker_count(forced_extract_threads) : 0;
  int serial_lead = pool_serial_lead(forced_extract_threads);
  int extracted = 0;
  const char* path;
  while (next_selected_member(operands, &path)) {
    if (caught_terminating_signal() != 0) break;
    if (extract_all && !stored_name_is_safe(path)) {
      warnx("%s: unsafe member name, not extracted", shown_text(stderr, path));
      extract_status = 1;
      member_skip();
      continue;
    }
    if (pool_active()) settle_name(path);
    if ((option_flags & OPT_NEWER_ONLY) && target_is_newer(path)) {
      member_skip();
      continue;
    }
    if (workers > 0 && !pool_active() && extracted >= serial_lead && !start_pool(workers))
      workers = 0;
    extracted++;
    bool last = every_operand_taken(operands);
    if (!extract_member(path, last)) {
      extract_status = 1;
      continue;
    }
    if (last) break;
  }
  if (pool_active() && caught_terminating_signal() == 0) report_every_job();
  // The jobs in flight are finished (or a file one created is removed);
  // then a caught terminating signal acts.
  abandon_pool();
  archive_close(fd);
  archive_fd = -1;
  release_terminating_signals();
  return finish_with_unmatched_operands(operands, extract_status);
}
