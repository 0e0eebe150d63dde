#!/usr/bin/env bash
# Makes the Wine setup the end-to-end tests share within one run: a new
# Wine prefix with the font replacements of fonts.reg, and a compiled
# Chinese locale for Wine alone (the system's locales stay as they are).
# Usage: prefix.sh ROOT   (makes ROOT/prefix and ROOT/locale; ROOT is wiped)
set -euo pipefail
root=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
command -v wine >/dev/null && command -v wineboot >/dev/null || { echo "SKIP: Wine is not installed (scripts/setup installs it)"; exit 77; }
command -v localedef >/dev/null || { echo "SKIP: localedef is missing (the locales package)"; exit 77; }
if [ -d "$root/prefix" ]; then WINEPREFIX=$root/prefix wineserver -k 2>/dev/null || true; fi
rm -rf "$root"
mkdir -p "$root/locale"
localedef -i zh_CN -f UTF-8 "$root/locale/zh_CN.UTF-8" || { echo "FAIL: localedef cannot compile zh_CN.UTF-8"; exit 1; }
export WINEPREFIX=$root/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineboot -i >"$root/wineboot.log" 2>&1 || { echo "FAIL: wineboot -i failed"; cat "$root/wineboot.log"; exit 1; }
wine regedit /S "$(winepath -w "$here/fonts.reg" 2>/dev/null)" >>"$root/wineboot.log" 2>&1
wineserver -w
grep -q '"PMingLiU"="WenQuanYi Micro Hei"' "$WINEPREFIX/user.reg" || { echo "FAIL: the font replacements are not in the registry"; exit 1; }
echo "prefix ready: $WINEPREFIX"
