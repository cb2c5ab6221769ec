// The in-place rewrite: pieces, the append check, the variant's layout,
// the table of contents placed first, and the copy back under the journal.
#include "update/rewrite.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "archive/format.h"
#include "archive/member_writer.h"
#include "archive/reader.h"
#include "archive/reports.h"
#include "archive/run_flags.h"
#include "archive/symbol_table.h"
#include "archive/temp_file.h"
#include "archive/variant.h"
#include "options/run_options.h"
#include "support/alloc.h"
#include "support/free_space.h"
#include "support/io.h"
#include "support/read_window.h"
#include "support/signals.h"
#include "support/strings.h"
#include "update/append_rollback.h"
#include "update/journal.h"
#include "update/shift_plan.h"
#include "update/table_placement.h"

namespace {

// 16 bytes a member, whatever the archive's size.
struct Piece {
  int64_t offset;  // in the archive, the staging file, or of rewrite.direct
  uint64_t length : 61;
  uint64_t staged : 1;       // the bytes are in the staging file
  uint64_t rewrite_pad : 1;  // a kept member whose pad byte is not a newline
  uint64_t direct : 1;       // a large new member's data, in its own file
};

// A large new member's file, whose data the copy back takes from the file
// itself rather than through the staging file: held open until then.
struct DirectFile {
  int fd;
  const char* path;
  int64_t size;  // as the walk took its header
};

// A new member of this size or more is copied once, from its file into the
// archive; at most this many such files are held open.
constexpr int64_t kDirectFrom = int64_t{1} << 20;
constexpr size_t kDirectFiles = 16;
// Descriptors left free beside the files held open, for the journal, its
// directory's sync and what the rest of the run opens.
constexpr int kDescriptorsSpared = 8;

// A member of a System V variant archive whose name goes into the name
// table: where it stands in its list, and where its name comes from.
struct TableName {
  size_t piece;
  int64_t old_reference;  // in the archive's table, -1 for a new member
  const char* new_name;   // a new member's name, in the operand
  size_t length;
  int64_t reference;  // in the table written anew
};

// The implicit assignment loops over lists with a compiler-named index.
struct Rewrite {  // NOLINT(bugprone-reserved-identifier)
  int staging_fd = -1;
  int64_t staging_length = 0;
  std::vector<Piece> lists[3];
  std::vector<TableName> table_names[3];
  std::vector<DirectFile> direct;
  std::vector<Piece> laid_out;  // the variant's sequence, built at the end
  // Per piece of the laid-out sequence: the old offset of the member it
  // begins, -1 for none (a name table, the rest of a member).
  std::vector<int64_t> laid_out_members;
  int append_fd = -1;  // the archive, while new members go behind its end
  const SymbolTable* new_table = nullptr;  // from the index tool
  SymbolTableStamp stamp{};
  std::vector<MemberMove> member_moves;  // for the table of contents
};

Rewrite rewrite;

std::vector<Piece>& pieces_of(RewriteList list) {
  return rewrite.lists[static_cast<int>(list)];
}

// A run of at least this many bytes is copied in the kernel; shorter ones
// are gathered and written with the runs beside them.
constexpr int64_t kKernelCopyRun = int64_t{64} * 1024;
constexpr size_t kGatherSize = size_t{256} * 1024;
constexpr size_t kPendingStageSize = size_t{64} * 1024;
static_assert(kKernelCopyRun <= static_cast<int64_t>(kPendingStageSize));

// The buffers of the copy back and of the variant's layout, made once and
// kept for the process.
struct Buffers {
  // Bytes on their way into the archive at gather_destination.
  char* gather = nullptr;
  int64_t gather_destination = 0;
  size_t gathered = 0;
  // New bytes at the end of the staging file, not yet written.
  char* pending_stage = nullptr;
  size_t pending_stage_length = 0;
};

Buffers buffers;

}  // namespace

// Closes the files of the large new members of the last rewrite.
static void close_direct_files() {
  for (const DirectFile& file : rewrite.direct) close(file.fd);
  rewrite.direct.clear();
}

void rewrite_begin() {
  close_direct_files();
  rewrite = Rewrite{};
  read_windows_forget();
  buffers.gathered = 0;
  buffers.pending_stage_length = 0;
  rewrite.staging_fd = temp_file_create();
}

