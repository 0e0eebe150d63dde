#!/usr/bin/env bash
# Renumbering a large item table, against copying its file:
#   copy      dd if=T of=T.copy bs=4096
#   floors    what a durable walk writes with no work per record (dd): T
#             over itself in place, synced; and before that T into a
#             journal file, synced
#   headless  pdxtool renumber T (the program's walk through the data
#             components, no grid), unkeyed and keyed (ordered by Idx), and
#             keyed with one maintained secondary index: on Name (whose
#             entries change with the key part they carry) and on Idx + Name
#   window    the program under a virtual display, the renumber button
#             pressed; timed until another reader sees the last record's
#             number: the time of the file's last change (renumber_watch
#             watches the modification time and reads the table only once
#             it has settled: a reader polling throughout slows the writer
#             down many times over)
#   walk      the data components alone: bench_walk, the same walk over
#             records in memory (no engine), ns and heap allocations per
#             record, without a data source (as pdxtool) and with one link
#   layers    nanoseconds per record: the data components alone (walk), the
#             engine's stores alone (bench_engine modify: lock, read, modify
#             of every record, no data components), and the copy's
# Every measured command runs three times on a fresh copy of the table (the
# window once more first, to warm up) and the median counts (page cache
# warm). Goals: headless <= 2x the copy,
# window <= 1.1x headless, keyed <= 1.3x unkeyed, keyed with one maintained
# index <= 3x keyed without. The window's peak memory is printed too (goal:
# under 64 MB; bench/memory.sh measures the commands').
# Usage: bench/renumber.sh [BUILD-DIR]   (default build-bench; built here)
# Settings: BENCH_RENUMBER_N (1000000 records of 39 bytes); BENCH_RENUMBER_KEYED=0
# leaves out the keyed runs (while keyed stores cost milliseconds);
# BENCH_RENUMBER_WINDOW=0 leaves out the window run (and building the program).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
n=${BENCH_RENUMBER_N:-1000000}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
with_window=${BENCH_RENUMBER_WINDOW:-1}
targets=(pdxtool pdxengine gen_table renumber_watch bench_walk bench_engine)
[ "$with_window" != 0 ] && targets+=(Renumero)
ninja -C "$build" "${targets[@]}" >/dev/null || exit 1
bin=$build/bin
tables=$build/tables-renumber
work=$build/work-renumber
mkdir -p "$tables"
rm -rf "$work" && mkdir -p "$work/prog"
[ -f "$tables/u$n.DB" ] || "$bin/gen_table" "$n" "$tables/u$n.DB" || exit 1
with_keyed=${BENCH_RENUMBER_KEYED:-1}
if [ "$with_keyed" != 0 ]; then
  [ -f "$tables/k$n.DB" ] || "$bin/gen_table" --keyed "$n" "$tables/k$n.DB" || exit 1
  # The keyed table with one maintained index: on Name (kn), on Idx + Name (ki).
  for kind in kn ki; do
    [ -f "$tables/$kind$n.DB" ] && continue
    cp "$tables/k$n.DB" "$tables/$kind$n.DB" && cp "$tables/k$n.PX" "$tables/$kind$n.PX" || exit 1
    if [ $kind = kn ]; then
      "$bin/pdxtool" index "$tables/$kind$n.DB" add Name >/dev/null || exit 1
    else
      "$bin/pdxtool" index "$tables/$kind$n.DB" add --name IdxName Idx Name >/dev/null || exit 1
    fi
  done
fi

now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l | xargs printf '%.3f'; }
ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fresh() {  # fresh KIND: a new copy of that table as work/prog/StdItems.DB (+ .PX, secondary indexes)
  rm -f "$work/prog/StdItems."*
  local f
  for f in "$tables/$1$n".*; do cp "$f" "$work/prog/StdItems.${f##*.}"; done
  sync -f "$work/prog/StdItems.DB" 2>/dev/null
}
verified() {  # the last record holds n-1 and the table passes the check
  "$bin/renumber_watch" "$work/prog/StdItems.DB" $((n - 1)) 10 >/dev/null &&
    "$bin/pdxtool" check "$work/prog/StdItems.DB" >/dev/null
}

echo "renumber bench: $(date -u +%FT%TZ), $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg), $n records, $(stat -c %s "$tables/u$n.DB") bytes unkeyed, build $build"

# The copy.
copy=$(for run in 1 2 3; do
  s=$(now); dd if="$tables/u$n.DB" of="$work/T.copy" bs=4096 2>/dev/null; e=$(now)
  rm -f "$work/T.copy"
  secs "$s" "$e"; echo
done | median)
# The least a walk that keeps the power-loss promise writes, with no work
# per record at all: every page in place and synced (in place), and before
# that into a journal, synced (journaled; the walk's journal holds its
# changed records, as many bytes as the table or more).
floor() {  # floor journaled|in-place: median seconds of three runs
  local run s e
  for run in 1 2 3; do
    cp "$tables/u$n.DB" "$work/T.db"
    s=$(now)
    if [ "$1" = journaled ]; then
      dd if="$work/T.db" of="$work/T.journal" bs=4096 conv=fsync 2>/dev/null
      dd if="$work/T.journal" of="$work/T.db" bs=4096 conv=notrunc,fsync 2>/dev/null
      rm -f "$work/T.journal"
    else
      dd if="$work/T.db" of="$work/T.db" bs=4096 conv=notrunc,fsync 2>/dev/null
    fi
    e=$(now)
    rm -f "$work/T.db"
    secs "$s" "$e"; echo
  done | median
}
in_place=$(floor in-place)
journaled=$(floor journaled)

