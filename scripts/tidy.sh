#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: the bugprone checks) over the program's
# sources, with the default build's compile_commands.json. Fails on any
# finding.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f build/default/compile_commands.json ]] || cmake --preset default >/dev/null
mapfile -t sources < <(find src -name '*.cc' ! -name '*_test.cc' | sort)
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p build/default --quiet
