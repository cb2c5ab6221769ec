#!/usr/bin/env bash
# Builds the archive maintainer and runs the benchmark.
# Usage: bench/run.sh [--quick] [--seed N]; BUILD_DIR picks the build tree.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build_dir="${BUILD_DIR:-$repo/build/bench}"

# The benchmark's own tree starts the index tool built beside the archiver
# (W11); another tree keeps its own INDEX_TOOL_DIR.
build() {
  if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    cmake -S "$repo" -B "$build_dir" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAR_BUILD_TESTS=OFF
  fi
  if [[ -z ${BUILD_DIR:-} ]]; then
    cmake -S "$repo" -B "$build_dir" -DINDEX_TOOL_DIR="$build_dir"
  fi
  cmake --build "$build_dir" --target powerpc-vorna-morvex8-ar \
    powerpc-vorna-morvex8-ranlib bench-spawn
}

if ! log="$(build 2>&1)"; then
  printf '%s\n' "$log" >&2
  exit 1
fi
exec python3 "$here/bench.py" --ar "$build_dir/powerpc-vorna-morvex8-ar" \
  --ranlib "$build_dir/powerpc-vorna-morvex8-ranlib" --spawn "$build_dir/bench-spawn" "$@"
