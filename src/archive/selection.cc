// take_matching_operand is asked once per member, so the operand list is
// indexed by name the first time it is seen: operands naming the same member
// share one key, and the first of them in list order is taken first. The
// list itself is compacted in place before anyone reads it whole.
#include "archive/selection.h"

#include <err.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "archive/reader.h"
#include "options/run_options.h"
#include "support/strings.h"
#include "support/terminal_text.h"

// The part of a name that matching compares: all of it, or under T its
// first 15 characters.
static std::string_view match_key(const char* name) {
  std::string_view key(name);
  if ((option_flags & OPT_TRUNCATE_NAMES) && key.size() > 15) key = key.substr(0, 15);
  return key;
}

bool member_name_matches(const char* operand) {
  return match_key(current_member.name) == match_key(path_basename(operand));
}

namespace {

// 16 bytes an operand: the index stays small with many thousands of them.
struct KeyEntry {
  const char* key;  // points into the operand itself
  uint32_t length;
  uint32_t operand;  // position in the list
  std::string_view view() const { return {key, length}; }
};

struct OperandIndex {
  char** list = nullptr;
  char* first = nullptr;           // list[0] when the index was built
  std::vector<KeyEntry> by_key;    // sorted by key, then list position
  std::vector<uint32_t> run_next;  // at a run's first entry: next to take
  std::vector<bool> taken;
  size_t remaining = 0;
};

OperandIndex operand_index;

void build_index(char** list) {
  OperandIndex& index = operand_index;
  index = OperandIndex{};
  index.list = list;
  index.first = list[0];
  uint32_t count = 0;
  while (list[count] != nullptr) count++;
  index.remaining = count;
  index.taken.assign(count, false);
  index.by_key.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    std::string_view key = match_key(path_basename(list[i]));
    index.by_key.push_back({key.data(), static_cast<uint32_t>(key.size()), i});
  }
  std::sort(index.by_key.begin(), index.by_key.end(),
            [](const KeyEntry& a, const KeyEntry& b) {
              int order = a.view().compare(b.view());
              return order != 0 ? order < 0 : a.operand < b.operand;
            });
  index.run_next.resize(count);
  for (uint32_t i = 0; i < count; i++) index.run_next[i] = i;
}

bool index_describes(char** list) {
  return operand_index.list == list && list[0] == operand_index.first;
}

}  // namespace

char* take_matching_operand(char** list) {
  if (!index_describes(list)) build_index(list);
  OperandIndex& index = operand_index;
  if (index.remaining == 0) return nullptr;
  std::string_view key = match_key(current_member.name);
  auto run = std::lower_bound(
      index.by_key.begin(), index.by_key.end(), key,
      [](const KeyEntry& entry, std::string_view k) { return entry.view() < k; });
  if (run == index.by_key.end() || run->view() != key) return nullptr;
  uint32_t& next = index.run_next[static_cast<size_t>(run - index.by_key.begin())];
  if (next >= index.by_key.size() || index.by_key[next].view() != key) return nullptr;
  uint32_t operand = index.by_key[next].operand;
  next++;
  index.taken[operand] = true;
  index.remaining--;
  return list[operand];
}

// Writes the operands not yet taken back into the list, in their order.
static void compact_list(char** list) {
  if (!index_describes(list)) return;
  char** out = list;
  for (size_t i = 0; i < operand_index.taken.size(); i++)
    if (!operand_index.taken[i]) *out++ = list[i];
  *out = nullptr;
  operand_index = OperandIndex{};
}

bool operand_list_empty(char** list) {
  if (index_describes(list)) return operand_index.remaining == 0;
  return list[0] == nullptr;
}

void report_unmatched_operands(char** list) {
  compact_list(list);
  for (char** entry = list; *entry != nullptr; entry++)
    warnx("%s: not found in archive", shown_text(stderr, *entry));
}

char** remaining_operands(char** list) {
  compact_list(list);
  return list;
}

bool next_selected_member(char** operands, const char** name) {
  bool select_all = operands[0] == nullptr;
  while (member_read_header()) {
    *name = select_all ? current_member.name : take_matching_operand(operands);
    if (*name != nullptr) return true;
    member_skip();
  }
  return false;
}

bool next_member_and_operand(char** operands, const char** operand) {
  if (!member_read_header()) return false;
  *operand = operand_list_empty(operands) ? nullptr : take_matching_operand(operands);
  return true;
}

bool every_operand_taken(char** operands) {
  return operands[0] != nullptr && operand_list_empty(operands);
}

int finish_with_unmatched_operands(char** operands, int status) {
  if (operand_list_empty(operands)) return status;
  report_unmatched_operands(operands);
  return 1;
}
