// The run's flags about the archive.
#include "archive/run_flags.h"

// These start with nothing opened, created or changed and no rollback armed, and
// archive_run_flags_reset must repeat the same values.
bool archive_opened_for_update = false;
bool archive_was_created = false;
bool archive_changed = false;
// Negative means no rollback; 0 would already be a length to cut to.
int64_t archive_rollback_length = -1;
int archive_rollback_fd = -1;
bool archive_rollback_failed = false;

void archive_note_changed() { archive_changed = true; }

void archive_run_flags_reset() {
  archive_opened_for_update = false;
  archive_was_created = false;
  archive_changed = false;
  archive_rollback_length = -1;
  archive_rollback_fd = -1;
  archive_rollback_failed = false;
}
