#!/usr/bin/env bash
# Power cuts under pdxtool, through the kernel, on holdfs (see holdfs.cpp).
#
#   power_cut_test.sh HOLDFS PDXTOOL drop|torn [CUTS_PER_CASE]
#
# For each case (edit and renumber, on an unkeyed table, a keyed one and a
# keyed one with a memo field) a table is made on the mount with
# `pdxtool create` and synced. Then:
#  - a plain run that reports success, after a cut, must have left the
#    final state (what a finished run reports is on the disk);
#  - CUTS_PER_CASE times: the starting table is put back (synced), the run
#    starts in its own process group, the whole group is killed at a random
#    instant, the power is cut (drop: everything not synced is lost; torn:
#    each unsynced page and size may or may not have reached the disk), and
#    the table must check clean and hold the records of some whole number of
#    steps (an edit script's first k lines; renumber's first k records
#    numbered 0..k-1, the rest as before). A run that ended with success
#    before the kill must have left the final state.
# The states an edit may leave come from the same script run line by line on
# a scratch copy off the mount.
#
# Exits 77 (skipped) when FUSE is not available here. POWER_CUT_SEED repeats
# a run's random choices (each run prints its seed).
set -uo pipefail

holdfs=$1
pdxtool=$2
mode=$3
cuts=${4:-5}

skip() {
  echo "SKIP: $*"
  exit 77
}
case $mode in drop | torn) ;; *) echo "usage: $0 HOLDFS PDXTOOL drop|torn [CUTS_PER_CASE]" >&2; exit 64 ;; esac
[ -x "$holdfs" ] || skip "holdfs is not built ($holdfs)"
[ -x "$pdxtool" ] || { echo "FAIL: pdxtool is missing ($pdxtool)"; exit 1; }
[ -e /dev/fuse ] || skip "/dev/fuse is missing (no FUSE in this kernel or container)"
if [ "$(id -u)" -ne 0 ] && ! command -v fusermount3 >/dev/null; then
  skip "fusermount3 is missing, and only root mounts without it (scripts/setup installs fuse3)"
fi

seed=${POWER_CUT_SEED:-$(((RANDOM << 15) | RANDOM))}
RANDOM=$seed
echo "power cuts ($mode), seed $seed (POWER_CUT_SEED=$seed repeats this run)"

work=$(mktemp -d "${TMPDIR:-/tmp}/renumero-power-cut.XXXXXX")
mnt=$work/mnt
scratch=$work/scratch
mkdir "$mnt" "$scratch"
control=$mnt/.holdfs-control
holdfs_pid=

