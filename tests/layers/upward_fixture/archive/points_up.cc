// Fixture for the layer check: an archive file that includes upward.
#include "archive/format.h"
#include "commands/commands.h"
#include "support/io.h"
#include "update/journal.h"
