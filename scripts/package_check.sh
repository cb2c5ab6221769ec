#!/usr/bin/env bash
# Checks that the programs install and package as users receive them:
#   scripts/package_check.sh [BUILD_DIR]
# installs into a prefix and through DESTDIR, renders both manual pages with
# warnings treated as errors, builds the Debian package and runs lintian on
# it (an error fails the check), installs it with dpkg, runs each installed
# program by its installed path (an update with the index step, then a link
# against the indexed archive where a compiler is there), finds each page
# with man, and removes the package again.
# The dpkg steps need root.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build/package}
triples=(powerpc-vorna-morvex8 i686-vorna-morvex8)
package=vorna-morvex8-ar

work=$(mktemp -d)
package_installed=0
cleanup() {
  if ((package_installed)); then
    dpkg -r "$package" >/dev/null || echo "package_check: dpkg -r $package failed" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
pass() {
  echo "ok - $1"
  passed=$((passed + 1))
}
fail() {
  echo "not ok - $1" >&2
  echo "package_check: $passed passed, 1 failed"
  exit 1
}

# The files an installation into PREFIX must hold, and nothing else.
expected_files() {
  local prefix=$1 triple
  for triple in "${triples[@]}"; do
    echo "$prefix/bin/$triple-ar"
    echo "$prefix/bin/$triple-ranlib"
    echo "$prefix/share/man/man1/$triple-ar.1"
    echo "$prefix/share/man/man1/$triple-ranlib.1"
  done | sort
}

check_installed_tree() {
  local root=$1 prefix=$2 what=$3 triple
  diff <(expected_files "$root$prefix") <(find "$root" -type f | sort) >&2 ||
    fail "$what: installed files differ from the expected list"
  for triple in "${triples[@]}"; do
    [[ -x $root$prefix/bin/$triple-ar ]] || fail "$what: $triple-ar is not executable"
    [[ -x $root$prefix/bin/$triple-ranlib ]] || fail "$what: $triple-ranlib is not executable"
  done
  pass "$what"
}

# Configured as the Debian package wants it: prefix /usr, so that the
# programs start their index tool from /usr/bin.
build() {
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAR_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build "$build_dir" >/dev/null
  pass "build in $build_dir"
}

check_install_to_prefix() {
  cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
  check_installed_tree "$work/prefix" "" "install to a prefix"
}

check_install_with_destdir() {
  DESTDIR="$work/stage" cmake --install "$build_dir" --prefix /opt/vorna >/dev/null
  check_installed_tree "$work/stage" /opt/vorna "install with DESTDIR"
}

# The directory the built programs start their index tool from.
index_tool_dir() {
  local tool
  tool=$("$build_dir/${triples[0]}-ar" --version | sed -n 's/^index tool: //p')
  dirname "$tool"
}

# Renders a manual page, which must give no warning, into page_text.
render_page() {
  local name=$1 page=$build_dir/man/$1 warnings
  [[ -f $page ]] || fail "page $page missing"
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || fail "groff warns on $name: $warnings"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man warns on $name: $warnings"
  page_text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
}

# Each page renders without a warning and names its own program and tool.
check_pages() {
  local tool_dir triple other page_text
  tool_dir=$(index_tool_dir)
  for triple in "${triples[@]}"; do
    render_page "$triple-ranlib.1"
    grep -qF "$triple-ar" <<<"$page_text" || fail "$triple-ranlib.1 does not name $triple-ar"
    render_page "$triple-ar.1"
    grep -qF "$tool_dir/$triple-ranlib" <<<"$page_text" ||
      fail "$triple-ar.1 does not name $tool_dir/$triple-ranlib"
    for other in "${triples[@]}"; do
      [[ $other == "$triple" ]] && continue
      ! grep -qF "$other" <<<"$page_text" || fail "$triple-ar.1 mentions $other"
    done
  done
  pass "manual pages render without warnings"
}

# What the package holds: the installed files, with the pages compressed
# and the copyright file and changelog Debian asks for.
expected_package_files() {
  {
    expected_files /usr | sed 's|\.1$|.1.gz|'
    echo "/usr/share/doc/$package/changelog.gz"
    echo "/usr/share/doc/$package/copyright"
  } | sort | sed 's|^|.|'
}

build_package() {
  rm -f "$build_dir/${package}"_*.deb
  (cd "$build_dir" && cpack -G DEB >/dev/null)
  deb=$(find "$build_dir" -maxdepth 1 -name "${package}_*.deb")
  [[ -n $deb ]] || fail "cpack made no ${package}_*.deb"
  [[ $(dpkg-deb -f "$deb" Section) == devel ]] || fail "package section is not devel"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] ||
    fail "package architecture is not $(dpkg --print-architecture)"
  diff <(expected_package_files) \
       <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort) >&2 ||
    fail "package contents differ from the expected list"
  pass "package $(basename "$deb")"
}