void rewrite_keep_member(RewriteList list) {
  int64_t size_field = current_member.size + current_member.name_area_length;
  int64_t data_end = member_offset() + HEADER_SIZE + size_field;
  if (data_end > archive_length()) fail_bad_format();
  Piece piece{member_offset(), static_cast<uint64_t>(member_stored_length()), 0, 0, 0};
  if (member_pad_length(current_member.name_area_length, current_member.size) != 0) {
    char pad;
    if (archive_byte_at(data_end, &pad) == 0) fail_bad_format();
    // A copied member always gets a newline as its pad byte.
    piece.rewrite_pad = pad != PAD_BYTE;
  }
  pieces_of(list).push_back(piece);
  size_t stored_length;
  int64_t reference = variant_current_long_name(&stored_length);
  if (reference >= 0)
    rewrite.table_names[static_cast<int>(list)].push_back(
        TableName{pieces_of(list).size() - 1, reference, nullptr, stored_length, -1});
  member_skip();
}

void rewrite_keep_stored_member(int64_t offset, int64_t stored_length,
                                bool pad_rewritten) {
  pieces_of(RewriteList::kFront)
      .push_back(
          Piece{offset, static_cast<uint64_t>(stored_length), 0, pad_rewritten, 0});
}

// Whether the lists, front to back, are the archive's bytes from start to
// its end, each piece where it stands now (and, unless pads_may_differ,
// with the pad byte a copy gives it).
static bool pieces_in_place_from(int64_t start, bool pads_may_differ = false) {
  int64_t expected = start;
  for (const auto& list : rewrite.lists)
    for (const Piece& piece : list) {
      if (piece.staged || piece.direct || (piece.rewrite_pad && !pads_may_differ) ||
          piece.offset != expected)
        return false;
      expected += static_cast<int64_t>(piece.length);
    }
  return expected == archive_length();
}

bool rewrite_prepare_append(int archive_fd) {
  // The variant's name table stands in front: its new members are staged.
  if (variant_form_active() || !pieces_of(RewriteList::kMoved).empty() ||
      !pieces_of(RewriteList::kBack).empty() ||
      !pieces_in_place_from(variant_members_start()))
    return false;
  if (lseek(archive_fd, archive_length(), SEEK_SET) == -1) fail_with_path(archive_path);
  rewrite.append_fd = archive_fd;
  append_rollback_arm(archive_fd, archive_length());
  return true;
}

// Whether a new member's data go straight from its file into the archive:
// a large regular file, not the archive itself, in an archive of this
// program's own form, while few such files are open.
static bool copied_direct(const struct stat& status) {
  struct stat archive_status;
  return status.st_size >= kDirectFrom && !variant_form_active() &&
         rewrite.direct.size() < kDirectFiles &&
         fstat(reader_fd(), &archive_status) == 0 &&
         (status.st_dev != archive_status.st_dev ||
          status.st_ino != archive_status.st_ino);
}

// A descriptor of its own for a large new member's file, where that leaves
// kDescriptorsSpared free below the limit; -1 where it does not.
static int held_descriptor(int fd) {
  struct rlimit limit;
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own != -1 && getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(own) + kDescriptorsSpared >= limit.rlim_cur) {
    close(own);
    own = -1;
  }
  return own;
}

// The large new members' files as long as the walk found them: one cut
// short since ends the run before the archive changes.
static void check_direct_files() {
  for (const DirectFile& file : rewrite.direct) {
    struct stat status;
    if (fstat(file.fd, &status) != 0) fail_with_path(file.path);
    if (status.st_size < file.size)
      fail_with_text(file.path, "file shrank while being read");
  }
}

// A large new member: its header staged, its data left in its file (a
// descriptor of its own), and its pad byte staged.
static void add_direct_file(RewriteList list, int fd, int own, const char* path,
                            const struct stat& status) {
  copy_spec transfer{fd, path, rewrite.staging_fd, "temporary file", PAD_ON_WRITE};
  int name_area = member_write_new_header(transfer, status);
  auto header_length = static_cast<int64_t>(HEADER_SIZE) + name_area;
  pieces_of(list).push_back(
      Piece{rewrite.staging_length, static_cast<uint64_t>(header_length), 1, 0, 0});
  rewrite.staging_length += header_length;
  pieces_of(list).push_back(Piece{static_cast<int64_t>(rewrite.direct.size()),
                                  static_cast<uint64_t>(status.st_size), 0, 0, 1});
  rewrite.direct.push_back(DirectFile{own, path, status.st_size});
  if ((name_area + status.st_size) % 2 != 0) {
    if (!write_all(rewrite.staging_fd, &PAD_BYTE, 1)) fail_with_path("temporary file");
    pieces_of(list).push_back(Piece{rewrite.staging_length, 1, 1, 0, 0});
    rewrite.staging_length += 1;
  }
}

