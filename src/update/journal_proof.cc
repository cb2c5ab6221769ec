// The undo journal's proof: design notes.
//
// The proof: what the archive holds wherever an interrupted update of this
// very journal leaves it, so that a journal is applied only to such bytes
// (invariant 3, journal_recovery.cc).
// - A rewrite's is the new region as runs in order: bytes of the old
//   archive (where they came from: the journal's copy of the region, or the
//   archive behind it, which the rewrite never writes over), or bytes that
//   exist nowhere else once the run ends (new members, headers, pad
//   bytes), known by one checksum per 512 bytes, or a piece of a MiB or
//   more by the checksums of its first and last 512 bytes alone. rewrite.cc's
//   describe_new_bytes gives them, at no cost but a few records: a d or m
//   is one or two runs of old bytes. Before the runs' checksums come one
//   each of the up to 512 old bytes on either side of the region.
// - An append's is one checksum of the old archive's last bytes (up to
//   512), which it never changes (journal.cc writes it with the header).
// - A shift's entries stand in its place (journal_shift.cc).
// The archive holds what a rewrite can leave when it has the new bytes up
// to some point and the old ones behind it, at a length between the old
// and the new; under AR_SYNC, when each byte the proof can tell is old or
// new in any mixture. (unit JournalProofTest.AKilledCopyBackIsPutBack-
// WhereverItStopped, JournalProofTest.ALargeNewMemberIsKnownByItsEnds,
// JournalProofTest.AnArchiveMadeAnewInTheSameFileIsNotTouched,
// JournalProofTest.AnAppendIsCutBackOnlyFromItsOwnArchive.)
//
// One record, the proof, is this run's own from proof_begin until the
// journal is written, and otherwise the last one read by a check: the
// checks run in a recovery, before this run begins a journal, and a
// rollback reads no rewrite's proof. The proof being made (the summed
// block being filled) is a record of its own beside it. This file alone
// writes both.
#include "update/journal_proof.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/alloc.h"
#include "support/io.h"

