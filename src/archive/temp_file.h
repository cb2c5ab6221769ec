// Temporary files: created in the chosen directory without a name (or
// unlinked at once where the file system cannot do that), so that none ever
// outlives the process.
#pragma once

// A new, empty, nameless file open for reading and writing; never returns on
// failure.
int temp_file_create();

// Forgets the TMPDIR lookup, for unit tests.
void temp_file_reset_for_testing();
