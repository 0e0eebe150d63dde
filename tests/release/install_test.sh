#!/usr/bin/env bash
# cmake --install into a fresh prefix; then a C++ program built against the
# installed engine through pkg-config alone reads and appends to a table the
# installed pdxtool made, and the installed pdxtool renumbers it through the
# installed engine module. Once more after the prefix is moved: the
# pkg-config file finds the prefix from its own place.
# Usage: install_test.sh BUILD_DIR CLIENT_SOURCE CXX VERSION BINDIR LIBDIR INCLUDEDIR HEADER_DIR
#   (BINDIR, LIBDIR, INCLUDEDIR: CMake's install folders, relative to the prefix)
set -uo pipefail
build=$1 client=$2 cxx=$3 version=$4 bindir=$5 libdir=$6 includedir=$7 headers=$8
command -v pkg-config >/dev/null || { echo "SKIP: pkg-config is missing (scripts/setup installs it)"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: expected '$2', got '$3'"; fi
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; echo "FAIL: cmake --install"; exit 1; }

# Exactly these files, and nothing of the tests.
{
  echo "$bindir/pdxtool"
  echo "$libdir/libpdx_engine.a"
  echo "$libdir/libpdx_text.a"
  echo "$libdir/pkgconfig/renumero-pdx.pc"
  echo "$libdir/renumero/libpdxengine.so"
  for h in "$headers"/*.h; do echo "$includedir/renumero/pdx/$(basename "$h")"; done
} | sort >"$tmp/expected"
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) >"$tmp/installed"
diff "$tmp/expected" "$tmp/installed" >"$tmp/diff" && echo "ok: the installed files" ||
  { fail "installed files differ from the expected (< expected, > installed):"; cat "$tmp/diff"; }

pdxtool=$prefix/$bindir/pdxtool
check "installed pdxtool --version" "pdxtool $version" "$("$pdxtool" --version)"

# build_client PREFIX: the program built with nothing but pkg-config's
# answer for PREFIX (the source copied away from the project's tree).
build_client() {
  local pc=$1/$libdir/pkgconfig flags
  check "pkg-config version" "$version" "$(PKG_CONFIG_PATH=$pc pkg-config --modversion renumero-pdx)"
  flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs renumero-pdx) || { fail "pkg-config renumero-pdx"; return 1; }
  case $flags in *"$1/"*) echo "ok: the flags name $1" ;; *) fail "the flags do not name $1: $flags" ;; esac
  mkdir -p "$tmp/src"
  cp "$client" "$tmp/src/client.cpp"
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 "$tmp/src/client.cpp" $flags -o "$tmp/client" || { fail "the client does not build: $cxx ... $flags"; return 1; }
  echo "ok: the client builds against $1"
}

mkdir "$tmp/t"
printf '#dump\t1\n#table\tversion=70\tkeyed=0\n#field\t1\tIdx\tI\t4\n#field\t2\tName\tA\t20\n#data\n7\tfirst\n11\tsecond\n13\tthird\n#end\t3\n' >"$tmp/t.dump"
"$pdxtool" create "$tmp/t/Items.DB" "$tmp/t.dump" >/dev/null || fail "installed pdxtool create"

if build_client "$prefix"; then
  check "record 1 read by the client" "Idx=11|Name=second" "$("$tmp/client" "$tmp/t" Items.DB 1 | paste -sd'|')"
  "$tmp/client" "$tmp/t" Items.DB 9 >/dev/null 2>&1
  check "reading past the end fails" 1 $?
  check "the client appends" "appended at 3 of 4" "$("$tmp/client" "$tmp/t" Items.DB append 99 fourth)"
  check "pdxtool check after the client's store" 0 "$("$pdxtool" check "$tmp/t/Items.DB" >/dev/null; echo $?)"
fi
"$pdxtool" renumber "$tmp/t/Items.DB" || fail "installed pdxtool renumber (the module under $libdir/renumero)"
check "the table after the client and the renumbering" "0 first|1 second|2 third|3 fourth" \
  "$("$pdxtool" dump "$tmp/t/Items.DB" | sed -n '/^#data/,/^#end/p' | sed '1d;$d' | tr '\t' ' ' | paste -sd'|')"

# The same prefix moved elsewhere.
mv "$prefix" "$tmp/moved"
rm -f "$tmp/client"
build_client "$tmp/moved" &&
  check "record 0 read by the client built in the moved prefix" "Idx=0|Name=first" "$("$tmp/client" "$tmp/t" Items.DB 0 | paste -sd'|')"

[ $failures -eq 0 ] && echo PASS && exit 0
exit 1
