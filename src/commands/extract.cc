#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "archive/member_writer.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "commands/extract_pool.h"
#include "options/run_options.h"
#include "support/io.h"
#include "support/process_start.h"
#include "support/terminal_text.h"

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
static bool last_member_written;
static mode_t process_umask;
// Members up to this size go to a worker with their data, read along with
// the headers; larger ones are read by the worker itself.
constexpr int64_t kGivenDataLimit = 4096;

// Whether an existing file of that name is newer than the member. A file
// that another member in flight is writing is looked at once that member is
// done; a name that is not there at all cannot be one.
static bool target_is_newer(const char* path) {
  struct stat status;
  if (lstat(path, &status) != 0 && errno == ENOENT) return false;
  if (extract_pool_active()) extract_pool_drain();
  return stat(path, &status) == 0 && status.st_mtime > current_member.date;
}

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

static int fail_open(ExtractJob* job, OpenFailure failure, int error) {
  job->open_failure = failure;
  job->open_errno = error;
  return -1;
}

// An existing file is checked on the open descriptor before it is cut, so
// that neither a link swapped in meanwhile nor a FIFO (which cannot block
// the open) is written.
static int open_existing_target(ExtractJob* job) {
  const char* path = job->path.c_str();
  struct stat status;
  if (lstat(path, &status) == -1) return fail_open(job, OpenFailure::error, errno);
  OpenFailure refusal = refusal_of(status);
  if (refusal != OpenFailure::none) return fail_open(job, refusal, 0);
  int out = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (out == -1) return fail_open(job, OpenFailure::error, errno);
  bool known = fstat(out, &status) == 0;
  if (known) refusal = refusal_of(status);
  int error = 0;
  if (refusal == OpenFailure::none && job->pooled && known &&
      !extract_pool_wait_turn(job, status.st_dev, status.st_ino)) {
    close(out);
    return -1;  // the run is ending: nothing to report
  }
  if (refusal == OpenFailure::none && ftruncate(out, 0) == -1) {
    refusal = OpenFailure::error;
    error = errno;
  }
  if (refusal != OpenFailure::none) {
    close(out);
    return fail_open(job, refusal, error);
  }
  return out;
}

