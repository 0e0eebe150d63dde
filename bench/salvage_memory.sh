#!/usr/bin/env bash
# Peak resident memory and wall time of `pdxtool recover` and `repair` on
# damaged generated tables of growing size (the goal: memory independent of
# the table's size, under 64 MiB).
#
#   bench/salvage_memory.sh PDXTOOL GEN_TABLE WORK [N ...]    (N: 100000 1000000 10000000)
#
# Tables of N records of 39 bytes in 16 KiB blocks (10M records need more
# than 2 KiB blocks: a table has at most 65535 blocks) are generated once
# into WORK (u<N>.db unkeyed, k<N>.db keyed) by gen_table. Damage, on copies:
#   counters  the header's record count zeroed (check finds it; every block
#             is still on the chain)
#   swapped   also blocks 1 and 2 swapped byte for byte: the chain runs
#             1, 3, 4, ... and the first block's records come from block 2,
#             off the chain, after all the others. Keyed, they must be
#             sorted; unkeyed, they must be compared with all the others
#             (an off-chain copy of a record is left out)
# Each line: table, damage, command, peak RSS (KiB), wall seconds, and the
# records recovered as the command reports them.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 PDXTOOL GEN_TABLE WORK [N ...]" >&2; exit 64; }
pdxtool=$(realpath "$1")
gen=$(realpath "$2")
work=$3
shift 3
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000 10000000)
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time" >&2; exit 1; }
mkdir -p "$work"

# damage FILE KIND: zeroes the record count; "swapped" also swaps blocks 1 and 2.
damage() {
  python3 - "$1" "$2" <<'EOF'
import struct, sys
path, kind = sys.argv[1], sys.argv[2]
with open(path, "r+b") as f:
    head = f.read(0x80)
    hsize = struct.unpack_from("<H", head, 2)[0]
    bsize = head[5] * 1024
    f.seek(6); f.write(b"\0\0\0\0")
    if kind == "swapped":
        f.seek(hsize); a = f.read(bsize); b = f.read(bsize)
        f.seek(hsize); f.write(b); f.write(a)
EOF
}

# measure LABEL CMD...: prints LABEL, peak RSS and wall time of CMD.
measure() {
  local label=$1; shift
  local rc=0
  /usr/bin/time -f '%M %e' -o "$work/time.out" "$@" >"$work/cmd.out" 2>&1 || rc=$?
  read -r rss secs <"$work/time.out"
  local got
  got=$(sed -n 's/^recovered: \([0-9]*\) records.*/\1/p' "$work/cmd.out")
  printf '%-30s %10s KiB %8s s  exit %s, %s recovered\n' "$label" "$rss" "$secs" "$rc" "${got:-?}"
}

for n in "${sizes[@]}"; do
  for kind in u k; do
    t=$work/$kind$n.db
    [ -f "$t" ] || "$gen" $([ $kind = k ] && echo --keyed) --block-size=16384 "$n" "$t"
    for d in counters swapped; do
      rm -rf "$work/d" && mkdir -p "$work/d"
      cp "$t" "$work/d/t.db"
      [ $kind = k ] && cp "${t%.db}.px" "$work/d/t.px"
      damage "$work/d/t.db" "$d"
      measure "$kind$n $d recover" "$pdxtool" recover "$work/d/t.db" "$work/d/out.db"
      measure "$kind$n $d repair" "$pdxtool" repair "$work/d/t.db"
    done
  done
done
rm -rf "$work/d"