unmount() {
  if command -v fusermount3 >/dev/null; then
    fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -u -z "$mnt" 2>/dev/null
  else
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
  fi
}
cleanup() {
  if [ -n "$holdfs_pid" ]; then
    unmount
    kill "$holdfs_pid" 2>/dev/null
    wait "$holdfs_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The mount goes away with holdfs where fusermount3 can watch it.
mount_options=()
command -v fusermount3 >/dev/null && mount_options=(-o auto_unmount)
"$holdfs" "$mnt" "${mount_options[@]}" >"$work/holdfs.log" 2>&1 &
holdfs_pid=$!
for _ in $(seq 200); do
  [ -e "$control" ] && break
  if ! kill -0 "$holdfs_pid" 2>/dev/null; then
    wait "$holdfs_pid" 2>/dev/null
    holdfs_pid=
    skip "holdfs cannot mount here: $(tr '\n' ' ' <"$work/holdfs.log")"
  fi
  sleep 0.05
done
[ -e "$control" ] || skip "holdfs did not come up within 10 seconds: $(tr '\n' ' ' <"$work/holdfs.log")"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The record lines of a dump on standard input.
records() { awk '/^#data$/ { on = 1; next } /^#end/ { exit } on'; }
# A fingerprint of a table's records.
fingerprint() { "$pdxtool" dump "$1" | records | md5sum | cut -d' ' -f1; }

# Everything on the mount but the control file, synced file by file and the
# folder last, as a program that means it durable would.
make_durable() {
  local f
  for f in "$mnt"/* "$mnt"/.[!.]*; do
    [ -f "$f" ] && [ "$f" != "$control" ] && sync -- "$f"
  done
  sync -- "$mnt"
}

# The power goes: the kernel's dirty pages first reach holdfs as ordinary
# writes (they too are unsynced), then holdfs forgets what was not synced.
cut_power() {
  sync -f "$mnt"
  if [ "$mode" = torn ]; then
    echo "drop $(((RANDOM << 15) | RANDOM))" >"$control"
  else
    echo drop >"$control"
  fi
}

# The table's files as they were at the start, put back and synced.
restore_start() {
  find "$mnt" -mindepth 1 -maxdepth 1 ! -name .holdfs-control -exec rm -rf {} +
  cp -- "$scratch"/start/* "$mnt"/
  make_durable
}

# ---- tables -----------------------------------------------------------------

rows=400  # records of each starting table

# dump_text KIND: the starting table in the dump form. Idx holds numbers no
# renumbering writes (so every numbered record shows).
dump_text() {
  local kind=$1 i fields
  case $kind in
    unkeyed) fields=$'Idx\tI\t4\nName\tA\t24\nQty\tS\t2' ;;
    keyed) fields=$'Code\tA\t8\nIdx\tI\t4\nName\tA\t24' ;;
    memo) fields=$'Code\tA\t8\nIdx\tI\t4\nName\tA\t24\nNote\tM\t12' ;;
  esac
  local nfields
  nfields=$(printf '%s\n' "$fields" | wc -l)
  printf '#dump\t1\n#table\tversion=70\tkeyed=%d\trecords=%d\tfields=%d\tcodepage=1252\tblocksize=2048\n' \
    "$([ "$kind" = unkeyed ] && echo 0 || echo 1)" "$rows" "$nfields"
  printf '%s\n' "$fields" | awk '{ print "#field\t" NR "\t" $0 }'
  echo '#data'
  for ((i = 0; i < rows; i++)); do
    case $kind in
      unkeyed) printf '%d\tItem %d\t%d\n' $((5000 + 7 * (rows - i))) "$i" $((i % 300)) ;;
      keyed) printf 'K%05d\t%d\tItem %d\n' $((i * 10)) $((5000 + 7 * (rows - i))) "$i" ;;
      memo) printf 'K%05d\t%d\tItem %d\tNote of item %d, long enough to live in the memo file\n' \
        $((i * 10)) $((5000 + 7 * (rows - i))) "$i" "$i" ;;
    esac
  done
  printf '#end\t%d\n' "$rows"
}

# edit_script KIND LINES: a valid script of random stores (row numbers kept
# in range, keys new and unique).
edit_script() {
  local kind=$1 lines=$2 count=$rows next_key=1 i op row
  for ((i = 0; i < lines; i++)); do
    op=$((RANDOM % 4))
    ((count < 2)) && op=2
    row=$((RANDOM % count))
    case $op in
      0) # set
        case $kind in
          unkeyed) printf 'set\t%d\tName\tChanged %d\n' "$row" "$i" ;;
          keyed) printf 'set\t%d\tIdx\t%d\n' "$row" $((90000 + i)) ;;
          memo) printf 'set\t%d\tNote\tA changed note, step %d, longer than the leader\n' "$row" "$i" ;;
        esac ;;
      1) # delete
        printf 'delete\t%d\n' "$row"
        count=$((count - 1)) ;;
      2 | 3) # insert or append
        local values
        case $kind in
          unkeyed) values=$(printf '%d\tNew %d\t%d' $((70000 + i)) "$i" "$i") ;;
          keyed) values=$(printf 'K%05d\t%d\tNew %d' $((next_key * 10 - 5)) $((70000 + i)) "$i") ;;
          memo) values=$(printf 'K%05d\t%d\tNew %d\tMemo of new record %d, kept in the memo file' \
            $((next_key * 10 - 5)) $((70000 + i)) "$i" "$i") ;;
        esac
        next_key=$((next_key + 1))
        if ((op == 2)); then printf 'insert\t%d\t%s\n' "$row" "$values"; else printf 'append\t%s\n' "$values"; fi
        count=$((count + 1)) ;;
    esac
  done
}

# ---- one case ---------------------------------------------------------------

total_cuts=0
broken=0
not_prefix=0
lost_done=0

# judge LABEL DONE: the table on the mount after a cut. DONE=1 when the run
# had reported success, so only the final state will do.
judge() {
  local label=$1 finished=$2 out sum k
  if ! out=$("$pdxtool" check "$mnt/t.db" 2>&1); then
    fail "$label: pdxtool check finds the table damaged: $(printf '%s' "$out" | head -5 | tr '\n' ' ')"
    broken=$((broken + 1))
    return
  fi
  sum=$(fingerprint "$mnt/t.db")
  k=$(awk -v s="$sum" '$2 == s { print $1; exit }' "$scratch/states")
  if [ -z "$k" ]; then
    fail "$label: the records are not those of any whole number of steps"
    "$pdxtool" dump "$mnt/t.db" | records >"$scratch/got"
    awk 'NR == FNR { start[FNR] = $0; next }
         start[FNR] != $0 { print "    record " FNR ": " $0 "\n    at the start: " start[FNR]; exit }' \
      "$scratch/state.0" "$scratch/got"
    not_prefix=$((not_prefix + 1))
    return
  fi
  if ((finished)) && [ "$k" != "$steps" ]; then
    fail "$label: the run reported success, yet after the cut the table holds step $k of $steps"
    lost_done=$((lost_done + 1))
    return
  fi
  echo "ok: $label: clean, step $k of $steps"
}

# run_case KIND edit|renumber
run_case() {
  local kind=$1 what=$2 i
  local label="$kind $what"
  find "$mnt" -mindepth 1 -maxdepth 1 ! -name .holdfs-control -exec rm -rf {} +
  rm -rf "${scratch:?}"/*
  mkdir "$scratch/start"
  dump_text "$kind" >"$scratch/start.dump"
  local keys=1
  [ "$kind" = unkeyed ] && keys=0
  if ! out=$("$pdxtool" create --keys "$keys" "$mnt/t.db" "$scratch/start.dump" 2>&1); then
    fail "$label: pdxtool create on the mount: $out"
    return
  fi
  make_durable
  cp -- "$mnt"/* "$scratch/start/"

  # The states a run may leave, in order; state.0 is the start.
  "$pdxtool" dump "$mnt/t.db" | records >"$scratch/state.0"
  [ "$(wc -l <"$scratch/state.0")" -eq "$rows" ] || { fail "$label: the new table does not hold its $rows records"; return; }
  local command
  if [ "$what" = edit ]; then
    edit_script "$kind" 80 >"$scratch/script"
    steps=$(wc -l <"$scratch/script")
    mkdir "$scratch/step"
    cp -- "$scratch"/start/* "$scratch/step/"
    for ((i = 1; i <= steps; i++)); do
      sed -n "${i}p" "$scratch/script" >"$scratch/line"
      if ! out=$("$pdxtool" edit "$scratch/step/t.db" "$scratch/line" 2>&1); then
        fail "$label: line $i of the script fails on its own: $out"
        return
      fi
      "$pdxtool" dump "$scratch/step/t.db" | records >"$scratch/state.$i"
    done
    # Line by line or all at once, off the mount, the end is the same.
    mkdir "$scratch/whole"
    cp -- "$scratch"/start/* "$scratch/whole/"
    if ! out=$("$pdxtool" edit "$scratch/whole/t.db" "$scratch/script" 2>&1) ||
      [ "$(fingerprint "$scratch/whole/t.db")" != "$(md5sum <"$scratch/state.$steps" | cut -d' ' -f1)" ]; then
      fail "$label: the whole script, off the mount, does not end where its lines one by one do: $out"
      return
    fi
    command=("$pdxtool" edit "$mnt/t.db" "$scratch/script")
  else
    # Renumbering k records: Idx of the first k is 0..k-1.
    steps=$rows
    local col
    col=$(awk -F'\t' '/^#field/ && $3 == "Idx" { print $2; exit }' "$scratch/start.dump")
    for ((i = 1; i <= steps; i++)); do
      awk -F'\t' -v OFS='\t' -v k="$i" -v c="$col" 'NR <= k { $c = NR - 1 } { print }' \
        "$scratch/state.0" >"$scratch/state.$i"
    done
    command=("$pdxtool" renumber "$mnt/t.db")
  fi
  for ((i = 0; i <= steps; i++)); do
    echo "$i $(md5sum <"$scratch/state.$i" | cut -d' ' -f1)"
  done >"$scratch/states"

  # A plain run: it must succeed, and its result must outlive a cut.
  restore_start
  local t0 t1 span
  t0=$(date +%s%N)
  if ! out=$("${command[@]}" 2>&1); then
    fail "$label: the run without a cut fails: $out"
    return
  fi
  t1=$(date +%s%N)
  span=$(((t1 - t0) / 1000))  # microseconds
  cut_power
  judge "$label, finished run" 1

  # Cuts at random instants over the length of a whole run.
  local pid status delay finished
  for ((i = 1; i <= cuts; i++)); do
    restore_start
    delay=$(((((RANDOM << 15) | RANDOM) % (span + 1))))
    # Job control puts the run in a process group of its own (its id is the
    # run's), set before the run starts, so the kill cannot miss it.
    set -m
    "${command[@]}" >/dev/null 2>&1 &
    pid=$!
    set +m
    sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    status=$?
    # Whatever else the group started is gone too before the power goes.
    while kill -0 -- "-$pid" 2>/dev/null; do sleep 0.01; done
    cut_power
    total_cuts=$((total_cuts + 1))
    finished=0
    ((status == 0)) && finished=1
    judge "$label, cut $i, kill ${delay}us into a ~${span}us run ($( ((finished)) && echo "had finished" || echo "killed"))" "$finished"
  done
}

for what in edit renumber; do
  for kind in unkeyed keyed memo; do
    run_case "$kind" "$what"
  done
done

echo "summary ($mode): $total_cuts cuts; damaged tables: $broken; records of no whole step: $not_prefix;" \
  "finished runs lost: $lost_done; failures in all: $failures"
[ "$failures" -eq 0 ]