void rewrite_add_file(RewriteList list, int fd, const char* path,
                      const struct stat& status) {
  // Short of descriptors, the data are staged as a small member's are.
  int own = copied_direct(status) ? held_descriptor(fd) : -1;
  if (own != -1) {
    add_direct_file(list, fd, own, path, status);
    return;
  }
  copy_spec transfer{fd, path, rewrite.staging_fd, "temporary file", PAD_ON_WRITE};
  member_write_new(transfer, status);
  off_t end = lseek(rewrite.staging_fd, 0, SEEK_CUR);
  if (end == -1) fail_with_path("temporary file");
  pieces_of(list).push_back(Piece{rewrite.staging_length,
                                  static_cast<uint64_t>(end - rewrite.staging_length), 1,
                                  0, 0});
  rewrite.staging_length = end;
  const char* name = path_basename(path);
  if (variant_form_active() && variant_name_needs_table(name))
    rewrite.table_names[static_cast<int>(list)].push_back(
        TableName{pieces_of(list).size() - 1, -1, name, strlen(name), -1});
}

// Writes the staged bytes that wait in the buffer.
static void write_pending_stage() {
  size_t count = buffers.pending_stage_length;
  if (count == 0) return;
  int64_t offset = rewrite.staging_length - static_cast<int64_t>(count);
  if (!write_all_at(rewrite.staging_fd, buffers.pending_stage, count, offset))
    fail_with_path("temporary file");
  buffers.pending_stage_length = 0;
}

// Room for count bytes at the end of the staging file, in the buffer of
// bytes that wait to be written there.
static char* stage_room(size_t count) {
  if (buffers.pending_stage == nullptr)
    buffers.pending_stage = static_cast<char*>(xalloc(kPendingStageSize));
  if (buffers.pending_stage_length + count > kPendingStageSize) write_pending_stage();
  char* room = buffers.pending_stage + buffers.pending_stage_length;
  buffers.pending_stage_length += count;
  rewrite.staging_length += static_cast<int64_t>(count);
  return room;
}

// Puts count bytes (at most kPendingStageSize) at the end of the staging
// file and returns them as a piece.
static Piece stage_bytes(const char* bytes, size_t count) {
  Piece piece{rewrite.staging_length, count, 1, 0, 0};
  memcpy(stage_room(count), bytes, count);
  return piece;
}

// Copies a kept member into the staging file, so that the copy back never
// reads a part of the archive that it has already overwritten: a small
// one read through a window into the staging buffer, a large one in the
// kernel.
static void stage_piece(int archive_fd, Piece* piece) {
  int64_t length = static_cast<int64_t>(piece->length);
  int64_t raw = piece->rewrite_pad ? length - 1 : length;
  int64_t staged_at = rewrite.staging_length;
  if (length < kKernelCopyRun) {
    char* room = stage_room(static_cast<size_t>(length));
    if (!read_through_window(archive_fd, piece->offset, room, static_cast<size_t>(raw))) {
      if (errno == 0) fail_bad_format();
      fail_with_path(archive_path);
    }
    if (piece->rewrite_pad) room[raw] = PAD_BYTE;
  } else {
    write_pending_stage();
    bool failed_on_read = false;
    if (lseek(rewrite.staging_fd, staged_at, SEEK_SET) == -1)
      fail_with_path("temporary file");
    int64_t copied = copy_from_offset(archive_fd, piece->offset, rewrite.staging_fd, raw,
                                      &failed_on_read);
    if (copied < 0) fail_with_path(failed_on_read ? archive_path : "temporary file");
    if (copied < raw) fail_bad_format();
    if (piece->rewrite_pad && !write_all(rewrite.staging_fd, &PAD_BYTE, 1))
      fail_with_path("temporary file");
    rewrite.staging_length += length;
  }
  piece->offset = staged_at;
  piece->staged = true;
}

// Whether the archive holds these bytes at offset.
static bool archive_holds(int archive_fd, int64_t offset, const char* bytes,
                          size_t count) {
  char stored[8192];
  return count <= sizeof stored && read_all_at(archive_fd, stored, count, offset) &&
         memcmp(stored, bytes, count) == 0;
}

