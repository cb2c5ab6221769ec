#!/usr/bin/env bash
# The main job, end to end: builds the programs and the index tool they
# start from the build tree, then makes a static library from the project's own object files, lists,
# updates and extracts it, checks the extracted bytes, and links a program
# against the library and runs it. Every command is
# printed before it runs; any failure ends the script with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Shows a command line (on standard error, as set -x would) and runs it.
step() {
  printf '$ %s\n' "$*" >&2
  "$@"
}

step cmake --preset standin
step cmake --build --preset standin --target \
  powerpc-vorna-morvex8-ar i686-vorna-morvex8-ar \
  powerpc-vorna-morvex8-ranlib i686-vorna-morvex8-ranlib

# The programs by name, as an installed toolchain would offer them.
export PATH="$root/build/standin:$PATH"
ar=powerpc-vorna-morvex8-ar
ar_i686=i686-vorna-morvex8-ar
unset COMMAND_MODE

work=$(mktemp -d -t ar-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Copies of the freshly built objects, so that touching one leaves the build
# tree alone.
mkdir "$work/obj"
# The layers' libraries, as the top-level CMakeLists.txt lists them.
read -ra layers < <(sed -n 's/^set(AR_LAYERS \(.*\))$/\1/p' CMakeLists.txt)
layer_dirs=()
for layer in "${layers[@]}"; do layer_dirs+=("build/standin/CMakeFiles/ar_$layer.dir"); done
mapfile -t built < <(find "${layer_dirs[@]}" -name '*.o' | sort)
if ((${#built[@]} < 6)); then
  echo "demo: expected the layers' object files under build/standin" >&2
  exit 1
fi
cp -p "${built[@]}" "$work/obj/"
cd "$work"
mapfile -t objects < <(ls obj | sed 's|^|obj/|')
half=$((${#objects[@]} / 2))
first=("${objects[@]:0:half}")
rest=("${objects[@]:half}")
names() { for path in "$@"; do basename "$path"; done; }

echo
echo "== build libarcore.a: quick append, then replace-or-add"
step "$ar" -qcvV libarcore.a "${first[@]}"
step "$ar" -rvV libarcore.a "${rest[@]}"
step "$ar" -tv libarcore.a
[[ "$("$ar" -t libarcore.a)" == "$(names "${objects[@]}")" ]]

echo
echo "== replace only what is newer than its member (u)"
newer=${objects[1]}
touch -d "@$(($(date +%s) + 60))" "$newer"
step "$ar" -ruvV libarcore.a "${objects[@]}" >replaced.txt
cat replaced.txt
[[ "$(cat replaced.txt)" == "r - $newer" ]]

echo
echo "== move: the last member before the first (b), then back after it (a)"
first_name=$(basename "${objects[0]}")
last=${objects[${#objects[@]} - 1]}
step "$ar" -mbvV "$first_name" libarcore.a "$last"
[[ "$("$ar" -t libarcore.a | sed -n 1p)" == "$(basename "$last")" ]]
step "$ar" -mavV "$first_name" libarcore.a "$last"
[[ "$("$ar" -t libarcore.a | sed -n 2p)" == "$(basename "$last")" ]]
step "$ar" -t libarcore.a

echo
echo "== delete one member"
gone=${objects[2]}
step "$ar" -dvV libarcore.a "$gone"
if "$ar" -t libarcore.a | grep -x "$(basename "$gone")" >/dev/null; then
  echo "demo: $gone is still in the library" >&2
  exit 1
fi

echo
echo "== extract everything into an empty directory and compare the bytes"
mkdir out
(cd out && step "$ar" -xv ../libarcore.a)
mapfile -t members < <("$ar" -t libarcore.a)
[[ "$(ls out)" == "$(printf '%s\n' "${members[@]}" | sort)" ]]
for name in "${members[@]}"; do
  step cmp "out/$name" "obj/$name"
done

echo
echo "== the index step on its own, and the i686 program"
step "$ar" -sV libarcore.a
step "$ar_i686" -rvV libarcore.a "$gone"
step "$ar_i686" -t libarcore.a

for nm in llvm-nm nm; do
  if command -v "$nm" >/dev/null; then
    echo
    echo "== read by an independent tool: every member's symbols"
    step "$nm" -A --defined-only libarcore.a >symbols.txt
    grep ' T ' symbols.txt | sed -n 1,8p
    while read -r name; do
      grep -F "libarcore.a:$name:" symbols.txt >/dev/null
    done < <("$ar" -t libarcore.a)
    break
  fi
done

if command -v nm >/dev/null; then
  echo
  echo "== the table of contents that the index step wrote, as nm reads it"
  nm --print-armap libarcore.a >armap.txt
  sed -n '1,/^$/p' armap.txt | sed -n 1,6p
  grep -q 'run_ar.* in run\.cc\.o$' armap.txt
fi

echo
echo "== link a program against the library, run it and check what it prints"
# The index step gave the library its table of contents, so the linker takes
# only the members the program needs, as from any static library. The
# program is an archiver made from the library's own members.
cat >from_library.cc <<'PROGRAM'
#include "driver/run.h"
int main(int argc, char** argv) { return run_ar(argc, argv, "/nonexistent", "demo-ranlib"); }
PROGRAM
step c++ -std=c++20 -I "$root/src" from_library.cc libarcore.a -pthread -o from-library
step ./from-library -t libarcore.a >listed.txt
[[ "$(cat listed.txt)" == "$("$ar" -t libarcore.a)" ]]
step ./from-library --version
[[ "$(./from-library --version | sed -n 1p)" == "demo-ar $(sed -n 's/^project(vorna_ar VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")" ]]

echo
echo "demo: all steps passed"
