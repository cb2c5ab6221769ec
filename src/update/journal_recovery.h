// The undo journal's recovery: what lies at the journal's name judged
// against the archive, and acted on (put back, removed, warned of, or a
// stop); the put-back of a rewrite's old bytes, which this run's rollback
// shares; the reports about the journal's name. The design notes are at
// the head of journal_recovery.cc; journal.h's journal_recover gives the
// contract.
#pragma once
#include <cstdint>

#include "update/journal_format.h"

namespace undo_journal {

// journal_recover's work on the journal named path (not called without a
// name).
void recover_from_journal(const char* path, int archive_fd, bool updating);

// journal_clear_before_creation's work on the journal named path.
void clear_journal_before_creation(const char* path);

// Writes the old archive back from the rewrite journal open on fd: the
// region's bytes at their place, then the old length, then the signature.
// False (errno set) when a write fails.
bool put_back(int archive_fd, int fd, const Header& header);

// The old bytes could not be written back from the journal at path (errno
// says why): the journal stays for the next command. report is warnx, or
// fatal_with_text.
void report_not_put_back(void (*report)(const char* format, ...), const char* path);

// Something took the journal's name, path, after the archive was opened:
// the run stops as before anything else at the name.
[[noreturn]] void fail_name_taken(const char* path);

}  // namespace undo_journal
