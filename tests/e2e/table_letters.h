// What the command-line and documentation tests derive from the command and
// modifier rows (driver/command_table.h), as letters: the rows' own sets, the
// sets the program under test takes, and lists of letters as the texts
// write them.
#pragma once

#include <map>
#include <set>
#include <string>

#include "driver/command_table.h"

namespace e2e {

// The file that holds the rows, named by failures that it must fix.
inline constexpr const char* kTableFile = "src/driver/command_table.cc";

// The letters of the rows, in the table's order.
std::string command_letters();
std::string modifier_letters();
// The modifiers whose rows say how the synopses show them.
std::string modifiers_shown(Shown shown);

// letters in the order of order, each once.
std::string in_order(const std::set<char>& letters, const std::string& order);

// For each command letter, the modifiers that its rows say it takes: those
// whose commands name it.
std::map<char, std::string> modifiers_the_rows_name();

// For each command letter, the modifiers that the program under test takes
// with it: those that draw no "illegal option combination". Run once per
// test program.
const std::map<char, std::string>& modifiers_the_parser_takes();
// The same by modifier: the commands that take each one.
std::map<char, std::string> commands_the_parser_takes();

// "l, S and V" (with quote "`": "`l`, `S` and `V`"), as a sentence lists
// letters.
std::string letter_list(const std::string& letters, const std::string& quote = "");

}  // namespace e2e
