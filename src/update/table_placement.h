// The table of contents that a rewrite puts first, in front of the members
// that stay: the index tool's, or the one the archive has, renewed. Its
// symbols point where their members go; those of members that do not stay
// are left out (the index tool adds them anew). It keeps the stored table's
// place and room where it fits them, or takes room to spare.
#pragma once
#include <cstdint>
#include <vector>

struct SymbolTable;

// Where a member that stays goes: its header's offset now, and its new one
// counted behind the signature as though no table stood in front.
struct MemberMove {
  int64_t from;
  int64_t to;
};

// The header values of a table of contents that the index tool has a
// rewrite write.
struct SymbolTableStamp {
  int64_t date;
  unsigned uid;
  unsigned gid;
};

// The table placed: its bytes (header, data and pad; kept until the next
// call), their length, and whether they are the stored table's as it
// stands, which then stays where it is.
struct PlacedTable {
  const char* bytes;
  int64_t length;
  bool as_stored;
};

// Places new_table (the index tool's, with stamp) or, where it is null, the
// table stored at the front of the archive up to stored_end (none where
// stored_end is not past the signature), renewed in its own header and
// room; emptied where its offsets no longer fit its form or room. moves are
// sorted here. A stored table that cannot be read ends the run.
PlacedTable table_place(int archive_fd, int64_t stored_end,
                        std::vector<MemberMove>* moves, const SymbolTable* new_table,
                        const SymbolTableStamp& stamp);
