#!/usr/bin/env bash
# The program's main window under a virtual display with a window manager:
# caption, place and size, the buttons, first focus, and closing.
# The program runs from a directory of its own with its engine module and a
# demo item table made by pdxtool, as installed.
# Usage: main_window.sh PROGRAM ENGINE-MODULE PDXTOOL TABLE-DUMP altf4|wmdelete SHOT-DIR [WM-CLOSE-HELPER]
set -uo pipefail
program=$1 engine=$2 pdxtool=$3 dump=$4 how=$5 shots=$6 wm_close=${7:-}
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${RENUMERO_E2E_INNER:-}" ] && [ "$how" = wmdelete ] && [ -z "$wm_close" ]; then
  echo "SKIP: no X11 development files to build the close-request helper"
  exit 77
fi
E2E_TOOLS="xprop"
source "$here/harness.sh"
cp "$program" "$engine" "$work/prog/"
"$pdxtool" create "$work/prog/StdItems.DB" "$dump" >/dev/null || { echo "FAIL: cannot make the demo table"; exit 1; }
# The working directory plays no part: start elsewhere.
cd "$work/cwd"
"$work/prog/$(basename "$program")" >"$work/out.txt" 2>&1 &
pid=$!

# An error the creation handler lets escape (no engine, a damaged table) is
# shown in a box before the window appears; the window still comes after
# it. Such a box is noted, saved and answered with OK.
id=
boxes=0
for _ in $(seq 1 75); do
  for w in $(xdotool search --onlyvisible --classname '^Renumero$' 2>/dev/null); do
    size=$(xwininfo -id "$w" | sed -n 's/^ *\(Width\|Height\): *//p' | tr '\n' x)
    if [ "$size" = "578x359x" ]; then id=$w; break; fi
    boxes=$((boxes + 1))
    import -window root "$shots/box-$how-$boxes.png"
    echo "NOTE: an error box came before the window ($(xprop -id "$w" WM_NAME | sed 's/^[^=]*= //'), $shots/box-$how-$boxes.png)"
    xdotool windowfocus "$w" 2>/dev/null
    xdotool key --window "$w" Return
    sleep 0.5
  done
  [ -n "$id" ] && break
  sleep 0.2
done
if [ -z "$id" ]; then
  fail "no main window of class Renumero (578x359) appeared"
  cat "$work/out.txt"
  kill $pid $wm 2>/dev/null
  exit 1
fi
sleep 1  # let it paint and take the focus

info=$(xwininfo -id "$id")
field() { echo "$info" | sed -n "s/^ *$1: *//p"; }
check "caption" '"Renumero"' "$(xprop -id "$id" WM_NAME | sed 's/^[^=]*= //')"
check "window class" '"Renumero", "Renumero"' "$(xprop -id "$id" WM_CLASS | sed 's/^[^=]*= //')"
check "client width" 578 "$(field Width)"
check "client height" 359 "$(field Height)"
hints=$(xprop -id "$id" WM_NORMAL_HINTS)
check "minimum size (not resizable)" "578 by 359" "$(echo "$hints" | sed -n 's/.*minimum size: //p')"
check "maximum size (not resizable)" "578 by 359" "$(echo "$hints" | sed -n 's/.*maximum size: //p')"
frame=$(xwininfo -id "$id" -tree | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')
frame_info=$(xwininfo -id "$frame")
check "frame left" 217 "$(echo "$frame_info" | sed -n 's/^ *Absolute upper-left X: *//p')"
check "frame top" 111 "$(echo "$frame_info" | sed -n 's/^ *Absolute upper-left Y: *//p')"

cx=$(field "Absolute upper-left X")
cy=$(field "Absolute upper-left Y")
shot=$shots/main-window-$how.png
import -window root "$shot"
echo "screenshot: $shot"
pixel() { convert "$shot" -format "%[fx:int(255*p{$(($1 + cx)),$(($2 + cy))}.r)],%[fx:int(255*p{$(($1 + cx)),$(($2 + cy))}.g)],%[fx:int(255*p{$(($1 + cx)),$(($2 + cy))}.b)]" info:; }
darkest() { convert "$shot" -crop "$3x$4+$(($1 + cx))+$(($2 + cy))" -colorspace gray -format "%[fx:int(255*minima)]" info:; }

# Window colour, then each button's edges: outside is the window, inside not.
face=$(pixel 5 340)
check "window colour (button face)" "192,192,192" "$face"
button() {  # button NAME LEFT TOP WIDTH HEIGHT
  local name=$1 l=$2 t=$3 w=$4 h=$5 my=$(($3 + $5 / 2)) mx=$(($2 + $4 / 2)) before=$failures
  [ "$(pixel $((l - 1)) $my)" = "$face" ] || fail "$name: left of x=$l is not the window"
  [ "$(pixel $((l + 3)) $my)" != "$face" ] || fail "$name: no button at x=$l"
  [ "$(pixel $((l + w)) $my)" = "$face" ] || fail "$name: right of x=$((l + w - 1)) is not the window"
  [ "$(pixel $((l + w - 4)) $my)" != "$face" ] || fail "$name: no button up to x=$((l + w - 1))"
  [ "$(pixel $mx $((t - 1)))" = "$face" ] || fail "$name: above y=$t is not the window"
  [ "$(pixel $mx $((t + 3)))" != "$face" ] || fail "$name: no button at y=$t"
  [ "$(pixel $mx $((t + h)))" = "$face" ] || fail "$name: below y=$((t + h - 1)) is not the window"
  [ "$(pixel $mx $((t + h - 4)))" != "$face" ] || fail "$name: no button down to y=$((t + h - 1))"
  [ $failures -eq $before ] && echo "ok: $name spans $l,$t ${w}x$h"
}
button Button1 184 320 89 33
button btnDel 320 320 81 33
# Captions: black text on the enabled button, grey text on the disabled one.
b1=$(darkest 204 326 49 21)
bd=$(darkest 340 326 41 21)
[ "$b1" -lt 80 ] && echo "ok: Button1 shows its caption in black ($b1)" || fail "Button1 caption not drawn in black ($b1)"
[ "$bd" -gt 100 ] && [ "$bd" -lt 200 ] && echo "ok: btnDel caption is greyed ($bd)" || fail "btnDel caption not greyed ($bd)"
# First focus: the grid's current cell is drawn highlighted only while the
# grid has the keyboard focus.
check "grid's current cell highlighted (focus in the grid)" "0,0,128" "$(pixel 15 27)"

case $how in
  altf4) xdotool mousemove --window "$id" 300 150; sleep 0.3; xdotool key alt+F4 ;;
  wmdelete) "$wm_close" "$id" ;;
esac
status=
for _ in $(seq 1 50); do
  if ! kill -0 $pid 2>/dev/null; then
    wait $pid
    status=$?
    break
  fi
  sleep 0.2
done
if [ -z "$status" ]; then
  fail "the program did not end after the close request"
  kill $pid 2>/dev/null
else
  check "exit code after $how" 0 "$status"
fi
kill $wm 2>/dev/null
rm -rf "$work"
[ $failures -eq 0 ] && echo "PASS" && exit 0
exit 1
