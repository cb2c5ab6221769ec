// The undo journal's name and the archive's identity: design notes.
//
// A journal is applied only to the archive file that its update changed.
// Its header records that file's device and inode, and, since a new file
// may get the inode number of a removed one, its birth time where the file
// system keeps one and its inode generation where the file system reports
// one (zero, and has_generation zero, where not). An archive whose
// identity differs from the header's is not the journal's: the journal is
// stale (invariant 3, journal_recovery.cc). Where the file system reports
// neither (NFS; journal_identity_unreported stands for it in the tests and
// the fuzzer), the device and inode alone name the file and the proof
// (journal_proof.cc) tells the bytes apart.
//
// The name is "NAME.ar-journal" beside the end of the archive's chain of
// symbolic links, so that every name of the archive finds the same
// journal.
#include "update/journal_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <cstdio>

#include "archive/open_steps.h"
#include "archive/reports.h"
#include "options/run_options.h"

bool journal_identity_unreported = false;

namespace undo_journal {

namespace {

void birth_time_of(int fd, int64_t* seconds, uint64_t* nanoseconds) {
  struct statx status;
  *seconds = 0;
  *nanoseconds = 0;
  if (!journal_identity_unreported &&
      statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) == 0 &&
      (status.stx_mask & STATX_BTIME)) {
    *seconds = status.stx_btime.tv_sec;
    *nanoseconds = status.stx_btime.tv_nsec;
  }
}

// The kernel stores an int through the pointer on some file systems and a
// long on others; a value read into a zeroed long compares alike either way.
void generation_of(int fd, int64_t* generation, uint64_t* has_generation) {
  long value = 0;
  bool known = !journal_identity_unreported && ioctl(fd, FS_IOC_GETVERSION, &value) == 0;
  *generation = known ? value : 0;
  *has_generation = known ? 1 : 0;
}

}  // namespace

bool name_journal(char (&path)[PATH_MAX]) {
  char target[PATH_MAX];
  return archive_link_target(target) &&
         snprintf(path, sizeof path, "%s%s", target, kJournalSuffix) <
             static_cast<int>(sizeof path);
}

void record_identity(int archive_fd, Header* header) {
  // One statx gives the identity and the birth time alike.
  struct statx identity;
  if (statx(archive_fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &identity) == 0 &&
      (identity.stx_mask & STATX_INO)) {
    header->device = makedev(identity.stx_dev_major, identity.stx_dev_minor);
    header->inode = identity.stx_ino;
    if ((identity.stx_mask & STATX_BTIME) && !journal_identity_unreported) {
      header->birth_seconds = identity.stx_btime.tv_sec;
      header->birth_nanoseconds = identity.stx_btime.tv_nsec;
    }
  } else {
    struct stat status;
    if (fstat(archive_fd, &status) == -1) fail_with_path(archive_path);
    header->device = static_cast<uint64_t>(status.st_dev);
    header->inode = static_cast<uint64_t>(status.st_ino);
    birth_time_of(archive_fd, &header->birth_seconds, &header->birth_nanoseconds);
  }
  generation_of(archive_fd, &header->generation, &header->has_generation);
}

bool names_this_archive(int archive_fd, const struct stat& archive_status,
                        const Header& header) {
  int64_t seconds;
  uint64_t nanoseconds;
  int64_t generation;
  uint64_t has_generation;
  birth_time_of(archive_fd, &seconds, &nanoseconds);
  generation_of(archive_fd, &generation, &has_generation);
  return header.device == static_cast<uint64_t>(archive_status.st_dev) &&
         header.inode == static_cast<uint64_t>(archive_status.st_ino) &&
         header.birth_seconds == seconds && header.birth_nanoseconds == nanoseconds &&
         header.generation == generation && header.has_generation == has_generation;
}

}  // namespace undo_journal
