#!/usr/bin/env bash
# The house habits, checked: every C++ file as .clang-format lays it out,
# and clang-tidy (.clang-tidy: the bugprone checks) clean over the program's
# sources, with the default build's compile_commands.json. Fails on any
# finding.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror
[[ -f build/default/compile_commands.json ]] || cmake --preset default >/dev/null
status=0
output="$(find src -name '*.cc' ! -name '*_test.cc' | sort |
  xargs -P "$(nproc)" -n 4 clang-tidy -p build/default --quiet 2>&1)" || status=$?
grep -v '^[0-9]* warnings generated\.$' <<<"$output" || true
exit "$status"
