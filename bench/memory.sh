#!/usr/bin/env bash
# Peak resident memory of every command on tables of two sizes, against the
# goal: under 64 MB, and the same at both sizes (memory must not grow with
# the table). The program's window is measured by bench/renumber.sh.
#   renumber, dump, check, export --csv / --sql (both dialects) / --sqlite,
#   create (unkeyed, and keyed from a dump out of key order), recover, repair;
#   check and repair also of a keyed table with a maintained index on Name
# Usage: bench/memory.sh [BUILD-DIR]   (default build-bench; built here)
# Settings: BENCH_MEMORY_SIZES ("1000000 10000000": records of 39 bytes; the
# larger table has 16 KB blocks, as 2 KB blocks cannot hold 10M records).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
sizes=${BENCH_MEMORY_SIZES:-"1000000 10000000"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
ninja -C "$build" pdxtool pdxengine gen_table >/dev/null || exit 1
bin=$build/bin
tables=$build/tables-memory
work=$build/work-memory
mkdir -p "$tables"
rm -rf "$work" && mkdir -p "$work"
[ -x /usr/bin/time ] || { echo "memory bench: /usr/bin/time is missing (Debian package time)"; exit 1; }

echo "memory bench: $(date -u +%FT%TZ), $(nproc) cores, sizes: $sizes, build $build"
declare -A peak
kib() { /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>"$work/err" || { echo "FAIL: $* ($(tail -1 "$work/err"))" >&2; }; cat "$work/rss"; }
for n in $sizes; do
  bs=2048
  [ "$n" -gt 2000000 ] && bs=16384
  for kind in u k; do
    f=$tables/$kind$n.DB
    [ -f "$f" ] || "$bin/gen_table" $([ $kind = k ] && echo --keyed) --block-size=$bs "$n" "$f" >/dev/null || exit 1
  done
  U=$tables/u$n.DB K=$tables/k$n.DB
  # A keyed dump whose rows are out of key order (every other row swapped
  # with its neighbour), so that create has to sort.
  if [ ! -f "$tables/k$n.shuffled.dump" ]; then
    "$bin/pdxtool" dump "$K" | awk '/^#/ { if (held != "") print held; held = ""; print; next }
      { if (held == "") held = $0; else { print; print held; held = "" } }' >"$tables/k$n.shuffled.dump"
  fi
  [ -f "$tables/u$n.dump" ] || "$bin/pdxtool" dump "$U" >"$tables/u$n.dump"
  cp "$U" "$work/r.DB"
  peak[renumber,$n]=$(kib "$bin/pdxtool" renumber "$work/r.DB")
  peak[dump,$n]=$(kib "$bin/pdxtool" dump "$U")
  peak[check,$n]=$(kib "$bin/pdxtool" check "$U")
  # The keyed table with a maintained index on Name: check compares it with
  # a fresh build (sorted), repair rebuilds it.
  if [ ! -f "$tables/kx$n.X02" ]; then
    cp "$K" "$tables/kx$n.DB" && cp "${K%.DB}.PX" "$tables/kx$n.PX" &&
      "$bin/pdxtool" index "$tables/kx$n.DB" add Name >/dev/null || exit 1
  fi
  peak[checkx,$n]=$(kib "$bin/pdxtool" check "$tables/kx$n.DB")
  peak[csv,$n]=$(kib "$bin/pdxtool" export --csv "$U")
  peak[sql,$n]=$(kib "$bin/pdxtool" export --sql "$U")
  peak[pgsql,$n]=$(kib "$bin/pdxtool" export --sql --dialect postgresql "$U")
  rm -f "$work/o.sqlite"
  peak[sqlite,$n]=$(kib "$bin/pdxtool" export --sqlite "$work/o.sqlite" "$U")
  rm -f "$work"/c.* "$work"/ck.*
  peak[create,$n]=$(kib "$bin/pdxtool" create --block-size $bs "$work/c.DB" "$tables/u$n.dump")
  peak[createk,$n]=$(kib "$bin/pdxtool" create --keys 1 --block-size $bs "$work/ck.DB" "$tables/k$n.shuffled.dump")
  rm -f "$work"/rec.*
  peak[recover,$n]=$(kib "$bin/pdxtool" recover "$K" "$work/rec.DB")
  # repair on a copy whose header lost its record count: it has something to do.
  cp "$K" "$work/rep.DB" && cp "${K%.DB}.PX" "$work/rep.PX"
  printf '\0\0\0\0' | dd of="$work/rep.DB" bs=1 seek=6 conv=notrunc status=none
  peak[repair,$n]=$(kib "$bin/pdxtool" repair "$work/rep.DB")
  for f in "$tables/kx$n".*; do cp "$f" "$work/repx.${f##*.}"; done
  printf '\0\0\0\0' | dd of="$work/repx.DB" bs=1 seek=6 conv=notrunc status=none
  peak[repairx,$n]=$(kib "$bin/pdxtool" repair "$work/repx.DB")
  rm -f "$work"/*.DB "$work"/*.PX "$work"/*.X02 "$work"/*.Y02 "$work"/*.bak* "$work/o.sqlite"
done

set -- $sizes
small=$1 large=${2:-$1}
printf '%-34s %12s %12s %8s  %-24s %s\n' command "KiB at $small" "KiB at $large" ratio goal verdict
for c in renumber dump check checkx csv sql pgsql sqlite create createk recover repair repairx; do
  case $c in
    csv) label="export --csv" ;; sql) label="export --sql" ;; pgsql) label="export --sql --dialect postgresql" ;;
    sqlite) label="export --sqlite" ;; createk) label="create (keyed, out of order)" ;;
    checkx) label="check (a maintained index)" ;; repairx) label="repair (a maintained index)" ;; *) label=$c ;;
  esac
  a=${peak[$c,$small]} b=${peak[$c,$large]}
  r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }')
  ok=$(awk -v a="$a" -v b="$b" 'BEGIN { print (a < 65536 && b < 65536 && b <= a * 1.25 + 4096) ? "met" : "MISSED" }')
  printf '%-34s %12s %12s %8s  %-24s %s\n' "$label" "$a" "$b" "$r" "< 64 MB, same at both" "$ok"
done
rm -rf "$work"
