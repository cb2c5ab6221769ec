// The command and modifier rows as letters, and the sets the program under
// test takes, for the command-line and documentation tests.
#include "e2e/table_letters.h"

#include <cstring>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

namespace {

// Works for any rows with a letter field, so commands and modifiers share it. The letters keep the
// rows' order.
std::string letters_of(auto rows) {
  std::string letters;
  for (const auto& row : rows) letters += row.letter;
  return letters;
}

}  // namespace

std::string command_letters() { return letters_of(command_rows()); }
std::string modifier_letters() { return letters_of(modifier_rows()); }

std::string modifiers_shown(Shown shown) {
  std::string letters;
  for (const ModifierRow& row : modifier_rows())
    if (row.shown == shown) letters += row.letter;
  return letters;
}

// For the letters S, l and z with the order "lS" the result is "lSz". Leftover letters come in
// character order, as the set holds them.
std::string in_order(const std::set<char>& letters, const std::string& order) {
  std::string ordered;
  for (char letter : order)
    if (letters.contains(letter)) ordered += letter;
  // A letter the order does not know still shows, at the end.
  for (char letter : letters)
    if (order.find(letter) == std::string::npos) ordered += letter;
  return ordered;
}

std::map<char, std::string> modifiers_the_rows_name() {
  std::map<char, std::string> named;
  for (const CommandRow& command : command_rows()) {
    // Makes the entry even if no modifier follows, so a command without modifiers maps to an empty
    // string instead of being absent.
    named[command.letter];
    for (const ModifierRow& modifier : modifier_rows())
      if (strchr(modifier.commands, command.letter) != nullptr)
        named[command.letter] += modifier.letter;
  }
  return named;
}

const std::map<char, std::string>& modifiers_the_parser_takes() {
  // Filled on the first call, at the cost of one program run for each pair of command and
  // modifier; later calls return the same map.
  static const std::map<char, std::string> taken = [] {
    std::map<char, std::string> result;
    for (char command : command_letters()) {
      Sandbox box;
      box.write("lib.a", archive({short_member("a.o", "1")}));
      box.write("a.o", "1");
      // commands_the_parser_takes looks each command up with at(), which throws if the entry is
      // absent.
      result[command];
      for (const ModifierRow& modifier : modifier_rows()) {
        std::vector<std::string> args = {std::string("-") + command + modifier.letter};
        // A positional modifier takes a member's name ahead of the archive, as in "-rb a.o lib.a
        // a.o".
        if (modifier.sets & OPT_POSITIONS) args.push_back("a.o");
        args.insert(args.end(), {"lib.a", "a.o"});
        Result r = box.ar(args);
        // Only the message decides, not the exit code: a run that fails for another reason still
        // counts the modifier as taken. So it does not matter that runs of one command share a
        // sandbox and may change lib.a.
        if (r.err.find("illegal option combination") == std::string::npos)
          result[command] += modifier.letter;
      }
    }
    return result;
  }();
  return taken;
}

std::map<char, std::string> commands_the_parser_takes() {
  std::map<char, std::string> by_modifier;
  // A modifier that no command takes still gets an entry, with an empty string.
  for (char modifier : modifier_letters()) by_modifier[modifier];
  for (char command : command_letters())
    for (char modifier : modifiers_the_parser_takes().at(command))
      by_modifier[modifier] += command;
  return by_modifier;
}

std::string letter_list(const std::string& letters, const std::string& quote) {
  std::string text;
  for (size_t i = 0; i < letters.size(); i++) {
    // Two letters give "l and S" with no comma, one letter gives just itself, and an empty string
    // gives an empty text.
    if (i > 0) text += i + 1 == letters.size() ? " and " : ", ";
    text += quote + letters[i] + quote;
  }
  return text;
}

}  // namespace e2e
