// The undo journal of a shift (a rewrite that moves the kept members inside
// the archive): its entries and checksums described from the plan and
// written, its log of steps, read back and checked against the archive,
// and undone. The design notes are at the head of journal_shift.cc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "update/journal_format.h"
#include "update/shift_plan.h"

namespace undo_journal {

// ---- This run's shift.

// The entries and checksums of a shift (see JournalKind::kShift) whose
// region starts at region_start in an archive old_length bytes long.
// False (errno set) when the bytes to sum cannot be read.
bool describe_shift(int archive_fd, const std::vector<ShiftSegment>& segments,
                    const ShiftPlan& plan, int64_t region_start, int64_t old_length);
size_t shift_entry_count();
size_t shift_sum_count();
// Writes the entries and checksums described where fd stands and adds
// them to sum.
bool write_shift_entries(int fd, Checksum* sum);
// Where the journal's log begins: behind its trailer.
void shift_log_starts_at(int64_t offset);

// Appends a record to the log of the shift open on fd: step about to be
// made, or with kUndoBit about to be undone. False (errno set) when it
// cannot be written.
bool log_step(int fd, uint64_t step);

// ---- A shift's journal open on fd, whose header is given.

// Reads its entries, checksums and log (file_length long). False for a
// journal whose numbers do not hold (its checksum matched: a fault of the
// writer).
bool read_shift(int fd, const Header& header, int64_t file_length);

// Whether the archive holds what this shift can leave, as its log tells;
// *done: it was cut to its new length, its last step. Reads the journal.
bool holds_shift_state(int archive_fd, int fd, const Header& header,
                       int64_t archive_length, int64_t file_length, bool* done);

// Undoes the shift read last from its last record on, each step logged
// before it is undone, so that an undo cut short goes on where it stopped;
// then the old length and the signature. False (errno set) when a write
// fails.
bool put_back_shift(int archive_fd, int fd, const Header& header);

}  // namespace undo_journal