namespace undo_journal {

namespace {

// Whether archive and journal hold the same bytes from `from` to `to`, the
// journal's copy of the old region standing for the archive's old bytes.
bool holds_old_bytes(int archive_fd, int fd, const Header& header, int64_t from,
                     int64_t to) {
  constexpr size_t half = kCopyBufferSize / 2;
  for (int64_t offset = from; offset < to;) {
    auto chunk = static_cast<size_t>(std::min<int64_t>(to - offset, int64_t{half}));
    if (!read_all_at(archive_fd, scratch_buffer(), chunk, offset) ||
        !read_all_at(fd, scratch_buffer() + half, chunk,
                     kHeaderSize + offset - static_cast<int64_t>(header.region_start)) ||
        memcmp(scratch_buffer(), scratch_buffer() + half, chunk) != 0)
      return false;
    offset += static_cast<int64_t>(chunk);
  }
  return true;
}

// The old bytes on either side of the region, which the rewrite never
// writes over (those behind it until a shrink's last step cuts them off):
// one checksum each of up to kProofBlock bytes next to the region, where
// there are any.
struct Edges {
  int64_t before_start, before_end, after_start, after_end;
};

Edges edges_of(const Header& header) {
  auto start = static_cast<int64_t>(header.region_start);
  auto end = static_cast<int64_t>(header.region_start + header.region_length);
  auto old_length = static_cast<int64_t>(header.old_length);
  return Edges{std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, start - kProofBlock), start, end,
               std::min(old_length, end + kProofBlock)};
}

// The proof of a journal, read into memory that is kept for the next one.
struct Proof {
  Run* runs = nullptr;
  uint64_t* sums = nullptr;
  uint64_t run_room = 0;
  uint64_t sum_room = 0;
  uint64_t run_count = 0;
  uint64_t sum_count = 0;
};

Proof proof;  // this run's own while a rewrite is begun, else the last one read

void proof_reserve(uint64_t runs, uint64_t sums) {
  if (runs > proof.run_room) {
    proof.run_room = std::max(runs, proof.run_room * 2);
    proof.runs = static_cast<Run*>(
        xrealloc(proof.runs, static_cast<size_t>(proof.run_room) * sizeof(Run)));
  }
  if (sums > proof.sum_room) {
    proof.sum_room = std::max(sums, proof.sum_room * 2);
    proof.sums = static_cast<uint64_t*>(
        xrealloc(proof.sums, static_cast<size_t>(proof.sum_room) * 8));
  }
}

bool read_proof(int fd, const Header& header) {
  proof_reserve(header.run_count, header.sum_count);
  proof.run_count = header.run_count;
  proof.sum_count = header.sum_count;
  int64_t at = kHeaderSize + static_cast<int64_t>(header.region_length);
  auto run_bytes = static_cast<size_t>(header.run_count * sizeof(Run));
  auto sum_bytes = static_cast<size_t>(header.sum_count) * 8;
  return (run_bytes == 0 || read_all_at(fd, proof.runs, run_bytes, at)) &&
         (sum_bytes == 0 ||
          read_all_at(fd, proof.sums, sum_bytes, at + static_cast<int64_t>(run_bytes)));
}

// Where the archive stops holding a rewrite's new bytes.
struct NewBytesHeld {
  int64_t until;       // the first offset that may not hold them
  int64_t old_from;    // from here on it must hold the old bytes again
  int64_t region_end;  // of the new region
  bool readable = true;
};

// The index of the first of count bytes where the archive's differ from
// those expected; count when none does.
size_t first_difference(const char* archive_bytes, const char* expected, size_t count) {
  size_t index = 0;
  while (index < count && archive_bytes[index] == expected[index]) index++;
  return index;
}

// An old-bytes run from `destination`: how many of its bytes the archive
// holds before the first that differs. Its source is the journal's copy
// where the region holds it, else the archive's own bytes behind the region,
// which the rewrite never overwrites and which only a shrink's last step
// cuts off (bytes no longer there count as held: only a rewrite that was
// done has cut them).
bool old_run_held(int archive_fd, int fd, const Header& header, const Run& run,
                  int64_t destination, int64_t archive_length, int64_t* held) {
  constexpr size_t half = kCopyBufferSize / 2;
  auto region_end = static_cast<int64_t>(header.region_start + header.region_length);
  auto length = static_cast<int64_t>(run.length);
  *held = 0;
  while (*held < length) {
    int64_t source = static_cast<int64_t>(run.source) + *held;
    int64_t at = destination + *held;
    if (at >= archive_length) return true;
    int64_t limit = std::min({length - *held, int64_t{half}, archive_length - at});
    if (source < region_end) limit = std::min(limit, region_end - source);
    auto chunk = static_cast<size_t>(limit);
    if (!read_all_at(archive_fd, scratch_buffer(), chunk, at)) return false;
    bool from_journal = source < region_end;
    if (!from_journal && source >= archive_length) {
      *held += limit;  // cut off by a shrink's last step
      continue;
    }
    size_t available =
        from_journal ? chunk
                     : std::min(chunk, static_cast<size_t>(archive_length - source));
    int source_fd = from_journal ? fd : archive_fd;
    int64_t source_at =
        from_journal ? kHeaderSize + source - static_cast<int64_t>(header.region_start)
                     : source;
    if (!read_all_at(source_fd, scratch_buffer() + half, available, source_at))
      return false;
    size_t same = first_difference(scratch_buffer(), scratch_buffer() + half, available);
    *held += static_cast<int64_t>(same);
    if (same < available) return true;
    if (available < chunk) *held += static_cast<int64_t>(chunk - available);
  }
  return true;
}

// A summed run from `destination`: how many of its whole blocks the
// archive holds before the first whose checksum differs.
bool summed_run_held(int archive_fd, const Run& run, int64_t destination,
                     int64_t archive_length, int64_t* held) {
  auto length = static_cast<int64_t>(run.length);
  *held = 0;
  for (uint64_t block = run.source; *held < length; block++) {
    int64_t count = std::min(kProofBlock, length - *held);
    int64_t at = destination + *held;
    if (at + count > archive_length || block >= proof.sum_count) return true;
    if (!read_all_at(archive_fd, scratch_buffer(), static_cast<size_t>(count), at))
      return false;
    if (block_checksum(scratch_buffer(), static_cast<size_t>(count)) != proof.sums[block])
      return true;
    *held += count;
  }
  return true;
}

// A sampled run from `destination`: all of it where both ends hold, none
// where its first block does not; otherwise the copy back stopped somewhere
// inside (*inside), which only its end bounds.
bool sampled_run_held(int archive_fd, const Run& run, int64_t destination,
                      int64_t archive_length, int64_t* held, bool* inside) {
  auto length = static_cast<int64_t>(run.length);
  *held = 0;
  *inside = false;
  int64_t ends[2] = {destination, destination + length - kProofBlock};
  for (int end = 0; end < 2; end++) {
    // Bytes not there (a growing rewrite stopped before them) are not held.
    if (run.source + static_cast<uint64_t>(end) >= proof.sum_count ||
        ends[end] + kProofBlock > archive_length) {
      *inside = end == 1;
      return true;
    }
    if (!read_all_at(archive_fd, scratch_buffer(), kProofBlock, ends[end])) return false;
    if (block_checksum(scratch_buffer(), kProofBlock) != proof.sums[run.source + end]) {
      *inside = end == 1;
      return true;
    }
  }
  *held = length;
  return true;
}

// How far, from the region's start, the archive holds the new bytes that
// the proof describes.
NewBytesHeld new_bytes_held(int archive_fd, int fd, const Header& header,
                            int64_t archive_length) {
  NewBytesHeld result;
  int64_t destination = static_cast<int64_t>(header.region_start);
  result.until = -1;
  for (uint64_t index = 0; index < proof.run_count; index++) {
    const Run& run = proof.runs[index];
    int64_t held = 0;
    bool inside = false;
    bool read =
        run.kind == RunKind::kOldBytes ? old_run_held(archive_fd, fd, header, run,
                                                      destination, archive_length, &held)
        : run.kind == RunKind::kSampledBytes
            ? sampled_run_held(archive_fd, run, destination, archive_length, &held,
                               &inside)
            : summed_run_held(archive_fd, run, destination, archive_length, &held);
    if (!read) result.readable = false;
    if (result.until < 0 && held < static_cast<int64_t>(run.length)) {
      int64_t run_end = destination + static_cast<int64_t>(run.length);
      result.until = destination + held;
      // A block that differs may hold new bytes up to where the copy back
      // stopped in it, and a sampled run anything up to its end: the old
      // ones must hold behind that.
      result.old_from = inside ? run_end
                        : run.kind == RunKind::kOldBytes
                            ? result.until
                            : std::min(run_end, result.until + kProofBlock);
    }
    destination += static_cast<int64_t>(run.length);
  }
  result.region_end = destination;
  if (result.until < 0) result.until = result.old_from = destination;
  return result;
}

bool edge_holds(int archive_fd, int64_t from, int64_t to, uint64_t* next_sum) {
  if (to <= from) return true;
  if (*next_sum >= proof.sum_count) return false;
  auto count = static_cast<size_t>(to - from);
  return read_all_at(archive_fd, scratch_buffer(), count, from) &&
         block_checksum(scratch_buffer(), count) == proof.sums[(*next_sum)++];
}

}  // namespace