// The name table written anew, names in member order, as the first piece
// of the laid-out sequence; every table name gets its new reference. No
// table when no name needs one.
static void stage_name_table(int archive_fd) {
  int64_t size = 0;
  for (const auto& names : rewrite.table_names)
    for (const TableName& name : names) size += static_cast<int64_t>(name.length) + 2;
  if (size == 0) return;
  if (size > 9999999999LL) {
    errno = EFBIG;
    fail_with_path(archive_path);
  }
  char buffer[8192];
  static_assert(sizeof buffer >= HEADER_SIZE + MAX_NAME_AREA + 2);
  variant_format_name_table_header(size, buffer);
  size_t used = HEADER_SIZE;
  Piece table{rewrite.staging_length, 0, 1, 0, 0};
  // A table that comes out as the archive holds it at its front stays
  // there, and so may the members behind it.
  bool as_stored = true;
  auto flush = [&] {
    as_stored = as_stored &&
                archive_holds(archive_fd,
                              ARCHIVE_MAGIC_LENGTH + static_cast<int64_t>(table.length),
                              buffer, used);
    table.length += stage_bytes(buffer, used).length;
    used = 0;
  };
  int64_t offset = 0;
  for (auto& names : rewrite.table_names)
    for (TableName& name : names) {
      if (used + name.length + 2 > sizeof buffer) flush();
      // An old name goes over as it stood, a NUL in it included.
      size_t found;
      const char* bytes = name.new_name
                              ? name.new_name
                              : variant_long_name_at(name.old_reference, &found);
      memcpy(buffer + used, bytes, name.length);
      used += name.length;
      buffer[used++] = '/';
      buffer[used++] = '\n';
      name.reference = offset;
      offset += static_cast<int64_t>(name.length) + 2;
    }
  if (size & 1) {
    if (used == sizeof buffer) flush();  // the names filled it to the last byte
    buffer[used++] = PAD_BYTE;
  }
  flush();
  if (as_stored) table = Piece{ARCHIVE_MAGIC_LENGTH, table.length, 0, 0, 0};
  rewrite.laid_out.push_back(table);
}

// A member whose name is in the table, with its header pointing at the new
// table: the header as it stands when the reference stays, else a new
// header and the rest of the member as it was.
static void add_with_reference(int archive_fd, const Piece& piece, int64_t reference) {
  std::vector<Piece>* sequence = &rewrite.laid_out;
  char header[HEADER_SIZE];
  int fd = piece.staged ? rewrite.staging_fd : archive_fd;
  if (!read_through_window(fd, piece.offset, header, HEADER_SIZE)) {
    if (errno == 0) fail_bad_format();  // cut short meanwhile
    fail_with_path(piece.staged ? "temporary file" : archive_path);
  }
  char field[HEADER_LAYOUT.name.width];
  variant_format_name_field(nullptr, reference, field);
  if (memcmp(header, field, sizeof field) == 0) {
    sequence->push_back(piece);
    rewrite.laid_out_members.push_back(piece.staged ? -1 : piece.offset);
    return;
  }
  memcpy(header, field, sizeof field);
  sequence->push_back(stage_bytes(header, HEADER_SIZE));
  rewrite.laid_out_members.push_back(piece.staged ? -1 : piece.offset);
  Piece rest = piece;
  rest.offset += HEADER_SIZE;
  rest.length -= HEADER_SIZE;
  sequence->push_back(rest);
  rewrite.laid_out_members.push_back(-1);
}

