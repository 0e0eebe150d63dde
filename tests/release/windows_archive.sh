#!/usr/bin/env bash
# The Windows release archive, unpacked into a fresh folder and run under
# Wine (scripts/wine-run): its pdxtool.exe reports the version and makes and
# dumps a table; Windows' version API reads the version resource of every
# file (version_check.exe); then the program from the archive opens a table
# beside it in the end-to-end harness (tests/e2e-win/renumero_win.sh opens).
# Usage: windows_archive.sh ZIP VERSION DEMO_DUMP VERSION_CHECK_EXE WINTEXT_EXE WINE_ROOT SHOT_DIR
#   (DEMO_DUMP: app/demo/StdItems.dump, whose dump form it is already;
#    WINE_ROOT: the end-to-end tests' Wine setup, made there when missing)
set -uo pipefail
zip=$(realpath "$1") version=$2 demo=$(realpath "$3") version_check=$(realpath "$4") wintext=$(realpath "$5")
wine_root=$(realpath -m "$6") shots=$(realpath -m "$7")
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run
command -v wine >/dev/null || { echo "SKIP: Wine is not installed (scripts/setup installs it)"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1 = $3"; else fail "$1: expected '$2', got '$3'"; fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Paths for the Windows programs: Wine's drive Z: is the Unix root.
wpath() { local p=${1//\//\\}; echo "Z:$p"; }

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip") || { echo "FAIL: cannot unpack $zip"; exit 1; }
dir=$work/unpacked/renumero-$version
check "archive contents" \
  "renumero-$version/README.txt renumero-$version/Renumero.exe renumero-$version/libpdxengine.dll renumero-$version/pdxguard.exe renumero-$version/pdxtool.exe" \
  "$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | paste -sd' ')"
[ -d "$dir" ] || exit 1

# (Windows' C runtime may end a console line with CR LF: the version line is
# compared without it.)
check "pdxtool.exe --version" "pdxtool $version" "$("$wine_run" "$dir/pdxtool.exe" --version 2>/dev/null | tr -d '\r')"
"$wine_run" "$dir/pdxtool.exe" create "$(wpath "$dir/StdItems.DB")" "$(wpath "$demo")" >/dev/null 2>&1 ||
  fail "pdxtool.exe create"
"$wine_run" "$dir/pdxtool.exe" dump "$(wpath "$dir/StdItems.DB")" >"$work/dump.txt" 2>/dev/null
check "pdxtool.exe dump exit code" 0 $?
cmp -s "$work/dump.txt" "$demo" && echo "ok: the dump is the demo table's, byte for byte" ||
  fail "the dump differs from $demo"

"$wine_run" "$version_check" "$version" "$(wpath "$dir/Renumero.exe")" "$(wpath "$dir/pdxtool.exe")" \
  "$(wpath "$dir/pdxguard.exe")" "$(wpath "$dir/libpdxengine.dll")" 2>&1 | tr -d '\r'
check "version resources of the archive's files (version_check.exe)" 0 "${PIPESTATUS[0]}"

# The program from the archive, in the end-to-end harness.
bash "$here/../e2e-win/renumero_win.sh" "$dir/Renumero.exe" "$dir/libpdxengine.dll" "$dir/pdxtool.exe" "$wintext" \
  "$wine_root" opens "$shots"
check "Renumero.exe opens a table beside it (renumero_win.sh opens)" 0 $?

[ $failures -eq 0 ] && echo "PASS" && exit 0
exit 1
