# The shared start of the end-to-end scripts. Source it from a script with
# the script's own arguments still in place, after setting `shots` (where
# screenshots go) and, if needed, E2E_TOOLS (further tools the script uses).
#
# On first entry it checks the tools and runs the script again under a
# virtual display (exit 77, "skipped", when there is none). Inside, it pins
# the language, fonts and scaling, defines fail/check and `failures`, starts
# the window manager ($wm) and makes $work with the folders prog/ and cwd/.
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ -z "${RENUMERO_E2E_INNER:-}" ]; then
  if ! command -v xvfb-run >/dev/null || ! command -v Xvfb >/dev/null; then
    echo "SKIP: Xvfb is not installed (install xvfb to run the end-to-end tests)"
    exit 77
  fi
  for tool in twm xdotool xwininfo import convert ${E2E_TOOLS:-}; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; }
  done
  export RENUMERO_E2E_INNER=1
  exec xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash "$0" "$@"
fi

export LANG=C LC_ALL=C FONTCONFIG_FILE=$e2e_dir/fonts.conf QT_QPA_PLATFORM=xcb
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_FONT_DPI
mkdir -p "$shots"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1 = $3"; else fail "$1: expected '$2', got '$3'"; fi
}

twm >/dev/null 2>&1 &
wm=$!
sleep 1

work=$(mktemp -d)
mkdir "$work/prog" "$work/cwd"
