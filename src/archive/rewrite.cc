#include "archive/rewrite.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <vector>

#include "archive/archive.h"
#include "archive/member_writer.h"
#include "archive/temp_file.h"
#include "support/free_space.h"
#include "support/io.h"

namespace {

// 16 bytes a member, whatever the archive's size.
struct Piece {
  int64_t offset;  // in the archive, or in the staging file once staged
  uint64_t length : 62;
  uint64_t staged : 1;       // the bytes are in the staging file
  uint64_t rewrite_pad : 1;  // a kept member whose pad byte is not a newline
};

// The implicit assignment loops over lists with a compiler-named index.
struct Rewrite {  // NOLINT(bugprone-reserved-identifier)
  int staging_fd = -1;
  int64_t staging_length = 0;
  std::vector<Piece> lists[3];
  int append_fd = -1;      // the archive, while new members go behind its end
  bool appending = false;  // a new member has gone behind the end
  sigset_t signals_before_append;
};

Rewrite rewrite;

std::vector<Piece>& pieces_of(RewriteList list) {
  return rewrite.lists[static_cast<int>(list)];
}

constexpr int kCopyBackAttempts = 4;

}  // namespace

void rewrite_begin() {
  rewrite = Rewrite{};
  rewrite.staging_fd = temp_file_create();
}

void rewrite_keep_member(RewriteList list) {
  int64_t size_field = current_member.size + current_member.name_area_length;
  int64_t data_end = member_offset() + HEADER_SIZE + size_field;
  if (data_end > archive_length()) fail_bad_format();
  Piece piece{member_offset(), static_cast<uint64_t>(member_stored_length()), 0, 0};
  if (size_field & 1) {
    char pad;
    if (archive_byte_at(data_end, &pad) == 0) fail_bad_format();
    // A copied member always gets a newline as its pad byte.
    piece.rewrite_pad = pad != PAD_BYTE;
  }
  pieces_of(list).push_back(piece);
  member_skip();
}

static bool all_members_in_place() {
  if (!pieces_of(RewriteList::kMoved).empty() || !pieces_of(RewriteList::kBack).empty())
    return false;
  int64_t expected = ARCHIVE_MAGIC_LENGTH;
  for (const Piece& piece : pieces_of(RewriteList::kFront)) {
    if (piece.staged || piece.rewrite_pad || piece.offset != expected) return false;
    expected += static_cast<int64_t>(piece.length);
  }
  return expected == archive_length();
}

void rewrite_prepare_append(int archive_fd) {
  if (!all_members_in_place()) return;
  if (lseek(archive_fd, archive_length(), SEEK_SET) == -1) fail_with_path(archive_path);
  rewrite.append_fd = archive_fd;
  archive_rollback_fd = archive_fd;
  archive_rollback_length = archive_length();
}

void rewrite_add_file(RewriteList list, int fd, const char* path,
                      const struct stat& status) {
  if (rewrite.append_fd != -1 && list == RewriteList::kBack) {
    // From the first byte behind the end until rewrite_finish, signals wait.
    if (!rewrite.appending) block_terminating_signals(&rewrite.signals_before_append);
    rewrite.appending = true;
    member_write_new(copy_spec{fd, path, rewrite.append_fd, archive_path, PAD_ON_WRITE},
                     status);
    archive_changed = true;
    return;
  }
  copy_spec transfer{fd, path, rewrite.staging_fd, "temporary file", PAD_ON_WRITE};
  member_write_new(transfer, status);
  off_t end = lseek(rewrite.staging_fd, 0, SEEK_CUR);
  if (end == -1) fail_with_path("temporary file");
  pieces_of(list).push_back(Piece{
      rewrite.staging_length, static_cast<uint64_t>(end - rewrite.staging_length), 1, 0});
  rewrite.staging_length = end;
}

// Copies a kept member into the staging file, so that the copy back never
// reads a part of the archive that it has already overwritten.
static void stage_piece(int archive_fd, Piece* piece) {
  int64_t length = static_cast<int64_t>(piece->length);
  int64_t raw = piece->rewrite_pad ? length - 1 : length;
  bool failed_on_read = false;
  if (lseek(rewrite.staging_fd, rewrite.staging_length, SEEK_SET) == -1)
    fail_with_path("temporary file");
  int64_t copied = copy_from_offset(archive_fd, piece->offset, rewrite.staging_fd, raw,
                                    &failed_on_read);
  if (copied < 0) fail_with_path(failed_on_read ? archive_path : "temporary file");
  if (copied < raw) fail_bad_format();
  if (piece->rewrite_pad && !write_all(rewrite.staging_fd, &PAD_BYTE, 1))
    fail_with_path("temporary file");
  piece->offset = rewrite.staging_length;
  piece->staged = true;
  rewrite.staging_length += length;
}

