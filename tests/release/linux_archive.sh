#!/usr/bin/env bash
# The Linux release archive as a user meets it: unpacked into a fresh folder,
# its pdxtool reports the version and makes, dumps and renumbers a table;
# the program started from another working directory opens the
# StdItems.DB put beside it, under a virtual display (tests/e2e/harness.sh).
# The folder is then moved, and works there too.
# Usage: linux_archive.sh ARCHIVE VERSION DEMO_DUMP SHOT_DIR
#   (DEMO_DUMP: app/demo/StdItems.dump, whose dump form it is already)
set -uo pipefail
archive=$(realpath "$1") version=$2 demo=$(realpath "$3") shots=$(realpath -m "$4")
here=$(cd "$(dirname "$0")" && pwd)

E2E_TOOLS="xprop tar"
source "$here/../e2e/harness.sh"
pid=

finish() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  kill $wm 2>/dev/null
  rm -rf "$work"
  [ $failures -eq 0 ] && echo "PASS" && exit 0
  exit 1
}

# Unpacked: one top folder renumero-VERSION holding exactly these files.
mkdir "$work/unpacked"
tar -xzf "$archive" -C "$work/unpacked" || { fail "cannot unpack $archive"; finish; }
dir=$work/unpacked/renumero-$version
check "archive contents" \
  "renumero-$version/README.txt renumero-$version/Renumero renumero-$version/libpdxengine.so renumero-$version/pdxtool" \
  "$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | paste -sd' ')"
for f in Renumero pdxtool; do
  [ -x "$dir/$f" ] && echo "ok: $f is executable" || fail "$f is not executable"
done
[ -d "$dir" ] || finish

pdxtool=$dir/pdxtool
check "pdxtool --version" "pdxtool $version" "$("$pdxtool" --version)"
# The table the program will open, made and dumped by the archive's pdxtool.
"$pdxtool" create "$dir/StdItems.DB" "$demo" >/dev/null || fail "pdxtool create"
"$pdxtool" dump "$dir/StdItems.DB" >"$work/dump.txt"
check "pdxtool dump exit code" 0 $?
cmp -s "$work/dump.txt" "$demo" && echo "ok: the dump is the demo table's" || fail "the dump differs from $demo"
# Renumbering loads the engine module beside the tool (on a table elsewhere).
"$pdxtool" create "$work/Other.DB" "$demo" >/dev/null || fail "pdxtool create elsewhere"
"$pdxtool" renumber "$work/Other.DB" || fail "pdxtool renumber"
check "Idx after renumbering" "0 1 2" "$("$pdxtool" dump "$work/Other.DB" | sed -n '/^#data/,/^#end/p' | sed '1d;$d' | cut -f1 | head -3 | paste -sd' ')"

# The program, started from elsewhere, opens the table beside it: its main
# window comes with no message box, the grid shows records, and the process
# holds the table file open.
main_window() {
  for w in $(xdotool search --onlyvisible --classname '^Renumero$' 2>/dev/null); do
    size=$(xwininfo -id "$w" | sed -n 's/^ *\(Width\|Height\): *//p' | tr '\n' x)
    [ "$size" = "578x359x" ] && { echo "$w"; return; }
  done
}
others() {
  for w in $(xdotool search --onlyvisible --classname '^Renumero$' 2>/dev/null); do
    size=$(xwininfo -id "$w" | sed -n 's/^ *\(Width\|Height\): *//p' | tr '\n' x)
    [ "$size" != "578x359x" ] && echo "$w"
  done
}
wait_for() {  # wait_for FUNCTION: its first output within 15 s
  local got
  for _ in $(seq 1 75); do
    got=$($1 | head -1)
    [ -n "$got" ] && { echo "$got"; return; }
    sleep 0.2
  done
}
cd "$work/cwd"
"$dir/Renumero" >"$work/out.txt" 2>&1 &
pid=$!
id=$(wait_for main_window)
[ -n "$id" ] || { fail "no main window"; cat "$work/out.txt"; finish; }
sleep 1
[ -z "$(others)" ] && echo "ok: no message box" || fail "a box came: $(xdotool getwindowname "$(others | head -1)")"
if ls -l "/proc/$pid/fd" 2>/dev/null | grep -q -- "-> $dir/StdItems.DB\$"; then
  echo "ok: the program holds $dir/StdItems.DB open"
else
  fail "the program does not hold the table open: $(ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.*-> //p' | paste -sd' ')"
fi
# The first data row's name column shows text (dark pixels), as in
# tests/e2e/items_window.sh: rows 17 pixels high below a title row of 17.
info=$(xwininfo -id "$id")
cx=$(echo "$info" | sed -n 's/^ *Absolute upper-left X: *//p')
cy=$(echo "$info" | sed -n 's/^ *Absolute upper-left Y: *//p')
import -window root "$shots/linux-archive.png"
darkest=$(convert "$shots/linux-archive.png" -crop "100x11+$((108 + cx))+$((37 + cy))" -colorspace gray \
  -format "%[fx:int(255*minima)]" info:)
[ "${darkest:-255}" -lt 80 ] && echo "ok: the grid shows records" || fail "the grid shows no record ($shots/linux-archive.png)"
xdotool windowfocus --sync "$id" 2>/dev/null
xdotool key alt+F4
for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$pid" 2>/dev/null; then
  fail "the program did not end after Alt+F4"
else
  wait "$pid"
  check "program exit code" 0 $?
  pid=
fi

# Moved elsewhere, the folder still works.
mv "$dir" "$work/moved"
"$work/moved/pdxtool" renumber "$work/moved/StdItems.DB" && echo "ok: the moved folder's pdxtool renumbers" ||
  fail "pdxtool renumber in the moved folder"
finish
