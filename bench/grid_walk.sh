#!/usr/bin/env bash
# The shown grid while a handler walks the table, against the same walk with
# no grid linked (bench/grid_walk.cpp does both in one process, in turn):
#   walk      N records one Next at a time from a handler, the window shown
#             under a virtual display: linked / unlinked, goal <= 1.2
#   visible   two screenshots taken during the linked walk differ
#   paint     one synchronous paint of the grid (what a walk pays per frame)
# Times are the median of BENCH_GRID_ROUNDS rounds (5); wall time decides,
# processor time of the walking thread is printed beside it (it leaves out
# what other processes of a loaded machine took).
# Usage: bench/grid_walk.sh [BUILD-DIR]   (default build-bench; built here)
# Settings: BENCH_GRID_N (100000 records of 39 bytes), BENCH_GRID_ROUNDS (5),
# BENCH_GRID_RENUMBER=1 walks with the renumbering step (Edit, Idx, Next
# stores) on a copy of the table instead.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
n=${BENCH_GRID_N:-100000}
rounds=${BENCH_GRID_ROUNDS:-5}
renumber=${BENCH_GRID_RENUMBER:-0}

for tool in xvfb-run twm import compare; do
  command -v $tool >/dev/null || { echo "grid walk: skipped (no $tool)"; exit 0; }
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
ninja -C "$build" grid_walk gen_table pdxengine >/dev/null || exit 1
bin=$build/bin
tables=$build/tables
work=$build/work-grid
mkdir -p "$tables"
rm -rf "$work" && mkdir -p "$work/shots"
[ -f "$tables/u$n.DB" ] || "$bin/gen_table" "$n" "$tables/u$n.DB" >/dev/null || exit 1
table=$tables/u$n.DB
args=(--records="$n" --rounds="$rounds" --shots="$work/shots")
if [ "$renumber" = 1 ]; then
  cp "$table" "$work/u$n.DB"
  table=$work/u$n.DB
  args+=(--renumber)
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cat >"$work/run.sh" <<EOF
export LANG=C LC_ALL=C FONTCONFIG_FILE=$root/tests/e2e/fonts.conf QT_QPA_PLATFORM=xcb
twm >/dev/null 2>&1 & wm=\$!
sleep 1
"$bin/grid_walk" ${args[*]} "$table"
code=\$?
kill \$wm
exit \$code
EOF
out=$(xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash "$work/run.sh" 2>"$work/stderr")
code=$?
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
printf '%s\n' "$out" >"$work/out.txt"
if [ $code -ne 0 ]; then
  echo "FAIL: grid_walk exited $code"
  cat "$work/stderr" >&2
  exit 1
fi

# field NAME: NAME=value from the summary lines (not the per-round ones).
field() { printf '%s\n' "$out" | grep -v '^round=' | tr ' ' '\n' | sed -n "s/^$1=//p" | head -1; }
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g) ? "met" : "MISSED" }'; }
shot1=$(field shot_1) shot2=$(field shot_2)
diff=n/a
[ -f "$shot1" ] && [ -f "$shot2" ] && diff=$(compare -metric AE "$shot1" "$shot2" null: 2>&1 | cut -d' ' -f1)

echo "grid walk bench: $(date -u +%FT%TZ), $(nproc) cores, load before: $load_before, after: $load_after, $n records, mode $(field mode), median of $rounds rounds"
printf '%s\n' "$out" | grep '^round='
printf '%-40s | %-44s | %-8s | %s\n' scenario figure goal result
r=$(field ratio)
printf '%-40s | %-44s | %-8s | %s\n' "grid walk $n, linked / unlinked (wall)" \
  "$(field linked_s) s / $(field unlinked_s) s = ${r}x" "<= 1.2" "$(verdict "$r" 1.2)"
printf '%-40s | %-44s | %-8s | %s\n' "  processor time of the walk" \
  "$(field linked_cpu_s) s / $(field unlinked_cpu_s) s = $(field cpu_ratio)x" "" ""
printf '%-40s | %-44s | %-8s | %s\n' "  per record, linked / unlinked" \
  "$(field linked_ns_per_record) ns / $(field unlinked_ns_per_record) ns" "" ""
printf '%-40s | %-44s | %-8s | %s\n' "  one synchronous paint of the grid" "$(field paint_ms) ms" "" ""
if [ "$diff" != n/a ] && [ "$diff" != 0 ]; then v=met; else v=MISSED; fi
printf '%-40s | %-44s | %-8s | %s\n' "grid walk visible: 2 shots differ" "$diff pixels ($(basename "$shot1"), $(basename "$shot2"))" "> 0" "$v"
echo "screenshots: $work/shots"
