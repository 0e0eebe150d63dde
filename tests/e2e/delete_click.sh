#!/usr/bin/env bash
# Deleting items in the real program under a virtual display: a click on a
# data cell enables 删除, its press deletes the record under the cursor and
# greys the button again; a change typed into a record before the press is
# never stored. The file is judged while the program runs and after it ends
# by pdxtool check and dump and, when given, by pxlib (px_dump).
# Usage: delete_click.sh PROGRAM ENGINE-MODULE PDXTOOL SHOT-DIR [PX-DUMP, used when it exists]
set -uo pipefail
program=$(realpath "$1") engine=$(realpath "$2") pdxtool=$(realpath "$3") shots=$(realpath -m "$4")
px_dump=
[ -n "${5:-}" ] && [ -x "$5" ] && px_dump=$(realpath "$5")
here=$(cd "$(dirname "$0")" && pwd)

source "$here/harness.sh"
cp "$program" "$engine" "$work/prog/"
table=$work/prog/StdItems.DB
{
  printf '#dump\t1\n#table\tversion=70\tkeyed=0\trecords=5\tfields=2\tcodepage=936\tblocksize=2048\n'
  printf '#field\t1\tIdx\tI\t4\n#field\t2\tName\tA\t20\n#data\n'
  for i in 1 2 3 4 5; do printf '%d\tn%d\n' $i $i; done
  printf '#end\t5\n'
} >"$work/t.dump"
"$pdxtool" create "$table" "$work/t.dump" >/dev/null || { echo "FAIL: cannot make the table"; exit 1; }

cd "$work/cwd"
"$work/prog/$(basename "$program")" >"$work/out.txt" 2>&1 &
pid=$!

id=
for _ in $(seq 1 75); do
  for w in $(xdotool search --onlyvisible --classname '^Renumero$' 2>/dev/null); do
    size=$(xwininfo -id "$w" | sed -n 's/^ *\(Width\|Height\): *//p' | tr '\n' x)
    [ "$size" = "578x359x" ] && id=$w
  done
  [ -n "$id" ] && break
  sleep 0.2
done
if [ -z "$id" ]; then
  fail "no main window appeared"
  cat "$work/out.txt"
  kill $pid $wm 2>/dev/null
  exit 1
fi
sleep 1
info=$(xwininfo -id "$id")
cx=$(echo "$info" | sed -n 's/^ *Absolute upper-left X: *//p')
cy=$(echo "$info" | sed -n 's/^ *Absolute upper-left Y: *//p')

n=0
shot() { n=$((n + 1)); last=$shots/delete-$n-$1.png; import -window root "$last"; }
# btnDel's caption: black while enabled, grey while disabled.
caption() {
  local d
  d=$(convert "$last" -crop "41x21+$((340 + cx))+$((326 + cy))" -colorspace gray -format "%[fx:int(255*minima)]" info:)
  if [ "$d" -lt 80 ]; then echo enabled; elif [ "$d" -lt 200 ]; then echo disabled; else echo "none($d)"; fi
}
# Rows are 17 pixels high below a title row of 17 (pinned fonts); the
# second column (Name) starts right of x=108.
click_cell() { xdotool mousemove --window "$id" 150 $((17 + 17 * $1 + 8)) click 1; sleep 0.5; }
press_delete() { xdotool mousemove --window "$id" $((320 + 40)) $((320 + 16)) click 1; sleep 0.7; }
records() {  # "Idx:Name ..." of the file, after the checker passed and pxlib agreed
  "$pdxtool" check "$table" >/dev/null || fail "pdxtool check fails: $("$pdxtool" check "$table" 2>&1 | tail -1)"
  local ours
  ours=$("$pdxtool" dump "$table" | sed -n '/^#data/,/^#end/p' | sed '1d;$d')
  if [ -n "$px_dump" ]; then
    [ "$("$px_dump" "$table" | sed -n '/^#data/,/^#end/p' | sed '1d;$d')" = "$ours" ] || fail "pxlib reads other records"
  fi
  echo "$ours" | tr '\t' ':' | tr '\n' ' ' | sed 's/ $//'
}

shot start
check "btnDel at start" disabled "$(caption)"
click_cell 2  # record 3; the current cell is record 1's first column
shot clicked
check "btnDel after a click on a data cell" enabled "$(caption)"
press_delete
shot deleted
check "btnDel after the press" disabled "$(caption)"
check "records after deleting the clicked one" "1:n1 2:n2 4:n4 5:n5" "$(records)"

# A change typed into record 1 and pending when the button is pressed.
click_cell 0
xdotool type --delay 50 zzz
sleep 0.3
shot typed
press_delete
shot pending
check "btnDel after the second press" disabled "$(caption)"
check "records after deleting the edited one" "2:n2 4:n4 5:n5" "$(records)"

xdotool windowfocus --sync "$id" 2>/dev/null
xdotool key alt+F4
code=
for _ in $(seq 1 50); do
  if ! kill -0 $pid 2>/dev/null; then
    wait $pid
    code=$?
    break
  fi
  sleep 0.2
done
[ -z "$code" ] && { fail "the program did not end after Alt+F4"; kill $pid; } || check "exit code" 0 "$code"
check "records after the end" "2:n2 4:n4 5:n5" "$(records)"
[ -s "$work/out.txt" ] && { echo "program output:"; cat "$work/out.txt"; }
kill $wm 2>/dev/null
rm -rf "$work"
[ $failures -eq 0 ] && echo "PASS" && exit 0
exit 1
