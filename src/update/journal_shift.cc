// The undo journal of a shift: design notes.
//
// A shift (rewrite.cc's shift_in_place, when kept members move at least
// 256 KiB and are 64 KiB or more, without AR_SYNC) moves the kept members
// inside the archive itself (shift_plan.h gives the order that never reads
// a byte already written over), so that each byte is written once. Its
// journal, written and linked as a rewrite's (journal.cc), holds only the
// old bytes that no step takes elsewhere first (a deleted or replaced
// member's, the member that m takes elsewhere), its entries (where each
// step and each piece of the last phase writes, where the saved bytes
// stand), two checksums per entry (the destination's first 512 bytes
// before and after) and one of the 512 old bytes on each side of the
// region. Behind its trailer the update logs each step before it makes
// it; an undo logs each step before it undoes it, and undoes the steps
// from the last one logged back to the first, each from where its old
// bytes stand now (a step made before it, or the journal), so that an
// undo cut short goes on where it stopped. The steps after the last one
// logged must hold their old bytes, those before it their new ones.
// Whoever may write the archive may write this journal (its log).
//
// The steps are numbered as the plan's moves, then the last phase
// (moves.size()), then the cut to a shorter length (moves.size() + 1).
//
// Invariant 8 (the others are journal.cc's and journal_recovery.cc's): a
// shift killed anywhere, before a step, inside one or once the archive was
// cut, is put back (or, once cut, kept). (unit JournalShiftTest.AShift-
// KilledAtAnyStepIsPutBack; the fault sweep's d-shift, m-shift,
// m-shift-front, r-shift-down, r-shift-up and d-shift-indexed shapes,
// killed and failing at each call.)
//
// One record, the shift, holds the shift's journal as this file last
// described it (this run's, from journal_begin_shift on) or read it back
// (a recovery's, or this run's rollback, which reads its own journal
// again); this file alone writes it.
#include "update/journal_shift.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/io.h"

