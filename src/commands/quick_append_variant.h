// q on an archive of the System V variant that cannot take its new members
// by a plain append: its symbol table must go, or a name must go into the
// name table in front.
#pragma once

// Rewrites the archive open on fd as r does, with every old member kept in
// its place and the files added behind them in operand order, under q's
// messages. Returns q's status.
int quick_append_by_rewrite(int fd, char** operands);
