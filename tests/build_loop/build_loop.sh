#!/usr/bin/env bash
# The archiver inside real build loops: a small C project of a dozen files
# (one name longer than 16 characters) built by make with "$(AR) rcs", by
# make with the objects in a response file ("$(AR) rcs $@ @FILE"), and by
# CMake's static-library rules with the Ninja generator and CMAKE_AR and
# CMAKE_RANLIB set to the programs, each rebuilt after one source changed,
# linked as usual (no --whole-archive: the linker follows the table of
# contents) with the compiler's default linker and, where it is there, with
# ld.lld, and run.
#   build_loop.sh AR RANLIB WORK_DIR
# AR must start the index tool RANLIB. Exits 77 (skipped) when make, cc or
# cmake is missing.
set -euo pipefail
export LC_ALL=C
ar=$1
ranlib=$2
work=$3
for tool in make cc cmake ninja; do
  command -v "$tool" >/dev/null || { echo "build_loop: no $tool, skipped"; exit 77; }
done

fail() {
  echo "build_loop: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/src"
cd "$work/src"

# Ten small units, one with a long name, and the program that uses them all.
members=()
for n in 01 02 03 04 05 06 07 08 09 10; do
  printf 'int unit_%s(void) { return %d; }\n' "$n" "$((10#$n))" >"unit_$n.c"
  members+=("unit_$n.o")
done
printf 'const char* greeting(void) { return "hello from a long name"; }\n' \
  >string_functions_long_name.c
members+=(string_functions_long_name.o)
{
  echo '#include <stdio.h>'
  for n in 01 02 03 04 05 06 07 08 09 10; do echo "int unit_$n(void);"; done
  echo 'const char* greeting(void);'
  echo 'int main(void) {'
  echo '  int sum = unit_01() + unit_02() + unit_03() + unit_04() + unit_05() +'
  echo '            unit_06() + unit_07() + unit_08() + unit_09() + unit_10();'
  echo '  printf("sum %d, %s\n", sum, greeting());'
  echo '  return 0;'
  echo '}'
} >main.c
library_sources=(unit_*.c string_functions_long_name.c)

cat >Makefile <<'MAKE'
OBJS = unit_01.o unit_02.o unit_03.o unit_04.o unit_05.o unit_06.o unit_07.o \
       unit_08.o unit_09.o unit_10.o string_functions_long_name.o

prog: main.o libdemo.a
	$(CC) -o $@ main.o libdemo.a

libdemo.a: $(OBJS)
	$(AR) rcs $@ $?
	$(RANLIB) $@
MAKE

# The same, with the objects handed over in a response file, as build
# systems do when the list grows long.
sed 's|\t$(AR) rcs $@ $?|\tprintf "%s\\n" $? >$@.rsp\n\t$(AR) rcs $@ @$@.rsp|' Makefile >Makefile.rsp

cat >CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(build_loop C)
file(GLOB library_sources unit_*.c string_functions_long_name.c)
list(SORT library_sources)
add_library(demo STATIC ${library_sources})
add_executable(prog main.c)
target_link_libraries(prog PRIVATE demo)
CMAKE

# Sources two minutes old and, after a build, its outputs one minute old:
# the source edited next is newer than they are without waiting for the
# clock, and every other output stays newer than its source.
touch -d '-2 minutes' ./*
age_outputs() {
  find "$1" \( -name '*.o' -o -name '*.a' -o -name prog \) -exec touch -d '-1 minute' {} +
}

check_library() {
  local library=$1 what=$2 listing
  listing=$("$ar" t "$library") || fail "$what: $ar t failed"
  [[ $listing == "$(printf '%s\n' "$@" | tail -n +3)" ]] ||
    fail "$what: members listed as: $listing"
  if command -v nm >/dev/null; then
    grep -Eq "string_functions_long_name(\.c)?\.o:.* T greeting" < <(nm -A "$library") ||
      fail "$what: nm does not find greeting in string_functions_long_name.o"
  fi
}

check_program() {
  local program=$1 expected=$2 what=$3 output
  output=$("$program") || fail "$what: the program failed"
  [[ $output == "$expected" ]] || fail "$what: the program printed: $output"
}

# The same program linked again by ld.lld from the object and the library.
check_with_lld() {
  local main=$1 library=$2 expected=$3 what=$4
  command -v ld.lld >/dev/null || return 0
  cc -fuse-ld=lld -o prog.lld "$main" "$library" || fail "$what: ld.lld did not link"
  check_program ./prog.lld "$expected" "$what, ld.lld"
}

echo "== make with \$(AR) rcs"
cp -rp "$work/src" "$work/make" && cd "$work/make"
make -s AR="$ar" RANLIB="$ranlib" CC=cc >/dev/null || fail "make: first build failed"
check_library libdemo.a make "${members[@]}"
check_program ./prog "sum 55, hello from a long name" "make"
check_with_lld main.o libdemo.a "sum 55, hello from a long name" "make"
inode=$(stat -c %i libdemo.a)
age_outputs .
printf 'int unit_07(void) { return 70; }\n' >unit_07.c
rebuild=$(make AR="$ar" RANLIB="$ranlib" CC=cc) || fail "make: rebuild failed"
grep -qx "$ar rcs libdemo.a unit_07.o" <<<"$rebuild" || fail "make: rebuild ran: $rebuild"
[[ $(stat -c %i libdemo.a) == "$inode" ]] || fail "make: the library was not updated in place"
cmp <("$ar" p libdemo.a unit_07.o) unit_07.o || fail "make: unit_07.o not replaced"
check_library libdemo.a "make rebuild" "${members[@]}"
check_program ./prog "sum 118, hello from a long name" "make rebuild"
check_with_lld main.o libdemo.a "sum 118, hello from a long name" "make rebuild"

echo "== make with \$(AR) rcs @FILE"
cp -rp "$work/src" "$work/make-rsp" && cd "$work/make-rsp"
grep -q '@$@.rsp' Makefile.rsp || fail "make @FILE: the rule does not use a response file"
make -s -f Makefile.rsp AR="$ar" RANLIB="$ranlib" CC=cc >/dev/null || fail "make @FILE: first build failed"
check_library libdemo.a "make @FILE" "${members[@]}"
check_program ./prog "sum 55, hello from a long name" "make @FILE"
age_outputs .
printf 'int unit_07(void) { return 70; }\n' >unit_07.c
rebuild=$(make -f Makefile.rsp AR="$ar" RANLIB="$ranlib" CC=cc) || fail "make @FILE: rebuild failed"
grep -qx "$ar rcs libdemo.a @libdemo.a.rsp" <<<"$rebuild" ||
  fail "make @FILE: rebuild ran: $rebuild"
[[ $(cat libdemo.a.rsp) == unit_07.o ]] || fail "make @FILE: the response file held $(cat libdemo.a.rsp)"
cmp <("$ar" p libdemo.a unit_07.o) unit_07.o || fail "make @FILE: unit_07.o not replaced"
check_library libdemo.a "make @FILE rebuild" "${members[@]}"
check_program ./prog "sum 118, hello from a long name" "make @FILE rebuild"

echo "== CMake and Ninja with CMAKE_AR"
cd "$work"
cmake -S src -B cmake -G Ninja -DCMAKE_AR="$ar" -DCMAKE_RANLIB="$ranlib" \
  >/dev/null || fail "cmake: configure failed"
cmake --build cmake >/dev/null || fail "cmake: first build failed"
cmake_members=()
for source in $(printf '%s\n' "${library_sources[@]}" | sort); do
  cmake_members+=("$source.o")
done
check_library cmake/libdemo.a cmake "${cmake_members[@]}"
check_program cmake/prog "sum 55, hello from a long name" "cmake"
age_outputs cmake
printf 'int unit_07(void) { return 70; }\n' >src/unit_07.c
cmake --build cmake >/dev/null || fail "cmake: rebuild failed"
check_library cmake/libdemo.a "cmake rebuild" "${cmake_members[@]}"
check_program cmake/prog "sum 118, hello from a long name" "cmake rebuild"
check_with_lld cmake/CMakeFiles/prog.dir/main.c.o cmake/libdemo.a \
  "sum 118, hello from a long name" "cmake rebuild"

echo "build_loop: make, make with @FILE and CMake builds and rebuilds linked and ran"
