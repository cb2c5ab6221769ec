// Which file at the journal's name may be applied to the archive: one that
// nobody could have written who could not also have written the archive.
// A user who cannot write the archive then gains nothing by planting a
// file there, while group members and file systems that show made-up
// owners and modes work as a private directory does.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// Why a file is not trusted as the archive's journal; kTrusted when it is.
enum class JournalDistrust {
  kTrusted,
  kSecondLink,        // a journal has one name
  kOtherDevice,       // not on the archive's device
  kOwnerCannotWrite,  // its owner could not write the archive
  kGroupCannotWrite,  // its group may write it, and not all of it could
  kOthersMayWrite,    // anyone may write it, and not anyone could
};

// Whether user could write the archive: root, the archive's owner (who
// may give himself the right), a member of its group where its group may
// write it, anyone where others may.
bool user_could_write(uid_t user, const struct stat& archive);

// The first reason not to trust the regular file `journal` as the journal
// of `archive`; links are not counted when count_links is false (a file
// not yet linked into place).
JournalDistrust journal_distrust(const struct stat& journal, const struct stat& archive,
                                 bool count_links = true);

// " made by NAME (uid N), who cannot write ARCHIVE" and the like: the
// reason as a message gives it, behind "an undo journal".
void describe_distrust(JournalDistrust why, const struct stat& journal,
                       const char* archive, char* text, size_t size);

// "NAME, uid N" (or "uid N" when the user has no name): whom a message
// names.
void describe_user(uid_t user, char* text, size_t size);
