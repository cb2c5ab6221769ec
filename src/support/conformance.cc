// The conformance mode, read once from COMMAND_MODE.
#include "support/conformance.h"

#include <strings.h>
#include <cstdlib>

static int conformance_value = 1;
static bool conformance_looked_up = false;

int conformance_mode() {
  if (conformance_looked_up) return conformance_value;
  conformance_looked_up = true;
  const char* mode = getenv("COMMAND_MODE");
  // The whole string must match: "LEGACY" gives 0, while "legacy " with a trailing space stays 1.
  if (mode != nullptr && strcasecmp(mode, "legacy") == 0) conformance_value = 0;
  return conformance_value;
}

bool legacy_mode() { return conformance_mode() == 0; }

void conformance_mode_reset_for_testing() {
  // Needed as well as the flag, since a lookup only ever lowers the value to 0.
  conformance_value = 1;
  conformance_looked_up = false;
}