// Opens the job's path for the member's data and records whether a file
// was there before.
static int open_target(ExtractJob* job) {
  // A new file gets its mode from the open when the umask leaves it whole,
  // which spares a call; otherwise it is written as 0200 and given its mode
  // afterwards, whatever the umask.
  mode_t wanted = job->mode & 0777;
  job->mode_set_by_open = (wanted & ~process_umask) == wanted;
  mode_t creation = job->mode_set_by_open ? wanted : 0200;
  int out = open(job->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation);
  job->created = out != -1;
  if (out != -1) return out;
  if (errno != EEXIST) return fail_open(job, OpenFailure::error, errno);
  return open_existing_target(job);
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

// Extracts the current member in the main thread, through the reader; a
// fault of the archive ends the run here, removing a file it created.
static bool extract_serially(ExtractJob* job, copy_spec* transfer) {
  int out = open_target(job);
  if (!report_open(*job)) {
    member_skip();
    return false;
  }
  transfer->dest_fd = out;
  transfer->dest_name = job->path.c_str();
  if (job->created) archive_fatal_unlink_path = job->path.c_str();
  bool copied = member_copy_data_out(*transfer, job->size);
  archive_fatal_unlink_path = nullptr;
  if (!copied) job->write_errno = errno;
  finish_target(job, out);
  return report_finish(*job);
}

// A worker's part: the file, its data (read at its offset in the archive),
// mode and dates. Errors are recorded for the report, never reported here.
static void extract_in_worker(ExtractJob* job) {
  int out = open_target(job);
  extract_pool_note_opened(job);
  if (out == -1) return;
  if (job->data_given) {
    if (!write_all(out, job->data.data(), job->data.size())) job->write_errno = errno;
    finish_target(job, out);
    return;
  }
  // In slices, so that a stop is obeyed soon even in a large member.
  constexpr int64_t kSlice = 8 << 20;
  for (int64_t done = 0; done < job->size;) {
    int64_t want = job->size - done < kSlice ? job->size - done : kSlice;
    bool failed_on_read = false;
    int64_t copied =
        copy_from_offset(archive_fd, job->data_offset + done, out, want, &failed_on_read);
    if (copied < 0) {
      (failed_on_read ? job->read_errno : job->write_errno) = errno;
      break;
    }
    if (copied < want) {
      job->read_errno = -1;
      break;
    }
    done += copied;
    // A file that was there before is finished rather than left cut.
    if (job->created && extract_pool_stopping()) {
      job->read_errno = -1;  // given up: never reported
      break;
    }
  }
  finish_target(job, out);
}

// The main thread's part of a worker's job, in archive order.
static void report_worker_job(ExtractJob* job) {
  last_member_written = false;
  if (!report_open(*job)) {
    extract_status = 1;
    return;
  }
  if (job->read_errno != 0) {
    int read_errno = job->read_errno;
    extract_pool_abort();  // the job goes with the pool
    if (read_errno < 0) fail_bad_format();
    errno = read_errno;
    fail_with_path(archive_path);
  }
  last_member_written = report_finish(*job);
  if (!last_member_written) extract_status = 1;
}

static bool data_runs_past_end() {
  int64_t end = member_position() + current_member.size +
                ((current_member.name_area_length + current_member.size) & 1);
  return end > archive_length();
}

// Extracts the current member into path, in a worker when the pool runs.
// Returns false when it is known not to be written; a member handed to a
// worker counts as written until its report says otherwise.
static bool extract_member(copy_spec* transfer, const char* path, bool wants_result) {
  // A member cut short fails in the middle of its copy: a serial run stops
  // there, so the members before it are finished first.
  if (extract_pool_active() && data_runs_past_end()) extract_pool_drain();
  if (!extract_pool_active() || data_runs_past_end()) {
    // Not on the stack: a fatal report may leave this function by a jump.
    static ExtractJob job;
    job = ExtractJob{};
    job.path = path;
    job.size = current_member.size;
    job.mode = current_member.mode;
    job.date = current_member.date;
    return extract_serially(&job, transfer);
  }
  ExtractJob* job = extract_pool_slot();
  job->path = path;
  job->data_offset = member_position();
  job->size = current_member.size;
  job->mode = current_member.mode;
  job->date = current_member.date;
  if (job->size <= kGivenDataLimit) {
    const char* bytes = archive_bytes_here(job->size);
    job->data_given = bytes != nullptr;
    if (bytes != nullptr) job->data.assign(bytes, static_cast<size_t>(job->size));
  }
  extract_pool_submit(job);
  member_skip();
  if (!wants_result) return true;
  extract_pool_drain();
  return last_member_written;
}

int cmd_extract(char** operands) {
  process_umask = current_umask();  // before any worker creates a file
  int fd = archive_open(O_RDONLY);
  if (fstat(fd, &archive_status) == -1) fail_with_path(archive_path);
  archive_fd = fd;
  copy_spec transfer{fd, archive_path, -1, nullptr, PAD_ON_READ};
  bool extract_all = operands[0] == nullptr;
  extract_status = 0;
  // Workers read the archive at offsets: it must be a regular file.
  int workers = S_ISREG(archive_status.st_mode) ? extract_pool_workers() : 0;
  int serial_lead = extract_pool_serial_lead();
  int extracted = 0;
  const char* path;
  while (next_selected_member(operands, &path)) {
    if (extract_all && !stored_name_is_safe(path)) {
      warnx("%s: unsafe member name, not extracted", shown_text(stderr, path));
      extract_status = 1;
      member_skip();
      continue;
    }
    if (extract_pool_active()) extract_pool_settle_name(path);
    if ((option_flags & OPT_NEWER_ONLY) && target_is_newer(path)) {
      member_skip();
      continue;
    }
    if (workers > 0 && !extract_pool_active() && extracted >= serial_lead &&
        !extract_pool_start(workers, extract_in_worker, report_worker_job))
      workers = 0;
    extracted++;
    bool last = every_operand_taken(operands);
    if (!extract_member(&transfer, path, last)) {
      extract_status = 1;
      continue;
    }
    if (last) break;
  }
  if (extract_pool_active()) extract_pool_finish();
  archive_close(fd);
  archive_fd = -1;
  return finish_with_unmatched_operands(operands, extract_status);
}