headless() {  # headless KIND: median seconds of three runs
  local s e run
  for run in 1 2 3; do
    fresh "$1"
    s=$(now); "$bin/pdxtool" renumber "$work/prog/StdItems.DB" || echo "FAIL: pdxtool renumber ($1)" >&2; e=$(now)
    secs "$s" "$e"; echo
  done | median
  verified || echo "FAIL: the $1 table is not renumbered" >&2
}
unkeyed=$(headless u)
keyed= by_name= by_idx=
if [ "$with_keyed" != 0 ]; then
  keyed=$(headless k)
  by_name=$(headless kn)
  by_idx=$(headless ki)
fi

engine=$("$bin/bench_engine" modify "$tables/u$n.DB" --work="$work/engine" --limit="$n" | head -1)
walk0=$("$bin/bench_walk" "$n" --links=0 | head -1)
walk1=$("$bin/bench_walk" "$n" --links=1 | head -1)

window=
if [ "$with_window" = 0 ]; then
  :
elif command -v xvfb-run >/dev/null && command -v twm >/dev/null && command -v xdotool >/dev/null; then
  cp "$bin/Renumero" "$bin/libpdxengine.so" "$work/prog/"
  cat >"$work/window.sh" <<EOF
export LANG=C LC_ALL=C FONTCONFIG_FILE=$root/tests/e2e/fonts.conf QT_QPA_PLATFORM=xcb
twm >/dev/null 2>&1 & wm=\$!
sleep 1
for run in 1 2 3 4; do
  $(declare -f fresh); n=$n tables=$tables work=$work fresh u
  cd "$work" && /usr/bin/time -f %M -o "$work/window.rss" "$work/prog/Renumero" >/dev/null 2>&1 & pid=\$!
  id=
  for _ in \$(seq 1 100); do
    id=\$(xdotool search --onlyvisible --classname '^Renumero\$' 2>/dev/null | head -1)
    [ -n "\$id" ] && break
    sleep 0.1
  done
  sleep 1
  xdotool mousemove --window "\$id" 228 336 click 1
  t=\$("$bin/renumber_watch" "$work/prog/StdItems.DB" $((n - 1)) 600)
  [ \$run -gt 1 ] && echo "\$t" >>"$work/window.times"
  pkill -f "^$work/prog/Renumero" ; wait \$pid 2>/dev/null
done
kill \$wm
EOF
  rm -f "$work/window.times"
  xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash "$work/window.sh"
  window=$(median <"$work/window.times")
  verified || echo "FAIL: the table is not renumbered through the window" >&2
fi

verdict() { [ "$(echo "$1 <= $2" | bc -l)" = 1 ] && echo met || echo MISSED; }
printf '%-34s %10s %10s %10s  %s\n' scenario seconds ratio goal verdict
printf '%-34s %10s\n' "copy (dd bs=4096)" "$copy"
printf '%-34s %10s %10s\n' "in place + sync, no records / copy" "$in_place" "$(ratio "$in_place" "$copy")"
printf '%-34s %10s %10s\n' "journaled, no records / copy" "$journaled" "$(ratio "$journaled" "$copy")"
r=$(ratio "$unkeyed" "$copy"); printf '%-34s %10s %10s %10s  %s\n' "headless unkeyed / copy" "$unkeyed" "$r" "<= 2" "$(verdict "$r" 2)"
if [ -n "$keyed" ]; then
  r=$(ratio "$keyed" "$unkeyed"); printf '%-34s %10s %10s %10s  %s\n' "headless keyed / unkeyed" "$keyed" "$r" "<= 1.3" "$(verdict "$r" 1.3)"
  r=$(ratio "$by_name" "$keyed"); printf '%-34s %10s %10s %10s  %s\n' "keyed + index on Name / keyed" "$by_name" "$r" "<= 3" "$(verdict "$r" 3)"
  r=$(ratio "$by_idx" "$keyed"); printf '%-34s %10s %10s %10s  %s\n' "keyed + index on Idx,Name / keyed" "$by_idx" "$r" "<= 3" "$(verdict "$r" 3)"
else
  echo "keyed: left out (BENCH_RENUMBER_KEYED=0)"
fi
if [ -n "$window" ]; then
  r=$(ratio "$window" "$unkeyed"); printf '%-34s %10s %10s %10s  %s\n' "window unkeyed / headless" "$window" "$r" "<= 1.1" "$(verdict "$r" 1.1)"
  rss=$(cat "$work/window.rss" 2>/dev/null | tail -1)
  printf '%-34s %10s %10s %10s  %s\n' "window peak memory (KiB)" "$rss" "" "< 65536" "$( [ -n "$rss" ] && [ "$rss" -lt 65536 ] && echo met || echo MISSED)"
elif [ "$with_window" = 0 ]; then
  echo "window: left out (BENCH_RENUMBER_WINDOW=0)"
else
  echo "window: skipped (no Xvfb, twm or xdotool)"
fi
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
us=$(field "$engine" us_per_store)
printf '%-34s %10s ns/record\n' "layers: copy (I/O alone)" "$(echo "$copy * 1000000000 / $n" | bc -l | xargs printf '%.0f')"
printf '%-34s %10s ns/record\n' "layers: engine stores alone" "$(echo "$us * 1000" | bc -l | xargs printf '%.0f')"
printf '%-34s %10s ns/record\n' "layers: headless walk, all of it" "$(echo "$unkeyed * 1000000000 / $n" | bc -l | xargs printf '%.0f')"
for w in "$walk0" "$walk1"; do
  printf '%-34s %10s ns/record (CPU %s), %s allocations/record\n' "walk, data components only, $(field "$w" links) link(s)" \
    "$(field "$w" ns_per_record)" "$(field "$w" cpu_ns_per_record)" "$(field "$w" allocs_per_record)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$work"
