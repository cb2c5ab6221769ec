#!/usr/bin/env bash
# Builds the fuzz targets (fuzz preset, build/fuzz) and fuzzes the commands
# for the given number of seconds (default 60) on a copy of the seed corpus.
# Exits non-zero when the fuzzer found a crash, a sanitizer report, a leak
# or a hang; the input it found is kept in build/fuzz/findings/ (emptied at
# the start of each run, so that only this run's findings count).
#
#   fuzz/run.sh [SECONDS [MORE_SEEDS_DIR]]
# FUZZ_WORKERS=N runs N processes in parallel. The corpus grown by a run is
# left in build/fuzz/run/corpus; give it as MORE_SEEDS_DIR to go on from it.
# The named seeds are written by hand; those named by a hash are what a
# longer run found, reduced with -merge=1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
more_seeds="${2:-}"
workers="${FUZZ_WORKERS:-1}"

runtime=$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a
if [[ ! -f "$runtime" ]]; then
  echo "run.sh: the libFuzzer runtime is missing (Debian: libclang-rt-14-dev)" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

build=build/fuzz
work="$build/run"
findings="$build/findings"
rm -rf "$work" "$findings"
mkdir -p "$work/corpus" "$work/tmp" "$findings"
cp fuzz/corpus/* "$work/corpus/"
if [[ -n "$more_seeds" ]]; then cp "$more_seeds"/* "$work/corpus/"; fi

args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096
      -print_final_stats=1 -artifact_prefix="$PWD/$findings/")
if ((workers > 1)); then args+=(-fork="$workers" -ignore_crashes=0); fi

# UBSan only prints unless told to stop; a report must end the run.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
set +e
TMPDIR="$PWD/$work/tmp" "$build/fuzz/fuzz_commands" "${args[@]}" "$work/corpus" \
  > "$work/fuzz.log" 2>&1
status=$?
set -e
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^INFO: fuzzed for|^stat::|ERROR|SUMMARY|Test unit written' "$work/fuzz.log" || true

found=$(find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
if ((status != 0 || found > 0)); then
  echo "run.sh: the fuzzer found something (status $status); see $findings and $work/fuzz.log" >&2
  exit 1
fi
echo "run.sh: no findings in ${seconds}s"
