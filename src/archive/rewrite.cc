#include "archive/rewrite.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "archive/archive.h"
#include "archive/member_writer.h"
#include "archive/temp_file.h"
#include "support/io.h"

namespace {

struct Piece {
  int64_t offset;    // in the archive, or in the staging file once staged
  int64_t length;
  bool staged;       // the bytes are in the staging file
  bool rewrite_pad;  // a kept member whose pad byte is not a newline
};

struct Rewrite {
  int staging_fd = -1;
  int64_t staging_length = 0;
  std::vector<Piece> lists[3];
  int append_fd = -1;  // the archive, while new members go behind its end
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
  Piece piece{member_offset(), member_stored_length(), false, false};
  if (size_field & 1) {
    char pad;
    if (archive_byte_at(data_end, &pad) == 0) fail_bad_format();
    // A copied member always gets a newline as its pad byte.
    piece.rewrite_pad = pad != PAD_BYTE;
  }
  pieces_of(list).push_back(piece);
  member_skip(-1);
}

static bool all_members_in_place() {
  if (!pieces_of(RewriteList::kMoved).empty() || !pieces_of(RewriteList::kBack).empty())
    return false;
  int64_t expected = ARCHIVE_MAGIC_LENGTH;
  for (const Piece& piece : pieces_of(RewriteList::kFront)) {
    if (piece.staged || piece.rewrite_pad || piece.offset != expected) return false;
    expected += piece.length;
  }
  return expected == archive_length();
}

void rewrite_prepare_append(int archive_fd) {
  if (!all_members_in_place()) return;
  block_terminating_signals(&rewrite.signals_before_append);
  if (lseek(archive_fd, archive_length(), SEEK_SET) == -1)
    fail_with_path(archive_path);
  rewrite.append_fd = archive_fd;
  archive_rollback_fd = archive_fd;
  archive_rollback_length = archive_length();
}

void rewrite_add_file(RewriteList list, int fd, const char* path,
                      struct stat* status) {
  if (rewrite.append_fd != -1 && list == RewriteList::kBack) {
    member_write(copy_spec{fd, path, rewrite.append_fd, archive_path, PAD_ON_WRITE},
                 status);
    return;
  }
  copy_spec spec{fd, path, rewrite.staging_fd, "temporary file", PAD_ON_WRITE};
  member_write(spec, status);
  off_t end = lseek(rewrite.staging_fd, 0, SEEK_CUR);
  if (end == -1) fail_with_path("temporary file");
  pieces_of(list).push_back(
      Piece{rewrite.staging_length, end - rewrite.staging_length, true, false});
  rewrite.staging_length = end;
}

// Copies a kept member into the staging file, so that the copy back never
// reads a part of the archive that it has already overwritten.
static void stage_piece(int archive_fd, Piece* piece) {
  int64_t raw = piece->rewrite_pad ? piece->length - 1 : piece->length;
  bool failed_on_read = false;
  if (lseek(rewrite.staging_fd, rewrite.staging_length, SEEK_SET) == -1)
    fail_with_path("temporary file");
  int64_t copied = copy_from_offset(archive_fd, piece->offset, rewrite.staging_fd,
                                    raw, &failed_on_read);
  if (copied < 0) fail_with_path(failed_on_read ? archive_path : "temporary file");
  if (copied < raw) fail_bad_format();
  if (piece->rewrite_pad && !write_all(rewrite.staging_fd, &PAD_BYTE, 1))
    fail_with_path("temporary file");
  piece->offset = rewrite.staging_length;
  piece->staged = true;
  rewrite.staging_length += piece->length;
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
// archive is touched. The visible length stays as it is.
static void reserve_room(int archive_fd, int64_t old_length, int64_t new_length) {
  if (new_length <= old_length) return;
  if (fallocate(archive_fd, FALLOC_FL_KEEP_SIZE, old_length,
                new_length - old_length) == 0)
    return;
  if (errno == EOPNOTSUPP || errno == ENOSYS) return;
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
                        piece.length))
      return;
    if (errno == 0) fail_bad_format();
    if (attempt == kCopyBackAttempts) fail_with_path(archive_path);
  }
}

static void truncate_archive(int archive_fd, int64_t new_length) {
  for (int attempt = 1; ftruncate(archive_fd, new_length) == -1; attempt++)
    if (attempt == kCopyBackAttempts) fail_with_path(archive_path);
}

void rewrite_finish(int archive_fd) {
  if (rewrite.append_fd != -1) {
    archive_rollback_length = -1;
    rewrite.append_fd = -1;
    restore_signal_mask(&rewrite.signals_before_append);
    return;
  }
  std::vector<Piece> pieces;
  for (auto& list : rewrite.lists) {
    pieces.insert(pieces.end(), list.begin(), list.end());
    list.clear();
    list.shrink_to_fit();
  }

  // The changed region: from the first piece that is not already in its place
  // to the last one. Pieces before and after it stay as they are.
  size_t first = pieces.size(), last = 0;
  int64_t dest = ARCHIVE_MAGIC_LENGTH;
  std::vector<int64_t> destinations(pieces.size());
  for (size_t i = 0; i < pieces.size(); i++) {
    destinations[i] = dest;
    const Piece& piece = pieces[i];
    bool in_place = !piece.staged && !piece.rewrite_pad && piece.offset == dest;
    if (!in_place) {
      if (first == pieces.size()) first = i;
      last = i;
    }
    dest += piece.length;
  }
  int64_t new_length = dest;
  int64_t old_length = archive_length();

  for (size_t i = first; i < pieces.size() && i <= last; i++)
    if (!pieces[i].staged) stage_piece(archive_fd, &pieces[i]);

  if (new_length > old_length) check_file_size_limit(new_length);
  sigset_t previous;
  block_terminating_signals(&previous);
  reserve_room(archive_fd, old_length, new_length);
  for (size_t i = first; i < pieces.size() && i <= last; i++)
    copy_back_piece(archive_fd, pieces[i], destinations[i]);
  if (new_length != old_length) truncate_archive(archive_fd, new_length);
  restore_signal_mask(&previous);
}
