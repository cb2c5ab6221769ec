// The command letters that the parser returns, and their handlers.
#pragma once

#include "commands/commands.h"

// The handler of one of the letters d, m, p, q, r, t and x.
command_fn handler_for_command(char letter);
