// The steps of opening the archive, which archive_open (update/archive_open.h)
// takes in order with the journal's own between them, and the archive's lock
// and the name its links end in, which the journal uses too.
#pragma once
#include <climits>
#include <cstddef>

// Creates the missing archive_path with its signature in one step, where the
// links end when archive_path is a dangling symbolic link, and notes it in
// archive_changed ("creating archive" unless c). Returns the locked
// descriptor behind the signature, or -1 when another process created the
// archive first.
int archive_create();
// Takes the lock an open with mode takes: shared for O_RDONLY, exclusive
// otherwise.
void archive_lock_for(int fd, int mode);
// Reads and checks the signature at the descriptor's position.
void archive_check_signature(int fd);
// Makes fd the archive the reader reads; under O_RDWR notes it in
// archive_opened_for_update.
void archive_attach(int fd, int mode);
void archive_close(int fd);

// Takes or changes the archive's lock (LOCK_SH or LOCK_EX) without waiting,
// failing as archive_open does when another run holds it.
void archive_lock(int fd, int operation);

// The name that archive_path's chain of symbolic links ends in (archive_path
// itself when it is none), where a relative target counts from the
// directory of its link. False with errno set when it cannot be followed.
bool archive_link_target(char (&path)[PATH_MAX]);

// The directory part of path ("." when it has none), for a file made beside
// it.
void archive_directory_of(const char* path, char* directory, size_t size);
