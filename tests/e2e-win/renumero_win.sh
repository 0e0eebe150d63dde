#!/usr/bin/env bash
# Renumero.exe under Wine, a virtual display and twm, as a user meets it on
# Windows: the program runs from a folder of its own (with or without its
# engine DLL and table), started from another working directory unless the
# case says otherwise. Windows' own view of the windows (wintext.c) gives
# texts, places and button states; screenshots and the pointer give the
# rest; pdxtool.exe judges the table file.
# Usage: renumero_win.sh PROGRAM ENGINE-DLL PDXTOOL WINTEXT WINE-ROOT CASE SHOT-DIR
#   CASE: opens | opens-beside | missing | missing-dir | missing-cp1252 |
#         noengine | noengine-table | renumber | indexed | delete | ctrl-delete | close-typed
set -uo pipefail
program=$(realpath "$1") engine=$(realpath "$2") pdxtool=$(realpath "$3") wintext=$(realpath "$4")
wine_root=$(realpath -m "$5") case=$6 shots=$(realpath -m "$7")
here=$(cd "$(dirname "$0")" && pwd)

[ "$case" = missing-cp1252 ] && export E2E_LOCALE=en
source "$here/harness.sh"
prog=$work/prog
table=$prog/StdItems.DB
exe=$(basename "$program")
# The default error display is titled with the application title: the
# file name cut at its first full stop, the rest after the first letter in
# lower case. A name of another form shows the rule at work.
[ "$case" = noengine ] && exe=ITEMS.Tool.exe
cp "$program" "$prog/$exe"
# The engine with the guardian it starts, as the Windows folder has them.
case $case in noengine*) ;; *) cp "$engine" "$(dirname "$engine")/pdxguard.exe" "$prog/" ;; esac

