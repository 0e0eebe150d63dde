# The shared start of the Windows end-to-end scripts, the counterpart of
# tests/e2e/harness.sh for Wine. Source it from a script with the script's
# own arguments still in place, after setting `shots` (where screenshots
# go), `wine_root` (the folder prefix.sh makes once per test run; made here
# when missing) and `wintext` (the window lister, a Windows program).
#
# On first entry it checks the tools and runs the script again under a
# virtual display (exit 77, "skipped", without Wine or Xvfb). Inside, it
# points Wine at the shared prefix with the Chinese locale (E2E_LOCALE=en
# for an English one: code page 1252), defines fail/check, `failures`,
# wine_start/wine_texts/shot and finish, starts twm ($wm) and makes $work
# with the folders prog/ and cwd/.
e2e_win_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ -z "${RENUMERO_E2E_INNER:-}" ]; then
  if ! command -v wine >/dev/null; then
    echo "SKIP: Wine is not installed (scripts/setup installs it)"
    exit 77
  fi
  if ! command -v xvfb-run >/dev/null || ! command -v Xvfb >/dev/null; then
    echo "SKIP: Xvfb is not installed (install xvfb to run the end-to-end tests)"
    exit 77
  fi
  for tool in twm xdotool xwininfo import convert localedef ${E2E_TOOLS:-}; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; }
  done
  if [ ! -f "$wine_root/prefix/system.reg" ]; then
    bash "$e2e_win_dir/prefix.sh" "$wine_root" || exit $?
  fi
  export RENUMERO_E2E_INNER=1
  exec xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash "$0" "$@"
fi

export WINEPREFIX=$wine_root/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset LC_ALL LANGUAGE
if [ "${E2E_LOCALE:-zh}" = zh ]; then
  # Wine takes its code page (936) from the locale; the compiled locale
  # lives in the test tree, so the system needs none.
  export LOCPATH=$wine_root/locale LANG=zh_CN.UTF-8
else
  export LANG=C.UTF-8
  unset LOCPATH
fi
mkdir -p "$shots"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1 = $3"; else fail "$1: expected '$2', got '$3'"; fi
}

twm -f "$e2e_win_dir/twmrc" >/dev/null 2>&1 &
wm=$!
sleep 0.5
# A stray server of an earlier run on another display would serve this one.
wineserver -k 2>/dev/null
wineserver -p 30
# Wine's services start with the first program and keep its standard
# output: start them here on /dev/null, or a later `wine ... | tr` never
# sees the end of its pipe.
wine "$wintext" >/dev/null 2>&1 </dev/null

work=$(mktemp -d)
mkdir "$work/prog" "$work/cwd"
pid=

# wine_start PROGRAM: runs it from $work/cwd, sets $pid, output in out.txt.
wine_start() {
  (cd "$work/cwd" && exec wine "$1") >"$work/out.txt" 2>&1 &
  pid=$!
}
# The visible windows as Windows holds them (wintext.c), UTF-8.
wine_texts() { wine "$wintext" 2>/dev/null | tr -d '\r'; }
# Top-level windows as "HWND<TAB>CLASS<TAB>CAPTION<TAB>GEOMETRY<TAB>CLIENT<TAB>OWNER".
wine_windows() { wine_texts | sed -n 's/^window\t//p' | sed 's/"//g'; }
# Sets $code to the exit code once the program ends within SECONDS, else
# empties it. (Not in a subshell: only this shell can wait for the program.)
ended() {  # ended SECONDS
  code=
  for _ in $(seq 1 $(($1 * 5))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      code=$?
      return
    fi
    sleep 0.2
  done
}
# wait_for FUNCTION [SECONDS]: its first line of output, polled; empty on time-out.
wait_for() {
  local got
  for _ in $(seq 1 $((${2:-20} * 4))); do
    got=$($1 | head -1)
    [ -n "$got" ] && { echo "$got"; return; }
    sleep 0.25
  done
}
shot() { import -window root "$shots/$1.png"; echo "$shots/$1.png"; }
finish() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wineserver -k 2>/dev/null
  kill $wm 2>/dev/null
  [ -s "$work/out.txt" ] && { echo "program output:"; head -20 "$work/out.txt"; }
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
  [ $failures -eq 0 ] && echo "PASS" && exit 0
  exit 1
}