// The old bytes next to the region; those behind it count only where the
// archive was not cut yet.
bool edges_hold(int archive_fd, const Header& header, int64_t archive_length) {
  Edges edges = edges_of(header);
  uint64_t next_sum = 0;
  if (!edge_holds(archive_fd, edges.before_start, edges.before_end, &next_sum))
    return false;
  if (archive_length < static_cast<int64_t>(header.old_length)) return true;
  return edge_holds(archive_fd, edges.after_start, edges.after_end, &next_sum);
}

// Whether the archive holds what this rewrite can leave: the new bytes up
// to some point and the old ones behind it, at a length its steps give.
// *done: the new bytes at the new length.
bool holds_rewrite_state(int archive_fd, int fd, const Header& header,
                         int64_t archive_length, bool* done, bool* old) {
  *done = *old = false;
  if (!length_agrees(header, archive_length) || !read_proof(fd, header) ||
      !edges_hold(archive_fd, header, archive_length))
    return false;
  auto region_end = static_cast<int64_t>(header.region_start + header.region_length);
  int64_t old_end = std::min(region_end, archive_length);
  *old = archive_length == static_cast<int64_t>(header.old_length) &&
         holds_old_bytes(archive_fd, fd, header,
                         static_cast<int64_t>(header.region_start), old_end);
  NewBytesHeld held = new_bytes_held(archive_fd, fd, header, archive_length);
  if (!held.readable) return false;
  *done = held.until >= held.region_end &&
          archive_length == static_cast<int64_t>(header.new_length);
  return *old || *done || holds_old_bytes(archive_fd, fd, header, held.old_from, old_end);
}