namespace undo_journal {

namespace {

// A shift's journal as read for a recovery or a rollback: its entries, the
// checksums of their destinations, where each old byte of the region now
// is, and the last record of its log.
struct OldBytesAt {
  int64_t from;
  int64_t length;
  int64_t at;  // in the archive, or in the journal's copy
  bool in_journal;
};

struct ShiftJournal {
  std::vector<ShiftEntry> entries;
  std::vector<uint64_t> sums;
  std::vector<size_t> moves;   // entries, in the order of the steps
  std::vector<size_t> writes;  // entries of the last phase
  std::vector<OldBytesAt> old_bytes;
  int64_t region_end = 0;
  int64_t log_end = 0;  // where the next record goes
  int64_t step = -1;    // of the last record; -1 without one
  bool undoing = false;
};

ShiftJournal shift;

// The step numbers beside the moves: the last phase, then the cut.
int64_t last_phase_step() { return static_cast<int64_t>(shift.moves.size()); }
int64_t cut_step() { return last_phase_step() + 1; }

uint64_t record_check(uint64_t step) { return step ^ kRecordKey; }

bool read_last_record(int fd, const Header& header, int64_t file_length) {
  shift.log_end = file_length;
  shift.step = -1;
  shift.undoing = false;
  if (file_length == whole_length(header)) return true;
  StepRecord record;
  if (!read_all_at(fd, &record, sizeof record, file_length - int64_t{sizeof record}) ||
      record.check != record_check(record.step))
    return false;
  shift.undoing = (record.step & kUndoBit) != 0;
  shift.step = static_cast<int64_t>(record.step & ~kUndoBit);
  return shift.step <= cut_step();
}

// Where each old byte that a step or the last phase writes over stands now:
// at a move's destination, or in the journal's copy.
bool map_old_bytes(const Header& header) {
  shift.old_bytes.clear();
  for (const ShiftEntry& entry : shift.entries) {
    if (entry.kind == EntryKind::kWrite) continue;
    bool saved = entry.kind == EntryKind::kSaved;
    if (saved && entry.to + entry.length > header.region_length) return false;
    shift.old_bytes.push_back(OldBytesAt{static_cast<int64_t>(entry.from),
                                         static_cast<int64_t>(entry.length),
                                         static_cast<int64_t>(entry.to), saved});
  }
  std::sort(shift.old_bytes.begin(), shift.old_bytes.end(),
            [](const OldBytesAt& a, const OldBytesAt& b) { return a.from < b.from; });
  for (size_t index = 1; index < shift.old_bytes.size(); index++)
    if (shift.old_bytes[index - 1].from + shift.old_bytes[index - 1].length >
        shift.old_bytes[index].from)
      return false;
  return true;
}
}  // namespace

// Reads a shift's entries, checksums and log. False for a journal whose
// numbers do not hold (its checksum matched: a fault of the writer).
bool read_shift(int fd, const Header& header, int64_t file_length) {
  shift.entries.resize(static_cast<size_t>(header.run_count));
  shift.sums.resize(static_cast<size_t>(header.sum_count));
  int64_t at = kHeaderSize + static_cast<int64_t>(header.region_length);
  size_t entry_bytes = shift.entries.size() * sizeof(ShiftEntry);
  if ((entry_bytes > 0 && !read_all_at(fd, shift.entries.data(), entry_bytes, at)) ||
      !read_all_at(fd, shift.sums.data(), shift.sums.size() * 8,
                   at + static_cast<int64_t>(entry_bytes)))
    return false;
  shift.moves.clear();
  shift.writes.clear();
  shift.region_end = static_cast<int64_t>(header.region_start);
  for (size_t index = 0; index < shift.entries.size(); index++) {
    const ShiftEntry& entry = shift.entries[index];
    if (entry.kind == EntryKind::kSaved) continue;
    if (entry.kind != EntryKind::kMove && entry.kind != EntryKind::kWrite) return false;
    (entry.kind == EntryKind::kMove ? shift.moves : shift.writes).push_back(index);
    shift.region_end =
        std::max(shift.region_end, static_cast<int64_t>(entry.to + entry.length));
  }
  // Two edges, then two checksums per step and per piece of the last phase.
  if (shift.sums.size() != 2 + 2 * (shift.moves.size() + shift.writes.size()))
    return false;
  return map_old_bytes(header) && read_last_record(fd, header, file_length);
}

namespace {

// The checksum of the first bytes (up to kProofBlock) that an entry's
// destination holds, before (old) or after; in the order the entries stand.
uint64_t sample_sum(size_t destination_index, bool old) {
  return shift.sums[2 + 2 * destination_index + (old ? 1 : 0)];
}

// Whether the archive holds an entry's destination's first bytes as they
// were (old) or as the shift leaves them. Where the old archive did not
// reach, there is nothing to tell.
bool sample_holds(int archive_fd, const Header& header, int64_t archive_length,
                  const ShiftEntry& entry, size_t destination_index, bool old) {
  auto to = static_cast<int64_t>(entry.to);
  int64_t count = std::min<int64_t>(static_cast<int64_t>(entry.length), kProofBlock);
  if (old) {
    auto old_length = static_cast<int64_t>(header.old_length);
    if (to >= old_length) return true;
    count = std::min(count, old_length - to);
  }
  if (to + count > archive_length) return false;
  return read_all_at(archive_fd, scratch_buffer(), static_cast<size_t>(count), to) &&
         block_checksum(scratch_buffer(), static_cast<size_t>(count)) ==
             sample_sum(destination_index, old);
}

// Steps before the last record's hold the new bytes, steps behind it the
// old ones (never made, or undone); its own may have been cut anywhere.
bool step_holds(int archive_fd, const Header& header, int64_t archive_length,
                int64_t step, size_t entry_index, size_t destination_index) {
  const ShiftEntry& entry = shift.entries[entry_index];
  auto holds = [&](bool old) {
    return sample_holds(archive_fd, header, archive_length, entry, destination_index,
                        old);
  };
  if (step < shift.step) return holds(false);
  return step == shift.step || holds(true);
}

bool shift_edge_holds(int archive_fd, int64_t from, int64_t to, uint64_t sum) {
  if (to <= from) return true;
  auto count = static_cast<size_t>(to - from);
  return read_all_at(archive_fd, scratch_buffer(), count, from) &&
         block_checksum(scratch_buffer(), count) == sum;
}
}  // namespace

// Whether the archive holds what this shift can leave, as its log tells;
// *done: it was cut to its new length, its last step.
bool holds_shift_state(int archive_fd, int fd, const Header& header,
                       int64_t archive_length, int64_t file_length, bool* done) {
  *done = false;
  if (!length_agrees(header, archive_length) || !read_shift(fd, header, file_length))
    return false;
  auto start = static_cast<int64_t>(header.region_start);
  auto old_length = static_cast<int64_t>(header.old_length);
  if (!shift_edge_holds(archive_fd,
                        std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, start - kProofBlock),
                        start, shift.sums[0]) ||
      (archive_length >= old_length &&
       !shift_edge_holds(archive_fd, shift.region_end,
                         std::min(old_length, shift.region_end + kProofBlock),
                         shift.sums[1])))
    return false;
  size_t destination = 0;
  for (size_t index = 0; index < shift.moves.size(); index++)
    if (!step_holds(archive_fd, header, archive_length, static_cast<int64_t>(index),
                    shift.moves[index], destination++))
      return false;
  for (size_t entry : shift.writes)
    if (!step_holds(archive_fd, header, archive_length, last_phase_step(), entry,
                    destination++))
      return false;
  *done = !shift.undoing && shift.step == cut_step() &&
          archive_length == static_cast<int64_t>(header.new_length) &&
          header.new_length < header.old_length;
  return true;
}