// An archive of the System V variant whose members change comes out in its
// own form: the symbol table is left out (the index step makes a new one)
// and the name table is written anew.
static void lay_out_variant(int archive_fd) {
  std::vector<Piece>& sequence = rewrite.laid_out;
  stage_name_table(archive_fd);
  rewrite.laid_out_members.assign(sequence.size(), -1);
  for (int list = 0; list < 3; list++) {
    const std::vector<TableName>& names = rewrite.table_names[list];
    size_t next_name = 0;
    const std::vector<Piece>& pieces = rewrite.lists[list];
    for (size_t index = 0; index < pieces.size(); index++) {
      if (next_name < names.size() && names[next_name].piece == index) {
        add_with_reference(archive_fd, pieces[index], names[next_name++].reference);
      } else {
        sequence.push_back(pieces[index]);
        rewrite.laid_out_members.push_back(pieces[index].staged ? -1
                                                                : pieces[index].offset);
      }
    }
  }
  for (auto& list : rewrite.lists) list.clear();
  pieces_of(RewriteList::kFront).swap(sequence);
  write_pending_stage();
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

// Without a journal, the command is committed once the archive is being
// overwritten: a failing call is tried again, since giving up would leave
// neither archive. With one, the first failure ends the run, and the fatal
// report puts the old archive back from the journal.
static int copy_back_tries() {
  return journal_fd() != -1 ? kOnlyWhenInterrupted : kTries;
}

// The bytes of the new sequence that lie side by side in one file, both
// where they come from and where they go: the copy back moves each such
// run with one copy, however many pieces it spans.
struct CopyRun {
  int fd = -1;
  int64_t source = 0;
  int64_t destination = 0;
  int64_t length = 0;
};

static void write_gathered(int archive_fd) {
  if (buffers.gathered == 0) return;
  if (!call_retrying(copy_back_tries(), [archive_fd] {
        return write_all_at(archive_fd, buffers.gather, buffers.gathered,
                            buffers.gather_destination);
      }))
    fail_with_path(archive_path);
  buffers.gather_destination += static_cast<int64_t>(buffers.gathered);
  buffers.gathered = 0;
}

// Room for count bytes that go to destination, behind those gathered so far.
static char* gather_room(int archive_fd, int64_t destination, size_t count) {
  if (buffers.gather == nullptr) buffers.gather = static_cast<char*>(xalloc(kGatherSize));
  if (buffers.gathered > 0 &&
      (buffers.gather_destination + static_cast<int64_t>(buffers.gathered) !=
           destination ||
       buffers.gathered + count > kGatherSize))
    write_gathered(archive_fd);
  if (buffers.gathered == 0) buffers.gather_destination = destination;
  char* room = buffers.gather + buffers.gathered;
  buffers.gathered += count;
  return room;
}

// A long run is copied in the kernel; a short one is read, through the
// windows, into the gather buffer.
static void copy_back_run(int archive_fd, const CopyRun& run) {
  if (run.length == 0) return;
  bool gathered = run.length < kKernelCopyRun;
  char* room = nullptr;
  if (gathered)
    room = gather_room(archive_fd, run.destination, static_cast<size_t>(run.length));
  else
    write_gathered(archive_fd);
  // A source that ends early (errno 0) is no failure to try again.
  auto copy = [&] {
    bool copied = gathered ? read_through_window(run.fd, run.source, room,
                                                 static_cast<size_t>(run.length))
                           : copy_positioned(run.fd, run.source, archive_fd,
                                             run.destination, run.length);
    if (!copied && errno == 0) fail_bad_format();
    return copied;
  };
  if (!call_retrying(copy_back_tries(), copy)) fail_with_path(archive_path);
}

// Adds length bytes from fd at source, going to destination, to the run,
// or copies the run and starts another when they do not continue it.
static void extend_run(int archive_fd, CopyRun* run, int fd, int64_t source,
                       int64_t destination, int64_t length) {
  if (length == 0) return;
  if (run->fd != fd || run->source + run->length != source ||
      run->destination + run->length != destination) {
    copy_back_run(archive_fd, *run);
    *run = CopyRun{fd, source, destination, 0};
  }
  run->length += length;
}

// A large new member's data from its file, as many bytes as it had when
// the walk took its header; a file cut short meanwhile ends the run.
static void copy_direct_data(int archive_fd, int64_t index, int64_t destination,
                             int64_t length) {
  const DirectFile& file = rewrite.direct[static_cast<size_t>(index)];
  write_gathered(archive_fd);
  int64_t copied = 0;
  bool failed_on_read = false;
  if (!call_retrying(copy_back_tries(), [&] {
        copied = copy_member_positioned(file.fd, 0, archive_fd, destination, length,
                                        &failed_on_read);
        return copied >= 0 || failed_on_read;
      }))
    fail_with_path(archive_path);
  if (copied < 0) fail_with_path(file.path);
  if (copied < length) fail_with_text(file.path, "file shrank while being read");
}

static int64_t direct_index_of(int fd) {
  for (size_t index = 0; index < rewrite.direct.size(); index++)
    if (rewrite.direct[index].fd == fd) return static_cast<int64_t>(index);
  abort();  // a segment of a file this rewrite did not hold
}

// A kept member is copied from the journal as far as the journal holds it:
// those old bytes may already be overwritten in the archive. What lies
// behind the journal's region (where the archive shrinks) is never written
// over, so it is copied from the archive itself.
static void add_piece_to_run(int archive_fd, CopyRun* run, const Piece& piece,
                             int64_t destination) {
  auto length = static_cast<int64_t>(piece.length);
  if (piece.staged) {
    extend_run(archive_fd, run, rewrite.staging_fd, piece.offset, destination, length);
    return;
  }
  if (piece.direct) {
    copy_back_run(archive_fd, *run);
    *run = CopyRun{};
    copy_direct_data(archive_fd, piece.offset, destination, length);
    return;
  }
  int64_t raw = piece.rewrite_pad ? length - 1 : length;
  int64_t held = std::clamp<int64_t>(journal_region_end() - piece.offset, 0, raw);
  if (held > 0)
    extend_run(archive_fd, run, journal_fd(), journal_offset_of(piece.offset),
               destination, held);
  extend_run(archive_fd, run, archive_fd, piece.offset + held, destination + held,
             raw - held);
  if (piece.rewrite_pad) {
    copy_back_run(archive_fd, *run);
    *run = CopyRun{};
    *gather_room(archive_fd, destination + raw, 1) = PAD_BYTE;
  }
}

static void truncate_archive(int archive_fd, int64_t new_length) {
  if (!call_retrying(copy_back_tries(),
                     [=] { return ftruncate(archive_fd, new_length) == 0; }))
    fail_with_path(archive_path);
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

// Staged bytes for the journal's proof: a small piece (the variant's new
// headers) through the windows, so that many of them cost one read.
static void describe_staged(int64_t offset, int64_t length) {
  static char* piece_bytes = nullptr;
  if (length > static_cast<int64_t>(kWindowPieceLimit)) {
    journal_new_bytes_from_file(rewrite.staging_fd, offset, length);
    return;
  }
  if (piece_bytes == nullptr) piece_bytes = static_cast<char*>(xalloc(kWindowPieceLimit));
  auto count = static_cast<size_t>(length);
  if (!read_through_window(rewrite.staging_fd, offset, piece_bytes, count)) {
    if (errno == 0) errno = EIO;
    fail_with_path("temporary file");
  }
  journal_new_bytes(piece_bytes, count);
}

// What the copy back will write from region_start to region_end, for the
// journal's proof: kept members as the old archive's bytes, new ones from
// the staging file, a pad byte that a copy gives a newline as itself.
static void describe_new_bytes(int, int64_t region_start, int64_t region_end) {
  for_each_piece([&](const Piece& piece, int64_t destination) {
    if (destination < region_start || destination >= region_end) return;
    auto length = static_cast<int64_t>(piece.length);
    if (piece.staged) {
      describe_staged(piece.offset, length);
      return;
    }
    if (piece.direct) {
      journal_new_bytes_from_file(rewrite.direct[static_cast<size_t>(piece.offset)].fd, 0,
                                  length);
      return;
    }
    journal_new_bytes_from_archive(piece.offset, piece.rewrite_pad ? length - 1 : length);
    if (piece.rewrite_pad) journal_new_bytes(&PAD_BYTE, 1);
  });
}

void rewrite_set_symbol_table(const SymbolTable* table, const SymbolTableStamp& stamp) {
  rewrite.new_table = table;
  rewrite.stamp = stamp;
}

// The old offset of the member that the piece at index of the front list
// begins, or -1.
static int64_t member_begun_by(const Piece& piece, size_t index, int list) {
  if (list == 0 && !rewrite.laid_out_members.empty())
    return index < rewrite.laid_out_members.size() ? rewrite.laid_out_members[index] : -1;
  return piece.staged || piece.direct ? -1 : piece.offset;
}

// The destinations of the members that stay, counted behind the
// signature as though no table stood in front of them.
static void collect_moves() {
  rewrite.member_moves.clear();
  int64_t destination = 0;
  for (int list = 0; list < 3; list++) {
    const std::vector<Piece>& pieces = rewrite.lists[list];
    for (size_t index = 0; index < pieces.size(); index++) {
      int64_t from = member_begun_by(pieces[index], index, list);
      if (from >= 0) rewrite.member_moves.push_back(MemberMove{from, destination});
      destination += static_cast<int64_t>(pieces[index].length);
    }
  }
}

// Puts count bytes of any length at the end of the staging file.
static Piece stage_table_bytes(const char* bytes, size_t count) {
  if (count <= kPendingStageSize) return stage_bytes(bytes, count);
  write_pending_stage();
  Piece piece{rewrite.staging_length, count, 1, 0, 0};
  if (!write_all_at(rewrite.staging_fd, bytes, count, rewrite.staging_length))
    fail_with_path("temporary file");
  rewrite.staging_length += static_cast<int64_t>(count);
  return piece;
}

// Puts the table of contents in front of the sequence: the index tool's,
// or the stored one renewed (update/table_placement.h), kept where it
// stands when its bytes come out as they are.
static void place_symbol_table(int archive_fd) {
  collect_moves();
  PlacedTable table =
      table_place(archive_fd, variant_symbol_table_end(), &rewrite.member_moves,
                  rewrite.new_table, rewrite.stamp);
  Piece piece{ARCHIVE_MAGIC_LENGTH, static_cast<uint64_t>(table.length), 0, 0, 0};
  if (!table.as_stored)
    piece = stage_table_bytes(table.bytes, static_cast<size_t>(table.length));
  std::vector<Piece>& front = pieces_of(RewriteList::kFront);
  front.insert(front.begin(), piece);
  if (!rewrite.laid_out_members.empty())
    rewrite.laid_out_members.insert(rewrite.laid_out_members.begin(), -1);
  write_pending_stage();
}

static bool in_place(const Piece& piece, int64_t destination) {
  return !piece.staged && !piece.direct && !piece.rewrite_pad &&
         piece.offset == destination;
}

namespace {

// Kept members move inside the archive when they move far enough and are
// long enough: each step is one record in the journal's log and one copy,
// no longer than the distance. Nearer moves, and rewrites of more pieces
// than a journal should list, copy the whole region into the journal.
constexpr ShiftLimits kShiftLimits{int64_t{256} * 1024, int64_t{64} * 1024,
                                   int64_t{64} << 20};
constexpr size_t kShiftPieces = 4096;

struct Shifting {
  std::vector<ShiftSegment> segments;
  ShiftPlan plan;
};

Shifting shifting;

}  // namespace

// Kept bytes that continue the last segment where they come from and where
// they go join it: the members behind a deleted one move as one.
static void add_kept_segment(const ShiftSegment& segment) {
  std::vector<ShiftSegment>& segments = shifting.segments;
  if (!segments.empty()) {
    ShiftSegment& last = segments.back();
    if (last.from == ShiftSource::kArchive && last.keeps_order == segment.keeps_order &&
        last.source + last.length == segment.source &&
        last.destination + last.length == segment.destination) {
      last.length += segment.length;
      return;
    }
  }
  segments.push_back(segment);
}

// The pieces of the region that are not in their place, in order; the pad
// byte that a copy gives a newline is a piece of its own.
static void collect_segments(int64_t region_start, int64_t region_end) {
  std::vector<ShiftSegment>& segments = shifting.segments;
  segments.clear();
  int64_t destination = ARCHIVE_MAGIC_LENGTH;
  for (int list = 0; list < 3; list++)
    for (const Piece& piece : rewrite.lists[list]) {
      auto length = static_cast<int64_t>(piece.length);
      if (destination >= region_start && destination < region_end &&
          !in_place(piece, destination)) {
        if (piece.staged) {
          segments.push_back(ShiftSegment{destination, length, piece.offset,
                                          ShiftSource::kFile, false, rewrite.staging_fd});
        } else if (piece.direct) {
          segments.push_back(
              ShiftSegment{destination, length, 0, ShiftSource::kFile, false,
                           rewrite.direct[static_cast<size_t>(piece.offset)].fd});
        } else {
          int64_t raw = piece.rewrite_pad ? length - 1 : length;
          bool keeps_order = list != static_cast<int>(RewriteList::kMoved);
          if (raw > 0 && piece.offset != destination)
            add_kept_segment(ShiftSegment{destination, raw, piece.offset,
                                          ShiftSource::kArchive, keeps_order});
          if (piece.rewrite_pad)
            segments.push_back(
                ShiftSegment{destination + raw, 1, 0, ShiftSource::kNewline, false});
        }
      }
      destination += length;
    }
}

// The moves, each step logged before it is made.
static void make_moves(int archive_fd) {
  const std::vector<ShiftMove>& moves = shifting.plan.moves;
  for (size_t step = 0; step < moves.size(); step++) {
    journal_shift_step(step);
    const ShiftMove& move = moves[step];
    if (!call_retrying(kOnlyWhenInterrupted, [&] {
          return copy_positioned(archive_fd, move.from, archive_fd, move.to, move.length);
        })) {
      if (errno == 0) fail_bad_format();
      fail_with_path(archive_path);
    }
  }
}

// The last phase: new pieces from the staging file, kept ones that did not
// move in place from the journal's copy, pad bytes.
static void write_last_phase(int archive_fd) {
  journal_shift_step(shifting.plan.moves.size());
  CopyRun run;
  for (size_t index : shifting.plan.last_phase) {
    const ShiftSegment& segment = shifting.segments[index];
    switch (segment.from) {
      case ShiftSource::kFile:
        if (segment.fd != rewrite.staging_fd) {
          copy_back_run(archive_fd, run);
          run = CopyRun{};
          copy_direct_data(archive_fd, direct_index_of(segment.fd), segment.destination,
                           segment.length);
          break;
        }
        extend_run(archive_fd, &run, segment.fd, segment.source, segment.destination,
                   segment.length);
        break;
      case ShiftSource::kArchive:
        extend_run(archive_fd, &run, journal_fd(),
                   journal_shift_source(shifting.plan, segment.source),
                   segment.destination, segment.length);
        break;
      case ShiftSource::kNewline:
        copy_back_run(archive_fd, run);
        run = CopyRun{};
        *gather_room(archive_fd, segment.destination, 1) = PAD_BYTE;
        break;
    }
  }
  copy_back_run(archive_fd, run);
  write_gathered(archive_fd);
}

// What became of a shift: made, not planned (the copy back through the
// journal does it), or planned where the directory refused its journal,
// which would refuse the larger one of the copy back as well.
enum class Shift { kMade, kNotPlanned, kNoJournal };

// The rewrite made by moving the kept members inside the archive, where
// they move far enough (see kShiftLimits) and a journal of its kind can
// be made; nothing changed unless it was made.
static Shift shift_in_place(int archive_fd, int64_t region_start, int64_t region_end,
                            int64_t old_length, int64_t new_length) {
  if (sync_updates) return Shift::kNotPlanned;  // a power cut may keep a later step alone
  collect_segments(region_start, region_end);
  if (shifting.segments.size() > kShiftPieces ||
      !shift_plan_make(shifting.segments, old_length, new_length, kShiftLimits,
                       &shifting.plan) ||
      shifting.plan.moves.size() + shifting.plan.last_phase.size() > kShiftPieces)
    return Shift::kNotPlanned;
  write_pending_stage();
  if (!journal_begin_shift(archive_fd, shifting.segments, shifting.plan, region_start,
                           old_length, new_length))
    return Shift::kNoJournal;
  archive_note_changed();
  reserve_room(archive_fd, old_length, new_length);
  read_windows_forget();
  make_moves(archive_fd);
  write_last_phase(archive_fd);
  if (new_length < old_length) {
    journal_shift_step(shifting.plan.moves.size() + 1);
    truncate_archive(archive_fd, new_length);
  }
  journal_finish(archive_fd);
  return Shift::kMade;
}

static void finish_rewrite(int archive_fd);

void rewrite_finish(int archive_fd) {
  finish_rewrite(archive_fd);
  close_direct_files();
}

static void finish_rewrite(int archive_fd) {
  if (rewrite.append_fd != -1) {
    append_rollback_disarm();
    rewrite.append_fd = -1;
    return;
  }
  // No member changes: every byte stays as it is, the tables and a pad
  // byte that a copy would give a newline included.
  bool variant = variant_form_active();
  if (rewrite.new_table == nullptr && pieces_in_place_from(variant_members_start(), true))
    return;
  if (variant) lay_out_variant(archive_fd);
  if (rewrite.new_table != nullptr || (!variant && variant_symbol_table_end() > 0))
    place_symbol_table(archive_fd);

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

  if (region_start < 0 && new_length == old_length) return;

  if (new_length > old_length) check_file_size_limit(new_length);
  check_direct_files();
  // From the journal's first byte until the archive has its new length,
  // signals wait; a SIGKILL meanwhile leaves the journal to the next command.
  sigset_t previous;
  block_terminating_signals(&previous);
  Shift shift = region_start >= 0 ? shift_in_place(archive_fd, region_start, region_end,
                                                   old_length, new_length)
                                  : Shift::kNotPlanned;
  if (shift == Shift::kMade) {
    restore_signal_mask(&previous);
    return;
  }
  // The journal holds the old bytes from the first one that changes on,
  // and with them the kept members of the region; without a journal, they
  // are staged first.
  // Cutting the archive alone needs no journal: one call, done or not.
  if (region_start >= 0 &&
      (shift == Shift::kNoJournal ||
       !journal_begin_rewrite(archive_fd, region_start, region_end, old_length,
                              new_length, describe_new_bytes))) {
    for_each_piece([&](Piece& piece, int64_t destination) {
      if (in_region(destination) && !piece.staged && !piece.direct)
        stage_piece(archive_fd, &piece);
    });
    write_pending_stage();
  }
  archive_note_changed();
  reserve_room(archive_fd, old_length, new_length);
  read_windows_forget();
  // A piece already in its place within the region (the members between a
  // renewed table of contents and the first member that moves) is not
  // written: no other piece goes where it stands.
  CopyRun run;
  for_each_piece([&](const Piece& piece, int64_t destination) {
    if (in_region(destination) && !in_place(piece, destination))
      add_piece_to_run(archive_fd, &run, piece, destination);
  });
  copy_back_run(archive_fd, run);
  write_gathered(archive_fd);
  if (new_length < old_length) journal_before_cut(archive_fd);
  if (new_length != old_length) truncate_archive(archive_fd, new_length);
  journal_finish(archive_fd);
  restore_signal_mask(&previous);
}
