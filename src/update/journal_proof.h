// The undo journal's proof of a rewrite (and of an append): made from what
// the rewrite describes of its new bytes, written behind the region, read
// back and checked against the archive. The design notes are at the head
// of journal_proof.cc.
#pragma once
#include <cstddef>
#include <cstdint>

#include "update/journal_format.h"

namespace undo_journal {

// ---- Checking, against the archive open on archive_fd, the journal
// ---- open on fd whose header is given (a recovery's judgement).

// Whether the archive holds what this rewrite can leave: the new bytes up
// to some point and the old ones behind it, at a length its steps give.
// *done: the new bytes at the new length; *old: the old archive whole.
// Reads the journal's proof, which the other checks below then use.
bool holds_rewrite_state(int archive_fd, int fd, const Header& header,
                         int64_t archive_length, bool* done, bool* old);

// The old bytes next to the region, by the proof last read; those behind
// it count only where the archive was not cut yet.
bool edges_hold(int archive_fd, const Header& header, int64_t archive_length);

// For a journal made under AR_SYNC, by the proof last read: whether every
// byte of the region that the proof can tell holds its old or its new
// value, in any mixture, as a power cut leaves the writes since the last
// sync.
bool holds_mixed_bytes(int archive_fd, int fd, const Header& header,
                       int64_t archive_length);

// An append's proof: the old archive's last bytes, unchanged.
bool holds_append_state(int archive_fd, int fd, const Header& header,
                        int64_t archive_length);

// ---- Making this run's rewrite proof.

// Starts it for the region of header: the checksums of the old bytes on
// either side. False (errno set) when they cannot be read.
bool proof_begin(int archive_fd, const Header& header);
// The new region's bytes in order (journal.h's journal_new_bytes calls).
void proof_new_bytes_from_archive(int64_t old_offset, int64_t length);
void proof_new_bytes_from_file(int fd, int64_t offset, int64_t length);
void proof_new_bytes(const void* bytes, size_t count);
// Ends it: false (errno set) when a read failed or the bytes given do not
// fill region_length.
bool proof_end(int64_t region_length);
uint64_t proof_run_count();
uint64_t proof_sum_count();
// Writes the proof made where fd stands and adds it to sum.
bool write_proof(int fd, Checksum* sum);

}  // namespace undo_journal