// Appends a record to the log of the shift open on fd.
bool log_step(int fd, uint64_t step) {
  StepRecord record{step, record_check(step)};
  if (!write_all_at(fd, &record, sizeof record, shift.log_end)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  shift.log_end += int64_t{sizeof record};
  return true;
}

namespace {

// Writes the old bytes of the archive from `to` on back (as far as the old
// archive went), each from where the shift left it.
bool restore_old_bytes(int archive_fd, int fd, const Header& header, int64_t to,
                       int64_t length) {
  int64_t end = std::min(to + length, static_cast<int64_t>(header.old_length));
  while (to < end) {
    auto found = std::upper_bound(
        shift.old_bytes.begin(), shift.old_bytes.end(), to,
        [](int64_t value, const OldBytesAt& old) { return value < old.from; });
    if (found == shift.old_bytes.begin() ||
        to >= (found - 1)->from + (found - 1)->length) {
      errno = EINVAL;  // a byte written over that nothing holds: not of this program
      return false;
    }
    const OldBytesAt& old = *(found - 1);
    int64_t count = std::min(end, old.from + old.length) - to;
    int64_t source = old.at + (to - old.from) + (old.in_journal ? kHeaderSize : 0);
    if (!copy_positioned(old.in_journal ? fd : archive_fd, source, archive_fd, to,
                         count)) {
      if (errno == 0) errno = EIO;
      return false;
    }
    to += count;
  }
  return true;
}

bool undo_step(int archive_fd, int fd, const Header& header, int64_t step) {
  auto old_length = static_cast<int64_t>(header.old_length);
  auto new_length = static_cast<int64_t>(header.new_length);
  if (step == cut_step())
    return new_length >= old_length ||
           restore_old_bytes(archive_fd, fd, header, new_length, old_length - new_length);
  if (step == last_phase_step()) {
    for (size_t entry : shift.writes) {
      const ShiftEntry& write = shift.entries[entry];
      if (!restore_old_bytes(archive_fd, fd, header, static_cast<int64_t>(write.to),
                             static_cast<int64_t>(write.length)))
        return false;
    }
    return true;
  }
  const ShiftEntry& move = shift.entries[shift.moves[static_cast<size_t>(step)]];
  return restore_old_bytes(archive_fd, fd, header, static_cast<int64_t>(move.to),
                           static_cast<int64_t>(move.length));
}
}  // namespace

// Undoes a shift from its last record on, each step logged before it is
// undone, so that an undo cut short goes on where it stopped; then the old
// length and the signature.
bool put_back_shift(int archive_fd, int fd, const Header& header) {
  for (int64_t step = shift.step; step >= 0; step--)
    if (!log_step(fd, static_cast<uint64_t>(step) | kUndoBit) ||
        !undo_step(archive_fd, fd, header, step))
      return false;
  return restore_old_length_and_signature(archive_fd, header);
}

namespace {

bool sum_bytes_at(int fd, int64_t from, int64_t count, uint64_t* sum) {
  char bytes[kProofBlock];
  if (count > 0 && !read_all_at(fd, bytes, static_cast<size_t>(count), from)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  *sum = block_checksum(bytes, static_cast<size_t>(count));
  return true;
}

// The checksum of the first bytes that a destination held in the old archive.
bool sum_old_destination(int archive_fd, int64_t to, int64_t length, int64_t old_length) {
  int64_t count = to < old_length ? std::min({length, kProofBlock, old_length - to}) : 0;
  shift.sums.push_back(0);
  return sum_bytes_at(archive_fd, to, count, &shift.sums.back());
}

// The checksum of a piece's first new bytes, from where the piece comes.
bool sum_new_piece(int archive_fd, const ShiftSegment& segment) {
  int64_t count = std::min(segment.length, kProofBlock);
  shift.sums.push_back(0);
  switch (segment.from) {
    case ShiftSource::kNewline:
      shift.sums.back() = block_checksum(&PAD_BYTE, 1);
      return true;
    case ShiftSource::kFile:
      return sum_bytes_at(segment.fd, segment.source, count, &shift.sums.back());
    case ShiftSource::kArchive: break;
  }
  return sum_bytes_at(archive_fd, segment.source, count, &shift.sums.back());
}
}  // namespace

bool describe_shift(int archive_fd, const std::vector<ShiftSegment>& segments,
                    const ShiftPlan& plan, int64_t region_start, int64_t old_length) {
  shift = ShiftJournal{};
  int64_t region_end = region_start;
  for (const ShiftSegment& segment : segments)
    region_end = std::max(region_end, segment.destination + segment.length);
  shift.sums.resize(2);
  if (!sum_bytes_at(archive_fd,
                    std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, region_start - kProofBlock),
                    region_start - std::max<int64_t>(ARCHIVE_MAGIC_LENGTH,
                                                     region_start - kProofBlock),
                    &shift.sums[0]) ||
      !sum_bytes_at(archive_fd, region_end,
                    std::max<int64_t>(
                        0, std::min(old_length, region_end + kProofBlock) - region_end),
                    &shift.sums[1]))
    return false;
  auto entry = [](EntryKind kind, int64_t from, int64_t to, int64_t length) {
    shift.entries.push_back(ShiftEntry{kind, static_cast<uint64_t>(from),
                                       static_cast<uint64_t>(to),
                                       static_cast<uint64_t>(length)});
  };
  for (const ShiftSaved& saved : plan.saved)
    entry(EntryKind::kSaved, saved.from, saved.journal_offset, saved.length);
  for (const ShiftMove& move : plan.moves) {
    entry(EntryKind::kMove, move.from, move.to, move.length);
    shift.sums.push_back(0);
    if (!sum_bytes_at(archive_fd, move.from, std::min(move.length, kProofBlock),
                      &shift.sums.back()) ||
        !sum_old_destination(archive_fd, move.to, move.length, old_length))
      return false;
  }
  for (size_t index : plan.last_phase) {
    const ShiftSegment& segment = segments[index];
    entry(EntryKind::kWrite, segment.source, segment.destination, segment.length);
    if (!sum_new_piece(archive_fd, segment) ||
        !sum_old_destination(archive_fd, segment.destination, segment.length, old_length))
      return false;
  }
  return true;
}

bool write_shift_entries(int fd, Checksum* sum) {
  size_t entry_bytes = shift.entries.size() * sizeof(ShiftEntry);
  size_t sum_bytes = shift.sums.size() * 8;
  checksum_add(sum, shift.entries.data(), entry_bytes);
  checksum_add(sum, shift.sums.data(), sum_bytes);
  return (entry_bytes == 0 || write_all(fd, shift.entries.data(), entry_bytes)) &&
         write_all(fd, shift.sums.data(), sum_bytes);
}

size_t shift_entry_count() { return shift.entries.size(); }
size_t shift_sum_count() { return shift.sums.size(); }
void shift_log_starts_at(int64_t offset) { shift.log_end = offset; }

}  // namespace undo_journal
