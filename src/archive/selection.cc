// take_matching_operand is asked once per member, so the operand list is
// indexed by name the first time it is seen: operands naming the same member
// share one key, and the first of them in list order is taken first. The
// list itself is compacted in place before anyone reads it whole.
#include "archive/selection.h"

#include <algorithm>
#include <cstring>
#include <err.h>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "driver/options.h"

const char* path_basename(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The part of a name that matching compares: all of it, or under T its
// first 15 characters.
static std::string_view match_key(const char* name) {
  std::string_view key(name);
  if ((option_flags & OPT_TRUNCATE_NAMES) && key.size() > 15)
    key = key.substr(0, 15);
  return key;
}

int member_name_matches(const char* operand) {
  return match_key(current_member.name) == match_key(path_basename(operand));
}

namespace {

struct OperandIndex {
  char** list = nullptr;
  char* first = nullptr;  // list[0] when the operand_index was built
  std::vector<std::pair<std::string_view, size_t>> by_key;  // sorted
  std::vector<size_t> run_cursor;  // per run of equal keys: next to take
  std::vector<char*> operands;     // the list as it was, null once taken
  size_t remaining = 0;
};

OperandIndex operand_index;

void build_index(char** list) {
  operand_index = OperandIndex{};
  operand_index.list = list;
  operand_index.first = list[0];
  for (char** entry = list; *entry != nullptr; entry++)
    operand_index.operands.push_back(*entry);
  operand_index.remaining = operand_index.operands.size();
  operand_index.by_key.reserve(operand_index.operands.size());
  for (size_t i = 0; i < operand_index.operands.size(); i++)
    operand_index.by_key.emplace_back(match_key(path_basename(operand_index.operands[i])), i);
  std::sort(operand_index.by_key.begin(), operand_index.by_key.end());
  operand_index.run_cursor.resize(operand_index.by_key.size());
  for (size_t i = 0; i < operand_index.by_key.size(); i++) operand_index.run_cursor[i] = i;
}

bool index_describes(char** list) {
  return operand_index.list == list && list[0] == operand_index.first;
}

}  // namespace

char* take_matching_operand(char** list) {
  if (!index_describes(list)) build_index(list);
  if (operand_index.remaining == 0) return nullptr;
  std::string_view key = match_key(current_member.name);
  auto run = std::lower_bound(
      operand_index.by_key.begin(), operand_index.by_key.end(), key,
      [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (run == operand_index.by_key.end() || run->first != key) return nullptr;
  size_t& cursor = operand_index.run_cursor[static_cast<size_t>(run - operand_index.by_key.begin())];
  if (cursor >= operand_index.by_key.size() || operand_index.by_key[cursor].first != key)
    return nullptr;
  char*& slot = operand_index.operands[operand_index.by_key[cursor].second];
  cursor++;
  char* taken = slot;
  slot = nullptr;
  operand_index.remaining--;
  return taken;
}

// Writes the operands not yet taken back into the list, in their order.
static void compact_list(char** list) {
  if (!index_describes(list)) return;
  char** out = list;
  for (char* operand : operand_index.operands)
    if (operand != nullptr) *out++ = operand;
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
    warnx("%s: not found in archive", *entry);
}

char** remaining_operands(char** list) {
  compact_list(list);
  return list;
}