// For a journal made under AR_SYNC: whether every byte of the region that
// the proof can tell holds its old or its new value, in any mixture, as a
// power cut leaves the writes since the last sync. Old bytes come from the
// journal's copy; a run's new bytes from it or from the archive behind the
// region, unless a kept cut took them; bytes that exist nowhere else cannot
// be told and pass.
bool holds_mixed_bytes(int archive_fd, int fd, const Header& header,
                       int64_t archive_length) {
  constexpr size_t third = kCopyBufferSize / 3;
  auto region_end = static_cast<int64_t>(header.region_start + header.region_length);
  int64_t destination = static_cast<int64_t>(header.region_start);
  char* at = scratch_buffer();
  char* fresh = scratch_buffer() + third;
  char* old = scratch_buffer() + 2 * third;
  for (uint64_t index = 0; index < proof.run_count; index++) {
    const Run& run = proof.runs[index];
    auto length = static_cast<int64_t>(run.length);
    for (int64_t done = 0; run.kind == RunKind::kOldBytes && done < length;) {
      int64_t to = destination + done, source = static_cast<int64_t>(run.source) + done;
      if (to >= std::min(archive_length, region_end)) break;
      int64_t count =
          std::min({length - done, int64_t{third}, region_end - to, archive_length - to});
      if (source < region_end) count = std::min(count, region_end - source);
      auto bytes = static_cast<size_t>(count);
      bool source_gone = source >= region_end && source + count > archive_length;
      if (!read_all_at(archive_fd, at, bytes, to) ||
          !read_all_at(fd, old, bytes, journal_offset_in(header, to)) ||
          (!source_gone &&
           !read_all_at(
               source < region_end ? fd : archive_fd, fresh, bytes,
               source < region_end ? journal_offset_in(header, source) : source)))
        return false;
      for (size_t byte = 0; byte < bytes; byte++)
        if (at[byte] != old[byte] && !source_gone && at[byte] != fresh[byte])
          return false;
      done += count;
    }
    destination += length;
  }
  return true;
}

// An append's proof: the old archive's last bytes, unchanged.
bool holds_append_state(int archive_fd, int fd, const Header& header,
                        int64_t archive_length) {
  if (!length_agrees(header, archive_length)) return false;
  if (header.sum_count == 0) return true;
  auto end = static_cast<int64_t>(header.old_length);
  int64_t start = std::max<int64_t>(ARCHIVE_MAGIC_LENGTH, end - kProofBlock);
  uint64_t expected;
  return read_all_at(fd, &expected, sizeof expected, kHeaderSize) &&
         read_all_at(archive_fd, scratch_buffer(), static_cast<size_t>(end - start),
                     start) &&
         block_checksum(scratch_buffer(), static_cast<size_t>(end - start)) == expected;
}