# lintian's errors fail the check; its other tags are shown.
lint_package() {
  command -v lintian >/dev/null || fail "lintian not found (apt-get install lintian)"
  local report
  report=$(lintian --fail-on error "$deb" 2>&1 |
    { grep -v '^running with root privileges' || true; }) ||
    fail "lintian reports errors on $(basename "$deb"):"$'\n'"$report"
  [[ -z $report ]] || echo "$report"
  pass "lintian finds no error"
}

install_package() {
  dpkg -i "$deb" >/dev/null
  package_installed=1
  pass "dpkg -i"
}

# Each installed program, run by its installed path (an earlier install
# elsewhere may come first on PATH), updates an archive with its index step,
# which starts the installed index tool, reads it back, and a program links
# against it as usual where a compiler is there.
check_installed_programs() {
  local triple program listing page man_path
  for triple in "${triples[@]}"; do
    program=/usr/bin/$triple-ar
    [[ -x $program && -x /usr/bin/$triple-ranlib ]] ||
      fail "$program or /usr/bin/$triple-ranlib is not installed"
    [[ $("$program" --version) == *$'\nindex tool: '/usr/bin/$triple-ranlib ]] ||
      fail "$program --version does not name /usr/bin/$triple-ranlib"
    mkdir "$work/$triple"
    printf 'first\n' >"$work/$triple/one.o"
    printf 'second, odd\n!' >"$work/$triple/name_longer_than_16.o"
    (cd "$work/$triple" && "$program" rcs lib.a one.o name_longer_than_16.o) ||
      fail "$program rcs failed"
    listing=$(cd "$work/$triple" && "$program" -t lib.a) || fail "$program -t failed"
    [[ $listing == $'one.o\nname_longer_than_16.o' ]] ||
      fail "$program -t listed: $listing"
    check_installed_link "$triple"
    for page in "$triple-ar" "$triple-ranlib"; do
      man_path=$(man -w "$page") || fail "man -w $page found nothing"
      [[ $man_path == /usr/share/man/man1/$page.1.gz ]] || fail "man -w $page gave $man_path"
      cmp <(gzip -dc "$man_path") "$build_dir/man/$page.1" ||
        fail "$man_path is not the page built"
    done
  done
  cmp "/usr/share/doc/$package/copyright" "$source_dir/LICENSE" ||
    fail "/usr/share/doc/$package/copyright is not LICENSE"
  pass "installed programs run and their pages are found"
}

# A library of host objects made by an installed program links without
# --whole-archive; skipped without a C compiler.
check_installed_link() {
  local triple=$1 dir=$work/$1/link
  command -v cc >/dev/null || return 0
  mkdir "$dir"
  printf 'int answer(void) { return 42; }\n' >"$dir/answer_in_a_long_name.c"
  printf 'int answer(void);\nint main(void) { return answer() != 42; }\n' >"$dir/main.c"
  (cd "$dir" && cc -c answer_in_a_long_name.c main.c &&
    "/usr/bin/$triple-ar" rc libanswer.a answer_in_a_long_name.o &&
    cc -o main main.o libanswer.a && ./main) ||
    fail "a program does not link against the library that $triple-ar made"
}

remove_package() {
  dpkg -r "$package" >/dev/null
  package_installed=0
  local triple
  for triple in "${triples[@]}"; do
    [[ ! -e /usr/bin/$triple-ar ]] || fail "dpkg -r left /usr/bin/$triple-ar"
  done
  pass "dpkg -r"
}

build
check_install_to_prefix
check_install_with_destdir
check_pages
build_package
lint_package
install_package
check_installed_programs
remove_package
echo "package_check: $passed passed, 0 failed"
