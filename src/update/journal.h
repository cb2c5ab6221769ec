// The undo journal of an update: a file beside the archive that holds what
// it takes to put the archive back exactly as it was, from before the first
// byte of the archive changes until the archive has its new length. For an
// append, that is the old length; for a rewrite, the old length and the old
// bytes that it writes over (see journal_begin_rewrite). The next command
// that opens the archive finds a journal that a killed run left and puts
// the old archive back before it goes on.
//
// The journal is "NAME.ar-journal" in the directory where the archive's
// chain of symbolic links ends. It appears whole (written without a name,
// then linked into place) where the file system allows, or is written in
// place behind an exclusive create; either way it counts only once its
// trailer (checksum and completion mark) is there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "update/shift_plan.h"

// Called by archive_open once it holds the lock, before the signature is
// read. A journal is trusted when nobody could have written it who could
// not write the archive (journal_trust.h). A trusted, whole journal of this
// archive whose signature is struck, holding what its update can leave, is
// put back and removed; one that its update left beside a whole archive,
// and an incomplete one (one cut short before its header included), are
// removed; a damaged one (lengths, mark or checksum wrong) beside a struck
// archive stops every command (status 1). A trusted journal that belongs
// to no archive at this name (another file, other bytes) is stale: an
// update removes it with one line, a reader leaves it with one line.
// Anything else at the journal's name stops an update (status 1) and is
// left alone; a reader ignores it with one warning. A reader takes the
// exclusive lock for the recovery and gives it back, and refuses (status 1)
// when it cannot write the archive. Not called for an archive that
// archive_open has just made: journal_clear_before_creation looked before.
void journal_recover(int archive_fd, bool updating);

// Called by archive_open before it creates a missing archive: a trusted
// journal there (one that a killed update left before the archive was
// removed) cannot be the new archive's, and is removed with one line;
// anything else of the journal's name stops the update (status 1) before
// the archive is created. One that appears after this look is met by the
// journal's exclusive create or link, and refused alike.
void journal_clear_before_creation();

// For s alone, which does not open the archive itself: recovers as a
// reader would when archive_path is an archive with a journal beside it.
void journal_recover_unopened();

// Journals an append behind old_length: the whole append is undone by a
// recovery. Once the journal is whole, the archive's signature is struck
// until journal_finish. A fatal report made by the program itself only removes the
// journal (what was appended and not cut back by the archive's own
// rollback stays). Returns false when the directory refuses a journal (no
// room, no right to write there, no way to name a nameless file); the
// append then goes on without one. Any other failure to make or write it
// ends the run (status 1) before the archive changes, nothing of it left.
bool journal_begin_append(int archive_fd, int64_t old_length);

// Journals a rewrite that writes over the archive from region_start to
// region_end and leaves it new_length bytes long: the old bytes from
// region_start to region_end (or the old end, when that comes first) are
// copied into the journal. From here on, a fatal report puts them back
// before the run ends. Returns false, with nothing of it left, when the
// directory refuses a journal, and ends the run on any other failure, as
// journal_begin_append does.
//
// A recovery knows the archive by its bytes: describe_new_bytes is called
// back, before anything is written, to give the bytes that the rewrite will
// leave from region_start to region_end, in order, through the three
// journal_new_bytes calls: runs of the old archive's bytes (cheap: only
// where they come from is kept), and bytes that exist nowhere else (read
// and checksummed). The archive is not yet changed then.
using JournalNewBytes = void (*)(int archive_fd, int64_t region_start,
                                 int64_t region_end);
bool journal_begin_rewrite(int archive_fd, int64_t region_start, int64_t region_end,
                           int64_t old_length, int64_t new_length,
                           JournalNewBytes describe_new_bytes);
void journal_new_bytes_from_archive(int64_t old_offset, int64_t length);
void journal_new_bytes_from_file(int fd, int64_t offset, int64_t length);
void journal_new_bytes(const void* bytes, size_t count);

// Journals a rewrite that moves the kept members inside the archive
// (shift_plan.h): the old bytes that the plan saves are copied into the
// journal, with a checksum of the first bytes of each destination before
// and after. Once it returns true, the caller logs each step before making
// it: journal_shift_step(i) for plan.moves[i], then moves.size() before the
// last phase and moves.size() + 1 before the cut to a shorter length. A
// fatal report or a recovery undoes the steps logged, last first. Returns
// false as journal_begin_rewrite does. Not for AR_SYNC: a power cut may
// keep a later step and lose an earlier one.
bool journal_begin_shift(int archive_fd, const std::vector<ShiftSegment>& segments,
                         const ShiftPlan& plan, int64_t region_start, int64_t old_length,
                         int64_t new_length);
void journal_shift_step(size_t step);
// Where the journal holds the old byte at old_offset, one the plan saves.
int64_t journal_shift_source(const ShiftPlan& plan, int64_t old_offset);

// The journal's copy of the old archive bytes, for a rewrite: the
// descriptor (-1 without a journal), the end of the region it holds, and
// the offset in it of the archive's byte at archive_offset (from
// region_start to that end).
int journal_fd();
int64_t journal_region_end();
int64_t journal_offset_of(int64_t archive_offset);

// Once the copy back is written, before a shrinking rewrite cuts the
// archive to its new length: under AR_SYNC, with a journal, the new bytes
// are forced to the device first, since the cut takes old bytes that the
// journal does not hold.
void journal_before_cut(int archive_fd);

// Once the archive has its new length: writes the signature back and
// removes the journal. Under AR_SYNC the archive is forced to the device
// first, journal or none, and so is the journal's removal (an append's) or
// a created archive's name before this returns.
void journal_finish(int archive_fd);

// For the fuzzer: while set, journal_finish closes the journal but leaves
// it in place and the signature struck, as a run killed at that instant
// would.
extern bool journal_kept_at_finish;

// For the unit tests, between tests in one process: puts this run's
// journal back to its state before any archive was opened (no journal, no
// name), so that a rollback registered by an earlier test does nothing.
// Closes nothing and removes nothing: a descriptor the journal held stays
// open, a file at its name stays, and an archive whose signature it struck
// stays struck. The switches above are left as they are. (Each open of an
// archive starts the record afresh in any case.)
void journal_reset();
