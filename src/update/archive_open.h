// Opening the archive for a command, with the journal's recovery.
#pragma once

// Opens archive_path with O_RDONLY, O_RDWR or O_RDWR | O_CREAT, takes the
// lock (shared for O_RDONLY, exclusive otherwise), puts back what a journal
// left beside it holds (see journal_recover) and checks or writes the
// signature. Only a regular file is an archive. A missing one is created
// under O_CREAT, where the links end when archive_path is a dangling
// symbolic link, unless something of the journal's name is there. Returns
// the descriptor positioned behind the signature; never returns on failure.
int archive_open(int mode);
