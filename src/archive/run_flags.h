// The run's flags about the archive: process-wide, read by every layer above,
// each written in one place only (see HACKING.md, The process-wide records).
#pragma once
#include <cstdint>

// The archive was opened with O_RDWR. Written by archive_attach.
extern bool archive_opened_for_update;

// archive_open created the archive. Written by archive_open
// (update/archive_open.h), cleared at each open.
extern bool archive_was_created;

// This run has created the archive or written to it, so that a command that
// changed it and still failed gets its index rebuilt. Written by
// archive_note_changed alone.
extern bool archive_changed;
void archive_note_changed();

// The archive's rollback (update/append_rollback.h), which writes these
// alone: while archive_rollback_length is non-negative, a fatal report cuts
// the archive open on archive_rollback_fd back to that length (a member being
// appended that must not stay half-written). archive_rollback_failed is set
// when that cut failed, so that the archive still holds a part of the
// member: the journal of the append then stays for the next command.
extern int64_t archive_rollback_length;
extern int archive_rollback_fd;
extern bool archive_rollback_failed;

// Puts every flag back as at the start of the process, for the harnesses
// that run several commands in one (the fuzzer, the unit tests).
void archive_run_flags_reset();
