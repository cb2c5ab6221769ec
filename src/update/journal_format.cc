// The undo journal's layout: design notes.
//
// A journal is the file "NAME.ar-journal" where the archive's chain of
// symbolic links ends. It holds, in this order: a 112-byte Header (magic
// "!<undo3>", append, rewrite or shift, the archive's device, inode, birth time
// and inode generation, old and new length, the region's start and length,
// the sizes of the proof), the old bytes of the region, the proof
// (journal_proof.cc; a shift's entries, journal_shift.cc), and a Trailer (a
// checksum of everything before it and the mark "complete"). A shift's
// journal goes on behind its trailer with the log of its steps. Numbers are
// in the host's byte order; a journal is read where it was written.
//
// The signature: from its first change until the archive is whole again, a
// journaled update keeps the archive's signature struck ("!<busy>\n"), and
// writes it back as its last change; a recovery and every rollback put it
// back. No other program then takes a torn archive for a whole one, and an
// archive whose signature stands needs no journal: one beside it is either
// this archive's own, left by a kill just before the strike or just after
// the signature went back (the archive holds the old or the new bytes),
// and is removed; or it is stale.
//
// The scratch buffer is one record for every room: each use reads into it
// and is done with it before it calls another room, so none holds bytes
// there across a call.
#include "update/journal_format.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/alloc.h"
#include "support/io.h"

namespace undo_journal {

JournalKind kind_of(const Header& header) {
  return static_cast<JournalKind>(header.kind & ~kSyncedFlag);
}

bool made_synced(const Header& header) { return (header.kind & kSyncedFlag) != 0; }

int64_t proof_size(const Header& header) {
  size_t entry =
      kind_of(header) == JournalKind::kShift ? sizeof(ShiftEntry) : sizeof(Run);
  return static_cast<int64_t>(header.run_count * entry + header.sum_count * 8);
}

int64_t whole_length(const Header& header) {
  return kHeaderSize + static_cast<int64_t>(header.region_length) + proof_size(header) +
         kTrailerSize;
}

int64_t journal_offset_in(const Header& header, int64_t archive_offset) {
  return kHeaderSize + archive_offset - static_cast<int64_t>(header.region_start);
}

bool length_agrees(const Header& header, int64_t archive_length) {
  auto old_length = static_cast<int64_t>(header.old_length);
  if (kind_of(header) == JournalKind::kAppend) return archive_length >= old_length;
  auto new_length = static_cast<int64_t>(header.new_length);
  return archive_length >= std::min(old_length, new_length) &&
         archive_length <= std::max(old_length, new_length);
}

namespace {

constexpr uint64_t kPrime1 = 0x9e3779b185ebca87u;
constexpr uint64_t kPrime2 = 0xc2b2ae3d27d4eb4fu;

uint64_t rotate_left(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

uint64_t mix_word(uint64_t lane, const unsigned char* at) {
  uint64_t word;
  memcpy(&word, at, 8);
  return rotate_left(lane + word * kPrime2, 31) * kPrime1;
}

void mix_block(uint64_t* lanes, const unsigned char* block) {
  for (size_t lane = 0; lane < 4; lane++)
    lanes[lane] = mix_word(lanes[lane], block + 8 * lane);
}

char* copy_buffer = nullptr;

}  // namespace

void checksum_add(Checksum* sum, const void* data, size_t count) {
  if (count == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  sum->length += count;
  if (sum->pending_length > 0) {
    size_t taken = std::min(count, sizeof sum->pending - sum->pending_length);
    memcpy(sum->pending + sum->pending_length, bytes, taken);
    sum->pending_length += taken;
    bytes += taken;
    count -= taken;
    if (sum->pending_length < sizeof sum->pending) return;
    mix_block(sum->lanes, sum->pending);
    sum->pending_length = 0;
  }
  // The lanes in four locals, so that they stay in registers: the bytes may
  // alias the record, and an array is kept in memory through every step.
  uint64_t a = sum->lanes[0], b = sum->lanes[1], c = sum->lanes[2], d = sum->lanes[3];
  for (; count >= 32; bytes += 32, count -= 32) {
    a = mix_word(a, bytes);
    b = mix_word(b, bytes + 8);
    c = mix_word(c, bytes + 16);
    d = mix_word(d, bytes + 24);
  }
  sum->lanes[0] = a;
  sum->lanes[1] = b;
  sum->lanes[2] = c;
  sum->lanes[3] = d;
  memcpy(sum->pending, bytes, count);
  sum->pending_length = count;
}

uint64_t checksum_value(Checksum sum) {
  memset(sum.pending + sum.pending_length, 0, sizeof sum.pending - sum.pending_length);
  mix_block(sum.lanes, sum.pending);
  uint64_t value = sum.length * kPrime1;
  for (uint64_t lane : sum.lanes) value = rotate_left(value ^ lane, 27) * kPrime2;
  return value ^ (value >> 29);
}

uint64_t block_checksum(const void* data, size_t count) {
  Checksum sum;
  checksum_add(&sum, data, count);
  return checksum_value(sum);
}

char* scratch_buffer() {
  if (copy_buffer == nullptr) copy_buffer = static_cast<char*>(xalloc(kCopyBufferSize));
  return copy_buffer;
}

Signature signature_of(int archive_fd) {
  char bytes[ARCHIVE_MAGIC_LENGTH];
  if (!read_all_at(archive_fd, bytes, sizeof bytes, 0)) return Signature::kOther;
  if (memcmp(bytes, ARCHIVE_MAGIC, sizeof bytes) == 0) return Signature::kWhole;
  return memcmp(bytes, kStruckSignature, sizeof bytes) == 0 ? Signature::kStruck
                                                            : Signature::kOther;
}

bool write_signature(int archive_fd, const char* signature) {
  int tries = signature == kStruckSignature ? kOnlyWhenInterrupted : kTries;
  return call_retrying(tries, [&] {
    return write_all_at(archive_fd, signature, ARCHIVE_MAGIC_LENGTH, 0);
  });
}

bool restore_old_length_and_signature(int archive_fd, const Header& header) {
  return call_retrying(kTries,
                       [&] {
                         return ftruncate(archive_fd,
                                          static_cast<off_t>(header.old_length)) == 0;
                       }) &&
         write_signature(archive_fd, ARCHIVE_MAGIC);
}

}  // namespace undo_journal