static void check_file_size_limit(int64_t new_length) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(new_length) > limit.rlim_cur) {
    errno = EFBIG;
    fail_with_path(archive_path);
  }
}

// Room for the new length, so that a full disk stops the run before the
// archive is touched. The visible length stays as it is; where the file
// system cannot reserve so (ext2, ext3), its free space has to do.
static void reserve_room(int archive_fd, int64_t old_length, int64_t new_length) {
  if (new_length <= old_length) return;
  if (fallocate(archive_fd, FALLOC_FL_KEEP_SIZE, old_length, new_length - old_length) ==
      0)
    return;
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    if (free_space_allows(archive_fd, new_length - old_length)) return;
    errno = ENOSPC;
    fail_with_path(archive_path);
  }
  int saved_errno = errno;
  ftruncate(archive_fd, old_length);
  errno = saved_errno;
  fail_with_path(archive_path);
}

// Once the archive is being overwritten the command is committed: a failing
// call is tried again, since giving up would leave neither archive.
static void copy_back_piece(int archive_fd, const Piece& piece, int64_t dest) {
  for (int attempt = 1;; attempt++) {
    if (copy_positioned(rewrite.staging_fd, piece.offset, archive_fd, dest,
                        static_cast<int64_t>(piece.length)))
      return;
    if (errno == 0) fail_bad_format();
    if (attempt == kCopyBackAttempts) fail_with_path(archive_path);
  }
}

static void truncate_archive(int archive_fd, int64_t new_length) {
  for (int attempt = 1; ftruncate(archive_fd, new_length) == -1; attempt++)
    if (attempt == kCopyBackAttempts) fail_with_path(archive_path);
}

// Calls visit(piece, destination) for every piece of the new sequence:
// front, moved, back.
template <typename Visit>
static void for_each_piece(Visit visit) {
  int64_t destination = ARCHIVE_MAGIC_LENGTH;
  for (auto& list : rewrite.lists)
    for (Piece& piece : list) {
      visit(piece, destination);
      destination += static_cast<int64_t>(piece.length);
    }
}

static bool in_place(const Piece& piece, int64_t destination) {
  return !piece.staged && !piece.rewrite_pad && piece.offset == destination;
}

void rewrite_finish(int archive_fd) {
  if (rewrite.append_fd != -1) {
    archive_rollback_length = -1;
    rewrite.append_fd = -1;
    if (rewrite.appending) restore_signal_mask(&rewrite.signals_before_append);
    rewrite.appending = false;
    return;
  }

  // The changed region runs from the first piece that is not already in its
  // place to the last one; pieces before and after it stay as they are.
  int64_t region_start = -1, region_end = -1, new_length = ARCHIVE_MAGIC_LENGTH;
  for_each_piece([&](const Piece& piece, int64_t destination) {
    int64_t end = destination + static_cast<int64_t>(piece.length);
    if (!in_place(piece, destination)) {
      if (region_start < 0) region_start = destination;
      region_end = end;
    }
    new_length = end;
  });
  int64_t old_length = archive_length();
  auto in_region = [&](int64_t destination) {
    return region_start >= 0 && destination >= region_start && destination < region_end;
  };

  for_each_piece([&](Piece& piece, int64_t destination) {
    if (in_region(destination) && !piece.staged) stage_piece(archive_fd, &piece);
  });

  if (new_length > old_length) check_file_size_limit(new_length);
  if (region_start >= 0 || new_length != old_length) archive_changed = true;
  reserve_room(archive_fd, old_length, new_length);
  // From the first byte written over the archive until it has its new
  // length, the archive is neither the old nor the new one.
  sigset_t previous;
  block_terminating_signals(&previous);
  for_each_piece([&](const Piece& piece, int64_t destination) {
    if (in_region(destination)) copy_back_piece(archive_fd, piece, destination);
  });
  if (new_length != old_length) truncate_archive(archive_fd, new_length);
  restore_signal_mask(&previous);
}
