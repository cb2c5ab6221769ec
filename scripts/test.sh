#!/usr/bin/env bash
# Builds everything and runs every test (unit and end to end).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default
cmake --build --preset default
ctest --preset default
