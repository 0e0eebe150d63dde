#!/usr/bin/env bash
# Runs a Windows test program under Wine with the system ANSI code page
# given (1252 or 936), through the locale Wine derives it from, and tells
# the program which code page to expect.
#   run_with_code_page.sh CODE_PAGE LOCALE_DIR EMULATOR PROGRAM ARGS...
set -euo pipefail
cp=$1 locales=$2 emulator=$3
shift 3
case $cp in
  1252) export LANG=C.UTF-8 ;;
  936)
    if [ ! -d "$locales/zh_CN.UTF-8" ]; then
      command -v localedef >/dev/null || { echo "skipped: no localedef to make a Chinese locale"; exit 77; }
      mkdir -p "$locales"
      localedef -i zh_CN -f UTF-8 "$locales/zh_CN.UTF-8" ||
        { echo "skipped: the zh_CN locale cannot be made here"; exit 77; }
    fi
    export LOCPATH=$locales LANG=zh_CN.UTF-8
    ;;
  *) echo "unknown code page $cp" >&2; exit 2 ;;
esac
unset LC_ALL LC_CTYPE
export RENUMERO_EXPECT_ACP=$cp
exec "$emulator" "$@"
