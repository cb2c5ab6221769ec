// The undo journal's bytes on disk, shared by the journal's rooms: the
// header, the proof's runs, a shift's entries and log records, the trailer,
// their constants and the checksum over them; the archive's struck
// signature; the scratch buffer that the rooms read through. The design
// notes of the layout are at the head of journal_format.cc.
#pragma once
#include <cstddef>
#include <cstdint>

#include "archive/format.h"

namespace undo_journal {

// Arrays inline, so that each has one address in the program (write_signature
// tells the strike by it).
inline constexpr char kMagic[8] = {'!', '<', 'u', 'n', 'd', 'o', '3', '>'};
inline constexpr char kCompleteMark[8] = {'c', 'o', 'm', 'p', 'l', 'e', 't', 'e'};
inline constexpr char kJournalSuffix[] = ".ar-journal";
inline constexpr char kStruckSignature[ARCHIVE_MAGIC_LENGTH] = {'!', '<', 'b', 'u',
                                                                's', 'y', '>', '\n'};

// What a journal undoes: the low bits of Header::kind.
enum class JournalKind : uint64_t {
  kAppend = 1,
  kRewrite = 2,
  // A rewrite that moves the kept members inside the archive itself
  // (shift_plan.h): the journal holds only the old bytes that no step takes
  // elsewhere, and in place of the runs its entries (the saved bytes, the
  // steps, the last phase's pieces) with two checksums each, of the first
  // bytes its destination holds before and after. Behind the trailer, a log
  // of 16-byte records: a step about to begin, or one about to be undone.
  kShift = 3,
};
// Beside the kind: made under AR_SYNC, by an update that forces its
// journal to the device before its first change and the archive before
// the journal goes. A power cut may then leave any mixture of the old and
// the new bytes with either signature; such a journal is applied to any
// mixture its proof allows, whatever the signature says.
constexpr uint64_t kSyncedFlag = 0x100;

struct Header {
  char magic[8];
  uint64_t kind;  // a JournalKind, with kSyncedFlag where it applies
  uint64_t device;
  uint64_t inode;
  uint64_t old_length;
  uint64_t new_length;  // 0 for an append, whose end is not known ahead
  uint64_t region_start;
  uint64_t region_length;
  // The archive's birth time where the file system keeps one (0 where it
  // does not) and its inode generation where the file system reports one
  // (has_generation 0 where not): a new file that gets the inode number of
  // a removed archive is told apart by either.
  int64_t birth_seconds;
  uint64_t birth_nanoseconds;
  int64_t generation;
  uint64_t has_generation;
  // The proof behind the region: run_count Runs (a shift's: ShiftEntries),
  // then sum_count checksums.
  uint64_t run_count;
  uint64_t sum_count;
};
static_assert(sizeof(Header) == 112);

// A run of a rewrite's new region: old archive bytes from `source` on
// (kOldBytes), or bytes known by the checksums from index `source` on, one
// per kProofBlock bytes of the run, the last maybe short (kSummedBytes),
// or, for a large piece of such bytes (a new member of a MiB or more, which
// would otherwise be read once more), by two: of its first and of its last
// kProofBlock bytes (kSampledBytes).
enum class RunKind : uint64_t {
  kOldBytes = 1,
  kSummedBytes = 2,
  kSampledBytes = 3,
};
constexpr int64_t kSampledFrom = int64_t{1} << 20;
struct Run {
  RunKind kind;
  uint64_t source;
  uint64_t length;
};
static_assert(sizeof(Run) == 24);

// An entry of a shift's journal.
enum class EntryKind : uint64_t {
  kSaved = 1,  // old bytes `from`, in the journal's copy at `to`
  kMove = 2,   // a step: old bytes `from` to `to`
  kWrite = 3,  // written in the last phase at `to`
};
struct ShiftEntry {
  EntryKind kind;
  uint64_t from;
  uint64_t to;
  uint64_t length;
};
static_assert(sizeof(ShiftEntry) == 32);

// A record of a shift's log: the step (kUndoBit for an undo) and a check
// that a stray value does not pass.
constexpr uint64_t kUndoBit = uint64_t{1} << 63;
constexpr uint64_t kRecordKey = 0x7368696674206c6fu;
struct StepRecord {
  uint64_t step;
  uint64_t check;
};
static_assert(sizeof(StepRecord) == 16);

struct Trailer {
  uint64_t checksum;
  char mark[8];
};
static_assert(sizeof(Trailer) == 16);

constexpr int64_t kHeaderSize = sizeof(Header);
constexpr int64_t kTrailerSize = sizeof(Trailer);
constexpr size_t kCopyBufferSize = size_t{256} * 1024;
constexpr int64_t kProofBlock = 512;
constexpr uint64_t kMaxProofEntries = uint64_t{1} << 40;

JournalKind kind_of(const Header& header);
bool made_synced(const Header& header);

// The size of the proof (a shift's entries) and checksums behind the region.
int64_t proof_size(const Header& header);

// The journal's length with its trailer, from its header.
int64_t whole_length(const Header& header);

// Where the journal holds the old byte of the archive at archive_offset.
int64_t journal_offset_in(const Header& header, int64_t archive_offset);

// During the copy back and during a recovery, the archive is between its
// old and its new length; an append only grows it.
bool length_agrees(const Header& header, int64_t archive_length);

// A 64-bit checksum over four lanes of 8-byte words, fast enough to run over
// every byte of a large region as it is copied.
struct Checksum {
  uint64_t lanes[4] = {0x9e3779b97f4a7c15u, 0xc2b2ae3d27d4eb4fu, 0x165667b19e3779f9u,
                       0x27d4eb2f165667c5u};
  uint64_t length = 0;
  unsigned char pending[32];
  size_t pending_length = 0;
};
void checksum_add(Checksum* sum, const void* data, size_t count);
uint64_t checksum_value(Checksum sum);
uint64_t block_checksum(const void* data, size_t count);

// kCopyBufferSize bytes that the rooms read and copy through, one user at a
// time; made on first use and kept.
char* scratch_buffer();

// The archive's first bytes: whole, struck by an update, or neither.
enum class Signature { kWhole, kStruck, kOther };
Signature signature_of(int archive_fd);

// Writes signature (ARCHIVE_MAGIC or kStruckSignature) over the archive's
// first bytes. The strike is the update's first change and is not tried
// again; putting the signature back is a cleanup, tried again.
bool write_signature(int archive_fd, const char* signature);

// A put-back's last two steps, once the old bytes stand: the old length,
// then the signature. False (errno set) when either fails.
bool restore_old_length_and_signature(int archive_fd, const Header& header);

}  // namespace undo_journal