# Paths for pdxtool.exe: Wine's drive Z: is the Unix root.
wpath() { local p=${1//\//\\}; echo "Z:$p"; }
pdx() { wine "$pdxtool" "$@" 2>&1 | tr -d '\r'; }
items() {  # items N: N records "Idx<TAB>Name" of an unkeyed table, Idx all 7
  printf '#dump\t1\n#table\tversion=70\tkeyed=0\trecords=%d\tfields=2\tcodepage=936\tblocksize=4096\n' "$1"
  printf '#field\t1\tIdx\tI\t4\n#field\t2\tName\tA\t20\n#data\n'
  [ "$1" -gt 0 ] && seq 0 $(($1 - 1)) | sed 's/^/7\titem-/'
  printf '#end\t%d\n' "$1"
}
make_table() {  # make_table N
  items "$1" >"$work/t.dump"
  pdx create "$(wpath "$table")" "$(wpath "$work/t.dump")" >/dev/null || { echo "FAIL: cannot make the table"; finish; }
  cp "$table" "$work/before.db"
}
# The names of the file's records in order, once pdxtool's checker passed
# it (the names tell the records apart; a stored typed change shows too).
records() {
  pdx check "$(wpath "$table")" >/dev/null || fail "pdxtool check fails: $(pdx check "$(wpath "$table")" | tail -1)"
  pdx dump "$(wpath "$table")" | sed -n '/^#data/,/^#end/p' | sed '1d;$d' | cut -f2 | tr '\n' ' ' | sed 's/ $//'
}
unchanged() { cmp -s "$work/before.db" "$table" && echo "ok: $1: the table is unchanged" || fail "$1: the table changed"; }

# Windows' view, one window per line (harness.sh): HWND CLASS CAPTION
# PLACE CLIENT STYLE OWNER. Message boxes are dialogs of class #32770.
main_window() { wine_windows | awk -F'\t' '$2 != "#32770" && $5 ~ /^client 578x359 /' | head -1; }
boxes() { wine_windows | awk -F'\t' '$2 == "#32770"'; }
field() { echo "$1" | cut -f"$2"; }
# The main window's client origin on the screen, into cx and cy.
origin_of() {
  local at
  at=$(field "$1" 5 | sed 's/.* at //')
  cx=${at%,*} cy=${at#*,}
}
# A child control's line of the window whose HWND is given, by its text.
control() {  # control HWND TEXT
  wine_texts | awk -v w="$1" -v t="\"$2\"" -F'\t' '
    /^window/ { mine = ($2 == w) } mine && /^  child/ && $3 == t { print; exit }'
}
# Clicks the middle of a control (client coordinates from wintext).
click_control() {  # click_control HWND TEXT
  local line place size x y
  line=$(control "$1" "$2")
  [ -n "$line" ] || { fail "no control '$2'"; return 1; }
  place=$(echo "$line" | cut -f6)
  size=${place#* } place=${place% *}
  x=$((cx + ${place%,*} + ${size%x*} / 2)) y=$((cy + ${place#*,} + ${size#*x} / 2))
  xdotool mousemove "$x" "$y" click 1
  sleep 0.7
}
state_of() { control "$1" "$2" | cut -f4; }
# Clicks a data cell: rows are about 17 pixels high below a title row of 17;
# x=150 lies in the second column (Name), right of the indicator and Idx.
click_cell() { xdotool mousemove $((cx + 150)) $((cy + 17 + 17 * $1 + 8)) click 1; sleep 0.7; }
# Puts the pointer over a window (twm gives it the focus) and presses keys.
keys_to() {  # keys_to WINDOW-LINE KEYS...
  local line=$1 place size
  shift
  place=$(field "$line" 4)
  size=${place#* } place=${place% *}
  xdotool mousemove $((${place%,*} + ${size%x*} / 2)) $((${place#*,} + ${size#*x} / 2))
  sleep 0.3
  xdotool key "$@"
  sleep 0.7
}
# Darkest grey level in a rectangle of the main window's client area.
darkest() {  # darkest SHOT LEFT TOP WIDTH HEIGHT
  convert "$1" -crop "$4x$5+$(($2 + cx))+$(($3 + cy))" -colorspace gray -format "%[fx:int(255*minima)]" info:
}
# A data row (from 0) shows a name: dark pixels in the second column, which
# the current cell's highlight (first column) does not reach.
row_has_text() { [ "$(darkest "$1" 108 $((17 + 17 * $2 + 3)) 100 11)" -lt 80 ]; }
close_main() {
  xdotool mousemove $((cx + 300)) $((cy + 340))
  sleep 0.3
  xdotool key alt+F4
  ended 15
  if [ -z "$code" ]; then fail "the program did not end after Alt+F4"; else check "exit code" 0 "$code"; fi
}
wait_main() {
  main=$(wait_for main_window 30)
  [ -n "$main" ] || { fail "no main window (client 578x359)"; wine_texts; finish; }
  sleep 1
  main=$(main_window)
  origin_of "$main"
  hwnd=$(field "$main" 1)
}
# Waits (up to 2 minutes) until the walk of a 3000-record table numbered its
# last record. The walk ends with the cursor on the last record; the file is
# read only once it stopped changing: a reader slows the walk down.
wait_walk_end() {
  local before= now
  for _ in $(seq 1 240); do
    now=$(date -r "$table" +%s.%N)
    [ "$now" = "$before" ] && [ "$(pdx dump "$(wpath "$table")" | sed -n '/^#end/{x;p};h' | cut -f1)" = 2999 ] && break
    before=$now
    sleep 0.5
  done
}
no_boxes() { [ -z "$(boxes)" ] && echo "ok: no message box" || fail "a box came: $(boxes | cut -f3 | head -1)"; }

case $case in
  opens | opens-beside | noengine-table | close-typed) make_table 30 ;;
  renumber) make_table 3000 ;;
  indexed)
    # Keyed on Idx (5, 15, 25, ...), names in mixed case, with a maintained
    # index on Name without regard to case and one on Idx + Name.
    { printf '#dump\t1\n#table\tversion=70\tkeyed=1\trecords=3000\tfields=2\tcodepage=936\tblocksize=2048\n'
      printf '#field\t1\tIdx\tI\t4\n#field\t2\tName\tA\t20\n#data\n'
      for i in $(seq 0 2999); do
        case $((i % 3)) in 0) n=item ;; 1) n=Item ;; *) n=ITEM ;; esac
        printf '%d\t%s-%d\n' $((10 * i + 5)) $n $(((i * 7919) % 1000))
      done
      printf '#end\t3000\n'; } >"$work/t.dump"
    pdx create "$(wpath "$table")" "$(wpath "$work/t.dump")" >/dev/null || { echo "FAIL: cannot make the table"; finish; }
    pdx index "$(wpath "$table")" add --nocase --name NameNoCase Name >/dev/null &&
      pdx index "$(wpath "$table")" add --name IdxName Idx Name >/dev/null || { echo "FAIL: cannot add the indexes"; finish; }
    ;;
  delete) make_table 5 ;;
  ctrl-delete) make_table 4 ;;
  missing-dir) mkdir "$table" ;;  # a folder of the table's name is no table
esac
[ "$case" = opens-beside ] && start_dir=$prog || start_dir=$work/cwd
(cd "$start_dir" && exec wine "$prog/$exe") >"$work/out.txt" 2>&1 &
pid=$!

case $case in
  opens | opens-beside)
    wait_main
    no_boxes
    check "caption" "Renumero" "$(field "$main" 3)"
    check "window place (frame)" 217,111 "$(field "$main" 4 | cut -d' ' -f1)"
    style=$((0x$(field "$main" 6 | sed 's/style=//')))
    check "caption, system menu, minimise; no maximise, no sizing frame" "C00000 80000 20000 0 0" \
      "$(printf '%X %X %X %X %X' $((style & 0xC00000)) $((style & 0x80000)) $((style & 0x20000)) $((style & 0x10000)) $((style & 0x40000)))"
    check "Button1" "enabled 184,320 89x33" "$(state_of "$hwnd" 排序) $(control "$hwnd" 排序 | cut -f6)"
    check "btnDel" "disabled 320,320 81x33" "$(state_of "$hwnd" 删除) $(control "$hwnd" 删除 | cut -f6)"
    # X's view agrees: twm placed the window where Windows says it is. (The
    # application's task-bar window bears the same name, at 1x1.)
    xgeo=$(for x in $(xdotool search --onlyvisible --name '^Renumero$'); do
      xwininfo -id "$x" | sed -n 's/^ *-geometry //p'
    done)
    echo "X windows named Renumero: $(echo $xgeo)"
    echo "$xgeo" | grep -qx "578x359+$cx+$cy" && echo "ok: an X window of 578x359 at $cx,$cy" ||
      fail "no X window of 578x359 at $cx,$cy"
    s=$(shot "win-$case")
    echo "screenshot: $s"
    for r in 0 1 10; do row_has_text "$s" $r && echo "ok: row $r shows a record" || fail "row $r shows no record ($s)"; done
    close_main
    unchanged "opening and closing"
    ;;

  missing | missing-dir | missing-cp1252)
    box=$(wait_for boxes 30)
    [ -n "$box" ] || { fail "no message box"; wine_texts; finish; }
    sleep 0.5
    box=$(boxes | head -1)
    check "box caption" "错误" "$(field "$box" 3)"
    check "box text" '无法找到StdItems.DB\n请确认该文件和程序在同一目录!' \
      "$(wine_texts | sed -n 's/^  child\tStatic\t"\(.*StdItems.*\)".*/\1/p')"
    check "box owner: the main window, still hidden" Renumero "$(field "$box" 7 | cut -d' ' -f2-)"
    [ -z "$(main_window)" ] && echo "ok: no main window with the box" || fail "the main window shows with the box"
    echo "screenshot: $(shot "win-$case")"
    keys_to "$box" Return
    ended 15
    if [ -z "$code" ]; then fail "the program did not end after the box"; else check "exit code" 0 "$code"; fi
    ;;

  noengine | noengine-table)
    box=$(wait_for boxes 30)
    [ -n "$box" ] || { fail "no error box"; wine_texts; finish; }
    sleep 0.5
    box=$(boxes | head -1)
    title=Renumero
    [ "$case" = noengine ] && title=Items
    check "error box title (the application title)" "$title" "$(field "$box" 3)"
    check "error text" "An error occurred while attempting to initialize the Borland Database Engine (error \$2108)" \
      "$(wine_texts | sed -n 's/^  child\tStatic\t"\(.*\$2108.*\)".*/\1/p')"
    echo "screenshot: $(shot "win-$case-box")"
    keys_to "$box" Return
    wait_main
    kill -0 "$pid" 2>/dev/null && echo "ok: the window stays open" || fail "the program ended"
    no_boxes
    # The task-bar button is the application's: an unowned window with the
    # application title owns the main window, which so gets none of its own.
    check "main window caption" Renumero "$(field "$main" 3)"
    check "main window's owner" "$title" "$(field "$main" 7 | cut -d' ' -f2-)"
    [ -n "$(wine_windows | awk -F'\t' -v t="$title" '$2 != "#32770" && $3 == t && $7 ~ /^owner=0+ /')" ] &&
      echo "ok: an unowned window bears the application title" || fail "no unowned window titled $title"
    s=$(shot "win-$case")
    row_has_text "$s" 0 && fail "the grid shows records" || echo "ok: empty grid"
    close_main
    ;;

  renumber)
    wait_main
    click_control "$hwnd" 排序
    wait_walk_end
    no_boxes
    s=$(shot "win-$case")
    echo "screenshot: $s"
    # The grid follows the walk to its end: the indicator's arrow (dark
    # pixels in the indicator column) stands in the last of the 17 rows shown.
    arrow=$(for r in $(seq 0 16); do [ "$(darkest "$s" 2 $((17 + 17 * r + 3)) 8 11)" -lt 80 ] && echo "$r"; done | paste -sd' ')
    check "rows with the current-record arrow" 16 "$arrow"
    rows=$(pdx dump "$(wpath "$table")" | sed -n '/^#data/,/^#end/p' | sed '1d;$d')
    pdx check "$(wpath "$table")" >/dev/null && echo "ok: the table passes the check" || fail "check fails"
    check "records after the walk" 3000 "$(echo "$rows" | wc -l)"
    check "numbers 0.. in order" "$(seq 0 2999 | md5sum)" "$(echo "$rows" | cut -f1 | md5sum)"
    check "names kept in their order" "$(seq 0 2999 | sed 's/^/item-/' | md5sum)" "$(echo "$rows" | cut -f2 | md5sum)"
    close_main
    ;;
  indexed)
    wait_main
    click_control "$hwnd" 排序
    wait_walk_end
    no_boxes
    echo "screenshot: $(shot "win-$case")"
    close_main
    # The check compares both maintained indexes with a fresh build.
    out=$(pdx check "$(wpath "$table")") && echo "ok: the table and its indexes pass the check" ||
      fail "check fails: $out"
    rows=$(pdx dump "$(wpath "$table")" | sed -n '/^#data/,/^#end/p' | sed '1d;$d')
    check "numbers 0.. in order" "$(seq 0 2999 | md5sum)" "$(echo "$rows" | cut -f1 | md5sum)"
    ;;

  delete)
    wait_main
    check "btnDel at start" disabled "$(state_of "$hwnd" 删除)"
    click_cell 2  # record 3; the current cell is record 1's first column
    check "btnDel after a click on a data cell" enabled "$(state_of "$hwnd" 删除)"
    click_control "$hwnd" 删除
    check "btnDel after the press" disabled "$(state_of "$hwnd" 删除)"
    check "records after deleting the clicked one" "item-0 item-1 item-3 item-4" "$(records)"
    # A change typed into record 1 and pending when the button is pressed
    # is never stored: the record goes with its stored values.
    click_cell 0
    xdotool type --delay 50 zzz
    sleep 0.3
    echo "screenshot: $(shot "win-$case-typed")"
    click_control "$hwnd" 删除
    check "btnDel after the second press" disabled "$(state_of "$hwnd" 删除)"
    check "records after deleting the edited one" "item-1 item-3 item-4" "$(records)"
    close_main
    check "records after the end" "item-1 item-3 item-4" "$(records)"
    ;;

  ctrl-delete)
    wait_main
    click_cell 1
    check "btnDel after the click" enabled "$(state_of "$hwnd" 删除)"
    xdotool key ctrl+Delete
    dialog=$(wait_for boxes 10)
    [ -n "$dialog" ] || { fail "Ctrl+Delete asked nothing"; finish; }
    sleep 0.5
    dialog=$(boxes | head -1)
    check "dialog caption" Confirm "$(field "$dialog" 3)"
    texts=$(wine_texts | awk -v w="$(field "$dialog" 1)" -F'\t' '/^window/ { mine = ($2 == w) } mine && /^  child/ && $3 != "\"\"" { print $2 ":" $3 }' | tr '\n' ' ')
    echo "dialog controls: $texts"
    case $texts in *'Static:"Delete record?"'*) echo "ok: asks \"Delete record?\"" ;; *) fail "the question is not \"Delete record?\"" ;; esac
    check "buttons: OK and Cancel" 2 "$(echo "$texts" | grep -o 'Button:' | wc -l)"
    echo "screenshot: $(shot "win-$case-dialog")"
    keys_to "$dialog" Escape
    [ -z "$(boxes)" ] && echo "ok: Esc closes the dialog" || fail "the dialog stays after Esc"
    check "records after Cancel" "item-0 item-1 item-2 item-3" "$(records)"
    # OK is the default button: Enter deletes the current record.
    xdotool mousemove $((cx + 300)) $((cy + 150))
    sleep 0.3
    xdotool key ctrl+Delete
    dialog=$(wait_for boxes 10)
    [ -n "$dialog" ] || { fail "the second Ctrl+Delete asked nothing"; finish; }
    sleep 0.3
    keys_to "$dialog" Return
    check "records after OK" "item-0 item-2 item-3" "$(records)"
    check "btnDel keeps its state" enabled "$(state_of "$hwnd" 删除)"
    echo "screenshot: $(shot "win-$case")"
    close_main
    ;;

  close-typed)
    wait_main
    click_cell 1
    xdotool type --delay 50 zzz
    sleep 0.3
    echo "screenshot: $(shot "win-$case")"
    close_main
    unchanged "closing with typed text in a cell"
    ;;
  *) fail "unknown case $case" ;;
esac

finish
