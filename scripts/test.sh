#!/usr/bin/env bash
# Builds everything and runs every test (unit and end to end).
#   scripts/test.sh [-j N]
# The tests run N at a time: N from -j, else from CTEST_PARALLEL_LEVEL,
# else 8, as the test presets have it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/test.sh [-j N]" >&2
  exit 2
}

jobs=${CTEST_PARALLEL_LEVEL:-8}
while (($#)); do
  case $1 in
    -j | --jobs)
      (($# >= 2)) || usage
      jobs=$2
      shift 2
      ;;
    -j* | --jobs=*)
      jobs=${1#-j}
      jobs=${jobs#--jobs=}
      shift
      ;;
    *) usage ;;
  esac
done
[[ $jobs =~ ^[1-9][0-9]*$ ]] || {
  echo "scripts/test.sh: the job count must be a positive number, not '$jobs'" >&2
  exit 2
}

cmake --preset default
cmake --build --preset default
ctest --preset default -j "$jobs"
