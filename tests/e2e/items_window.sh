#!/usr/bin/env bash
# The item table as the real program binds and renumbers it, under a virtual
# display with a window manager. The program runs from a directory of its
# own (with or without its engine module and table), started from another
# working directory.
# Usage: items_window.sh PROGRAM ENGINE-MODULE PDXTOOL CASE SHOT-DIR
#   CASE: opens | missing | missing-dir | lowercase | noengine | noengine-table |
#         readonly | password | password-cancel | empty | walk | indexed
set -uo pipefail
program=$(realpath "$1") engine=$(realpath "$2") pdxtool=$(realpath "$3") case=$4 shots=$(realpath -m "$5")
here=$(cd "$(dirname "$0")" && pwd)

E2E_TOOLS="xprop compare"
source "$here/harness.sh"
prog=$work/prog
table=$prog/StdItems.DB
cp "$program" "$prog/"
case $case in noengine*) ;; *) cp "$engine" "$prog/" ;; esac
secret=Zq7-unusual-pw
# Long enough that the walk is still running after the screenshots and the
# click below on a fast, quiet machine: a renumbered record costs about 1 us
# with the window shown (the grid paints once per display frame), so the
# walk lasts a few seconds.
walk_records=4000000

items() {  # items N: N records "Idx<TAB>Name" of an unkeyed table, Idx all 7
  printf '#dump\t1\n#table\tversion=70\tkeyed=0\trecords=%d\tfields=2\tcodepage=936\tblocksize=4096\n' "$1"
  printf '#field\t1\tIdx\tI\t4\n#field\t2\tName\tA\t20\n#data\n'
  [ "$1" -gt 0 ] && seq 0 $(($1 - 1)) | sed 's/^/7\titem-/'
  printf '#end\t%d\n' "$1"
}
make_table() {  # make_table PATH N [create options]
  local path=$1 n=$2
  shift 2
  items "$n" >"$work/t.dump"
  "$pdxtool" create "$@" "$path" "$work/t.dump" >/dev/null || { echo "FAIL: cannot make the table"; exit 1; }
}
case $case in
  opens | readonly | noengine-table) make_table "$table" 30 ;;
  lowercase) make_table "$prog/stditems.db" 30 ;;
  missing-dir) mkdir "$table" ;;
  password | password-cancel) make_table "$table" 30 --password "$secret" ;;
  empty) make_table "$table" 0 ;;
  walk) make_table "$table" "$walk_records" ;;
  indexed)
    # Keyed on Idx (5, 15, 25, ...), names in mixed case, with a maintained
    # index on Name without regard to case and one on Idx + Name.
    indexed_records=3000
    { printf '#dump\t1\n#table\tversion=70\tkeyed=1\trecords=%d\tfields=2\tcodepage=936\tblocksize=2048\n' $indexed_records
      printf '#field\t1\tIdx\tI\t4\n#field\t2\tName\tA\t20\n#data\n'
      for i in $(seq 0 $((indexed_records - 1))); do
        case $((i % 3)) in 0) n=item ;; 1) n=Item ;; *) n=ITEM ;; esac
        printf '%d\t%s-%d\n' $((10 * i + 5)) $n $(((i * 7919) % 1000))
      done
      printf '#end\t%d\n' $indexed_records; } >"$work/t.dump"
    "$pdxtool" create "$table" "$work/t.dump" >/dev/null || { echo "FAIL: cannot make the table"; exit 1; }
    "$pdxtool" index "$table" add --nocase --name NameNoCase Name >/dev/null &&
      "$pdxtool" index "$table" add --name IdxName Idx Name >/dev/null || { echo "FAIL: cannot add the indexes"; exit 1; }
    ;;
esac
[ "$case" = readonly ] && chmod a-w "$table"
[ -f "$table" ] && cp "$table" "$work/before.db"

cd "$work/cwd"
"$prog/$(basename "$program")" >"$work/out.txt" 2>&1 &
pid=$!

