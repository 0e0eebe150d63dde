#!/usr/bin/env bash
# What making stores safe from a power loss costs:
#   disk      pdxtool renumber of N records on this machine's disk, against
#             dd bs=4096 conv=fsync of the same file (goal <= 5x), and the
#             number of syncs the walk makes (fsync, fdatasync, msync;
#             counted with strace on a second run): goal at most one per
#             0.1 s of walk
#   store     one stored change as the grid makes it, alone on the table:
#             pdxtool edit with one line, less pdxtool edit with none
#             (process start and open), median of 7 (goal <= 20 ms)
#   tmpfs     pdxtool renumber on tmpfs against dd bs=4096 there (the
#             figure before the journal: 3.2-4.7x, goal within 10 % of it)
# Each timed command runs twice on a fresh copy; the second counts.
# Usage: bench/durable.sh [BUILD-DIR]   (default build-bench; built here)
# Settings: BENCH_DURABLE_BASE (a pdxtool built before the journal, for the
# tmpfs row's comparison: git worktree add /tmp/base 129988f, a Release
# build there); BENCH_DURABLE_N (1000000 records of 39 bytes); BENCH_DURABLE_DISK
# (a folder on disk; default BUILD-DIR/work-durable); BENCH_DURABLE_TMPFS
# (default /dev/shm).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
n=${BENCH_DURABLE_N:-1000000}
disk=${BENCH_DURABLE_DISK:-$build/work-durable}
tmpfs=${BENCH_DURABLE_TMPFS:-/dev/shm}/renumero-durable-$$

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
ninja -C "$build" pdxtool pdxengine gen_table >/dev/null || exit 1
bin=$build/bin
tables=$build/tables-renumber
mkdir -p "$tables" "$disk" "$tmpfs" || exit 1
trap 'rm -rf "$tmpfs"' EXIT
[ -f "$tables/u$n.DB" ] || "$bin/gen_table" "$n" "$tables/u$n.DB" || exit 1

now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l | xargs printf '%.3f'; }
ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }
fresh() { rm -f "$1"/T.*; cp "$tables/u$n.DB" "$1/T.DB" && sync; }
# Seconds of the second of two runs of "$@" in folder $1 on a fresh table.
timed() {
  local dir=$1 t0 t1
  shift
  for _ in 1 2; do
    fresh "$dir" || return 1
    t0=$(now)
    "$@" >/dev/null 2>&1 || return 1
    t1=$(now)
  done
  secs "$t0" "$t1"
}
dd_copy() { dd if="$1/T.DB" of="$1/T.copy" bs=4096 "${@:2}" 2>/dev/null; }

printf '%-44s | %-34s | %-12s\n' scenario figure goal
printf -- '-%.0s' {1..96}; echo

# On disk.
dd_disk=$(timed "$disk" dd_copy "$disk" conv=fsync) || exit 1
walk_disk=$(timed "$disk" "$bin/pdxtool" renumber "$disk/T.DB") || exit 1
printf '%-44s | %-34s | %-12s\n' "renumber $n on disk / dd conv=fsync" \
  "$walk_disk s / $dd_disk s = $(ratio "$walk_disk" "$dd_disk")x" "<= 5x"
if command -v strace >/dev/null; then
  # strace slows the walk down: the syncs are judged against the walk's
  # length under strace. An msync only precedes the fdatasync of a file the
  # engine maps: one sync, counted once.
  fresh "$disk"
  t0=$(now)
  strace -f -qq -e trace=fsync,fdatasync,msync -o "$disk/strace.txt" "$bin/pdxtool" renumber "$disk/T.DB" >/dev/null 2>&1
  t1=$(now)
  traced=$(secs "$t0" "$t1")
  syncs=$(grep -cE '^[0-9]+ +(fsync|fdatasync)\(' "$disk/strace.txt")
  allowed=$(echo "$traced * 10" | bc -l | xargs printf '%.0f')
  printf '%-44s | %-34s | %-12s\n' "  syncs in the walk (under strace)" "$syncs in $traced s" "<= $allowed"
else
  printf '%-44s | %-34s |\n' "  syncs in the walk" "not counted: no strace"
fi

# One store, as the grid makes it (a record changed where it stands).
printf 'set\t0\tName\tbench\n' >"$disk/one.txt"
: >"$disk/none.txt"
fresh "$disk"
for script in none one; do
  for _ in 1 2 3 4 5 6 7; do
    t0=$(now)
    "$bin/pdxtool" edit "$disk/T.DB" "$disk/$script.txt" >/dev/null 2>&1 || exit 1
    t1=$(now)
    echo "$t0 $t1" | awk '{printf "%.6f\n", $2 - $1}'
  done | sort -n | sed -n 4p >"$disk/$script.median"
done
one=$(cat "$disk/one.median") none=$(cat "$disk/none.median")
store_ms=$(echo "($one - $none) * 1000" | bc -l | xargs printf '%.1f')
printf '%-44s | %-34s | %-12s\n' "one store on disk (edit 1 line - 0 lines)" "$store_ms ms" "<= 20 ms"

# On tmpfs.
dd_tmp=$(timed "$tmpfs" dd_copy "$tmpfs") || exit 1
walk_tmp=$(timed "$tmpfs" "$bin/pdxtool" renumber "$tmpfs/T.DB") || exit 1
printf '%-44s | %-34s | %-12s\n' "renumber $n on tmpfs / dd" \
  "$walk_tmp s / $dd_tmp s = $(ratio "$walk_tmp" "$dd_tmp")x" "<= 5x"
if [ -n "${BENCH_DURABLE_BASE:-}" ]; then
  base_tmp=$(timed "$tmpfs" "$BENCH_DURABLE_BASE" renumber "$tmpfs/T.DB") || exit 1
  printf '%-44s | %-34s | %-12s\n' "renumber $n on tmpfs / before the journal" \
    "$walk_tmp s / $base_tmp s = $(ratio "$walk_tmp" "$base_tmp")x" "<= 1.10x"
fi
rm -f "$disk"/T.* "$disk"/*.txt "$disk"/*.median