namespace {

// The proof being made while a rewrite is begun (see the notes at the head
// of this file): the runs so far, and the summed block being filled.
struct ProofMaking {
  int64_t described = 0;
  Checksum block;
  int64_t in_block = 0;
  bool failed = false;
};

ProofMaking making;

Run* last_run() {
  return proof.run_count > 0 ? &proof.runs[proof.run_count - 1] : nullptr;
}

void close_summed_block() {
  if (making.in_block == 0) return;
  proof_reserve(proof.run_count, proof.sum_count + 1);
  proof.sums[proof.sum_count++] = checksum_value(making.block);
  making.block = Checksum{};
  making.in_block = 0;
}

void add_run(RunKind kind, uint64_t source, int64_t length) {
  proof_reserve(proof.run_count + 1, proof.sum_count);
  proof.runs[proof.run_count++] = Run{kind, source, static_cast<uint64_t>(length)};
}

bool sum_edge(int archive_fd, int64_t from, int64_t to) {
  if (to <= from) return true;
  char bytes[kProofBlock];
  auto count = static_cast<size_t>(to - from);
  if (!read_all_at(archive_fd, bytes, count, from)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  proof_reserve(proof.run_count, proof.sum_count + 1);
  proof.sums[proof.sum_count++] = block_checksum(bytes, count);
  return true;
}

// A large piece is known by its two ends alone (see RunKind::kSampledBytes).
void sample_new_bytes(int fd, int64_t offset, int64_t length) {
  close_summed_block();
  making.described += length;
  add_run(RunKind::kSampledBytes, proof.sum_count, length);
  char bytes[kProofBlock];
  for (int64_t at : {offset, offset + length - kProofBlock}) {
    if (!read_all_at(fd, bytes, sizeof bytes, at)) {
      if (errno == 0) errno = EIO;
      making.failed = true;
      return;
    }
    proof_reserve(proof.run_count, proof.sum_count + 1);
    proof.sums[proof.sum_count++] = block_checksum(bytes, sizeof bytes);
  }
}

}  // namespace

bool proof_begin(int archive_fd, const Header& header) {
  proof.run_count = proof.sum_count = 0;
  making = ProofMaking{};
  Edges edges = edges_of(header);
  return sum_edge(archive_fd, edges.before_start, edges.before_end) &&
         sum_edge(archive_fd, edges.after_start, edges.after_end);
}

bool proof_end(int64_t region_length) {
  close_summed_block();
  if (making.failed) return false;
  if (making.described != region_length) {
    errno = EINVAL;
    return false;
  }
  return true;
}

uint64_t proof_run_count() { return proof.run_count; }
uint64_t proof_sum_count() { return proof.sum_count; }

bool write_proof(int fd, Checksum* sum) {
  auto run_bytes = static_cast<size_t>(proof.run_count * sizeof(Run));
  auto sum_bytes = static_cast<size_t>(proof.sum_count * 8);
  checksum_add(sum, proof.runs, run_bytes);
  checksum_add(sum, proof.sums, sum_bytes);
  return (run_bytes == 0 || write_all(fd, proof.runs, run_bytes)) &&
         (sum_bytes == 0 || write_all(fd, proof.sums, sum_bytes));
}

void proof_new_bytes_from_archive(int64_t old_offset, int64_t length) {
  if (length <= 0) return;
  close_summed_block();
  making.described += length;
  Run* last = last_run();
  if (last != nullptr && last->kind == RunKind::kOldBytes &&
      static_cast<int64_t>(last->source + last->length) == old_offset) {
    last->length += static_cast<uint64_t>(length);
    return;
  }
  add_run(RunKind::kOldBytes, static_cast<uint64_t>(old_offset), length);
}

void proof_new_bytes(const void* bytes, size_t count) {
  if (count == 0) return;
  making.described += static_cast<int64_t>(count);
  Run* last = last_run();
  if (last == nullptr || last->kind != RunKind::kSummedBytes) {
    close_summed_block();
    add_run(RunKind::kSummedBytes, proof.sum_count, 0);
    last = last_run();
  }
  last->length += count;
  const auto* data = static_cast<const char*>(bytes);
  while (count > 0) {
    size_t taken = std::min(count, static_cast<size_t>(kProofBlock - making.in_block));
    checksum_add(&making.block, data, taken);
    making.in_block += static_cast<int64_t>(taken);
    data += taken;
    count -= taken;
    if (making.in_block == kProofBlock) close_summed_block();
  }
}

void proof_new_bytes_from_file(int fd, int64_t offset, int64_t length) {
  if (length >= kSampledFrom) {
    sample_new_bytes(fd, offset, length);
    return;
  }
  while (length > 0 && !making.failed) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(length, kCopyBufferSize));
    if (!read_all_at(fd, scratch_buffer(), chunk, offset)) {
      if (errno == 0) errno = EIO;
      making.failed = true;
      return;
    }
    proof_new_bytes(scratch_buffer(), chunk);
    offset += static_cast<int64_t>(chunk);
    length -= static_cast<int64_t>(chunk);
  }
}

}  // namespace undo_journal
