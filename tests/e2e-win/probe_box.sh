#!/usr/bin/env bash
# The setup itself, before any test of the program blames the program: a
# code page 936 message box (gbk_box.c) must read right in Windows' own
# terms and show its Chinese glyphs on the screen.
# Usage: probe_box.sh GBK-BOX.EXE WINTEXT.EXE WINE-ROOT SHOT-DIR
set -uo pipefail
box_exe=$(realpath "$1") wintext=$(realpath "$2") wine_root=$(realpath -m "$3") shots=$(realpath -m "$4")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"

wine_start "$box_exe"
boxes() { wine_windows | awk -F'\t' '$2 == "#32770"'; }
box=$(wait_for boxes 30)
[ -n "$box" ] || { fail "no message box"; finish; }
check "caption" "错误" "$(echo "$box" | cut -f3)"
check "text" '无法找到StdItems.DB\n请确认该文件和程序在同一目录!' "$(wine_texts | sed -n 's/^  child\tStatic\t"\(.*StdItems.*\)".*/\1/p')"
s=$(shot probe-box)
echo "screenshot: $s"
finish