# Visible windows of the program other than the main window.
others() {
  for w in $(xdotool search --onlyvisible --classname '^Renumero$' 2>/dev/null); do
    size=$(xwininfo -id "$w" | sed -n 's/^ *\(Width\|Height\): *//p' | tr '\n' x)
    [ "$size" != "578x359x" ] && echo "$w"
  done
}
main_window() {
  for w in $(xdotool search --onlyvisible --classname '^Renumero$' 2>/dev/null); do
    size=$(xwininfo -id "$w" | sed -n 's/^ *\(Width\|Height\): *//p' | tr '\n' x)
    [ "$size" = "578x359x" ] && { echo "$w"; return; }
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
title_of() { xdotool getwindowname "$1"; }
owner_of() { xprop -id "$1" WM_TRANSIENT_FOR | sed -n 's/.*window id # //p'; }
answer() {  # answer WINDOW KEYS...: focus the box and press the keys
  local w=$1
  shift
  xdotool windowfocus --sync "$w" 2>/dev/null
  sleep 0.2
  xdotool key "$@"
  sleep 0.5
}
# Sets $code to the exit code once the program ends within SECONDS, else
# empties it. (Not in a subshell: only this shell can wait for the program.)
ended() {  # ended SECONDS
  code=
  for _ in $(seq 1 $(($1 * 5))); do
    if ! kill -0 $pid 2>/dev/null; then
      wait $pid
      code=$?
      return
    fi
    sleep 0.2
  done
}
shot() { import -window root "$shots/items-$case-$1.png"; echo "$shots/items-$case-$1.png"; }
# Darkest grey level in a rectangle of the main window's client area.
darkest() {  # darkest SHOT LEFT TOP WIDTH HEIGHT
  convert "$1" -crop "$4x$5+$(($2 + cx))+$(($3 + cy))" -colorspace gray -format "%[fx:int(255*minima)]" info:
}
window_origin() {
  local info
  info=$(xwininfo -id "$1")
  cx=$(echo "$info" | sed -n 's/^ *Absolute upper-left X: *//p')
  cy=$(echo "$info" | sed -n 's/^ *Absolute upper-left Y: *//p')
}
# A grid data row (from 0) shows a name: dark pixels in the second column,
# which the current cell's highlight (first column) does not reach. Rows are
# 17 pixels high below a title row of 17 (measured on the pinned fonts).
row_has_text() {  # row_has_text SHOT ROW
  [ "$(darkest "$1" 108 $((17 + 17 * $2 + 3)) 100 11)" -lt 80 ]
}
close_main() {
  xdotool windowfocus --sync "$1" 2>/dev/null
  xdotool key alt+F4
  ended 10
  if [ -z "$code" ]; then fail "the program did not end after Alt+F4"; kill $pid; else check "exit code" 0 "$code"; fi
}
finish() {
  kill $pid 2>/dev/null
  kill $wm 2>/dev/null
  if [ -n "${secret:-}" ] && grep -rqa -- "$secret" "$work" 2>/dev/null; then
    fail "the password was written to disk or logged: $(grep -rla -- "$secret" "$work")"
  fi
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
  [ $failures -eq 0 ] && echo "PASS" && exit 0
  exit 1
}
# The table file is byte for byte what it was.
unchanged() { cmp -s "$work/before.db" "$table" && echo "ok: $1: the table is unchanged" || fail "$1: the table changed"; }

case $case in
  opens | lowercase | empty)
    id=$(wait_for main_window)
    [ -n "$id" ] || { fail "no main window"; finish; }
    sleep 1
    [ -z "$(others)" ] && echo "ok: no message before or with the window" || fail "a box came: $(title_of "$(others | head -1)")"
    window_origin "$id"
    s=$(shot window)
    if [ "$case" = empty ]; then
      row_has_text "$s" 0 && fail "the empty table's row shows text" || echo "ok: one blank row"
      row_has_text "$s" 1 && fail "a second row shows text" || echo "ok: no second row"
    else
      for r in 0 1 10; do row_has_text "$s" $r && echo "ok: row $r shows a record" || fail "row $r shows no record ($s)"; done
    fi
    close_main "$id"
    ;;

  missing | missing-dir)
    box=$(wait_for others)
    [ -n "$box" ] || { fail "no message box"; cat "$work/out.txt"; finish; }
    check "box caption" "错误" "$(title_of "$box")"
    owner=$(owner_of "$box")
    check "box owner is the (still hidden) main window" "578x359" \
      "$(xwininfo -id "$owner" 2>/dev/null | sed -n 's/^ *\(Width\|Height\): *//p' | paste -sd x)"
    check "box owner's class" '"Renumero", "Renumero"' "$(xprop -id "$owner" WM_CLASS | sed 's/^[^=]*= //')"
    echo "screenshot: $(shot box)"
    # On a loaded machine the key can arrive before the box has the focus:
    # while the box is still there, it was not answered yet.
    for _ in 1 2 3; do
      answer "$box" Return
      ended 5
      [ -n "$code" ] && break
      xwininfo -id "$box" >/dev/null 2>&1 || { ended 10; break; }
    done
    if [ -z "$code" ]; then fail "the program did not end after the box"; else check "exit code" 0 "$code"; fi
    ;;

  noengine | noengine-table)
    box=$(wait_for others)
    [ -n "$box" ] || { fail "no error box"; finish; }
    check "error box title" "Renumero" "$(title_of "$box")"
    echo "screenshot: $(shot box)"
    answer "$box" Return
    id=$(wait_for main_window)
    [ -n "$id" ] || { fail "no main window after the error"; finish; }
    sleep 2
    kill -0 $pid 2>/dev/null && echo "ok: the window stays open" || fail "the program ended"
    [ -z "$(others)" ] && echo "ok: no missing-file message" || fail "another box came: $(title_of "$(others | head -1)")"
    window_origin "$id"
    s=$(shot window)
    row_has_text "$s" 0 && fail "the grid shows records" || echo "ok: empty grid"
    close_main "$id"
    ;;

  readonly)
    id=$(wait_for main_window)
    [ -n "$id" ] || { fail "no main window"; finish; }
    sleep 1
    [ -z "$(others)" ] && echo "ok: opened without a message" || fail "a box came"
    window_origin "$id"
    s=$(shot window)
    row_has_text "$s" 0 && echo "ok: records shown" || fail "no records shown"
    # Typing in the grid: any refusal is answered; the file must not change.
    xdotool mousemove --window "$id" 60 28 click 1
    sleep 0.3
    xdotool type 5
    xdotool key Return Down
    sleep 0.5
    for b in $(others); do echo "NOTE: typing gave a box titled $(title_of "$b")"; answer "$b" Return; done
    unchanged "typing in the grid"
    xdotool mousemove --window "$id" $((184 + 44)) $((320 + 16)) click 1
    box=$(wait_for others)
    [ -n "$box" ] || { fail "the renumber button gave no error box"; finish; }
    check "error box title" "Renumero" "$(title_of "$box")"
    echo "screenshot: $(shot refused)"
    answer "$box" Return
    unchanged "the renumber button"
    id=$(main_window)
    close_main "$id"
    ;;

  password | password-cancel)
    dialog=$(wait_for others)
    [ -n "$dialog" ] || { fail "no password dialog"; finish; }
    check "dialog caption" "Enter password" "$(title_of "$dialog")"
    if [ "$case" = password ]; then
      answer "$dialog" W r o n g Return
      again=$(wait_for others)
      check "a wrong password asks again" "Enter password" "$(title_of "$again")"
      xdotool windowfocus --sync "$again" 2>/dev/null
      xdotool type --delay 20 "$secret"
      xdotool key Return
      id=$(wait_for main_window)
      [ -n "$id" ] || { fail "no main window"; finish; }
      sleep 1
      [ -z "$(others)" ] && echo "ok: opened" || fail "a box came: $(title_of "$(others | head -1)")"
      window_origin "$id"
      s=$(shot window)
      row_has_text "$s" 0 && echo "ok: records shown" || fail "no records shown"
    else
      answer "$dialog" Escape
      box=$(wait_for others)
      [ -n "$box" ] || { fail "Cancel gave no error box"; finish; }
      check "error box title" "Renumero" "$(title_of "$box")"
      echo "screenshot: $(shot cancelled)"
      answer "$box" Return
      id=$(wait_for main_window)
      [ -n "$id" ] || { fail "no main window"; finish; }
      sleep 1
      window_origin "$id"
      s=$(shot window)
      row_has_text "$s" 0 && fail "the grid shows records" || echo "ok: the table stays closed"
    fi
    close_main "$id"
    grep -qa -- "$secret" "$work/out.txt" && fail "the password is in the program's output"
    unchanged "opening"
    ;;

  walk)
    id=$(wait_for main_window)
    [ -n "$id" ] || { fail "no main window"; finish; }
    sleep 1
    window_origin "$id"
    # A click on a data cell enables the delete button; the walk leaves the
    # cursor on the last record. A delete click made during the walk must
    # take effect only after it: the last record goes, not one in between.
    xdotool mousemove --window "$id" 60 $((17 + 17 * 3 + 8)) click 1
    sleep 0.5
    xdotool mousemove --window "$id" $((184 + 44)) $((320 + 16)) click 1
    sleep 0.4
    a=$(shot during-1)
    # The grid does not paint while waiting stores go out (the journal and
    # the table synced, a fraction of a second on a busy disk): the second
    # shot is taken again a few times before it counts as the same.
    for _ in 1 2 3 4; do
      sleep 0.3
      b=$(shot during-2)
      [ "$(compare -metric AE "$a" "$b" null: 2>&1)" != 0 ] && break
    done
    xdotool mousemove --window "$id" $((320 + 40)) $((320 + 16)) click 1
    # The click was made while the walk still ran: the last record is not
    # numbered yet.
    check "last record still unnumbered at the delete click" "7" \
      "$("$pdxtool" dump "$table" 2>/dev/null | sed -n '/^#data/,/^#end/p' | tail -2 | head -1 | cut -f1)"
    xdotool mousemove --window "$id" $((184 + 44)) $((320 + 16))
    kill -0 $pid 2>/dev/null || fail "the program ended during the walk"
    diff=$(compare -metric AE "$a" "$b" null: 2>&1)
    [ "${diff%% *}" != 0 ] && echo "ok: the window changed during the walk ($diff pixels)" || fail "two screenshots during the walk are the same"
    # Wait for the walk: the last record numbered. A reader slows the writer
    # down a lot, so the table is read only once its file stopped changing.
    before=
    for _ in $(seq 1 450); do
      now=$(date -r "$table" +%s.%N)
      if [ "$now" = "$before" ]; then
        last=$("$pdxtool" dump "$table" 2>/dev/null | sed -n '/^#data/,/^#end/p' | tail -2 | head -1)
        case $last in $((walk_records - 1))*|$((walk_records - 2))*) break ;; esac
      fi
      before=$now
      sleep 0.5
    done
    sleep 2
    for b in $(others); do fail "a box came: $(title_of "$b")"; answer "$b" Return; done
    "$pdxtool" check "$table" >/dev/null && echo "ok: the table passes the check" || fail "check fails"
    rows=$("$pdxtool" dump "$table" | sed -n '/^#data/,/^#end/p' | sed '1d;$d')
    check "records after the walk and the queued delete" $((walk_records - 1)) "$(echo "$rows" | wc -l)"
    check "numbers in order from 0" "$(seq 0 $((walk_records - 2)) | md5sum)" "$(echo "$rows" | cut -f1 | md5sum)"
    check "the deleted record is the last one" "item-$((walk_records - 2))" "$(echo "$rows" | tail -1 | cut -f2)"
    echo "screenshot: $(shot after)"
    close_main "$id"
    ;;
  indexed)
    id=$(wait_for main_window)
    [ -n "$id" ] || { fail "no main window"; finish; }
    sleep 1
    for b in $(others); do fail "a box came: $(title_of "$b")"; answer "$b" Return; done
    xdotool mousemove --window "$id" $((184 + 44)) $((320 + 16)) click 1
    for _ in $(seq 1 100); do
      last=$("$pdxtool" dump "$table" 2>/dev/null | sed -n '/^#data/,/^#end/p' | tail -2 | head -1)
      case $last in "$((indexed_records - 1))"$'\t'*) break ;; esac
      sleep 0.3
    done
    sleep 1
    for b in $(others); do fail "a box came: $(title_of "$b")"; answer "$b" Return; done
    echo "screenshot: $(shot after)"
    close_main "$id"
    # The check compares every maintained index with a fresh build from the
    # table: same records, same order, every block number a block of it.
    out=$("$pdxtool" check "$table" 2>&1) && echo "ok: the table and its indexes pass the check" ||
      fail "check fails: $out"
    rows=$("$pdxtool" dump "$table" | sed -n '/^#data/,/^#end/p' | sed '1d;$d')
    check "numbers in order from 0" "$(seq 0 $((indexed_records - 1)) | md5sum)" "$(echo "$rows" | cut -f1 | md5sum)"
    check "index files" 4 "$(ls "$prog" | grep -ci '^StdItems\.[XY]G[0-9]$')"
    ;;
  *) fail "unknown case $case" ;;
esac
finish
