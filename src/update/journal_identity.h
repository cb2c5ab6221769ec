// The undo journal's name beside the archive, and the archive's identity
// as a journal's header records it (device, inode, birth time, inode
// generation): whether a journal names this very archive file.
#pragma once
#include <sys/stat.h>

#include <climits>

#include "update/journal_format.h"

// For tests and the fuzzer: while set, the file system is taken to report
// neither a birth time nor an inode generation, as NFS does.
extern bool journal_identity_unreported;

namespace undo_journal {

// The journal's name beside the end of archive_path's chain of links; false
// when there is none or it would be too long.
bool name_journal(char (&path)[PATH_MAX]);

// Fills the header's device, inode, birth time and generation from the
// archive open on archive_fd; ends the run when the archive cannot be
// looked at.
void record_identity(int archive_fd, Header* header);

// Device, inode, birth time and generation: this very file, not one made
// anew since under the same number. (Its bytes may still have been
// replaced in place: the proof tells.)
bool names_this_archive(int archive_fd, const struct stat& archive_status,
                        const Header& header);

}  // namespace undo_journal
