// The conformance mode: whether the run follows the standard or the
// legacy behaviour.
#pragma once

// 1 unless COMMAND_MODE says "legacy" (in any letter case); read once.
int conformance_mode();
// Whether the run follows the legacy behaviour (conformance_mode() is 0).
bool legacy_mode();
// Forgets the answer, so that unit tests can read the environment again.
void conformance_mode_reset_for_testing();
