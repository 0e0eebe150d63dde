#!/usr/bin/env bash
# Runs the read-only tests (every test named *ReadOnly*) as an ordinary user.
# Read-only is the permission bits' verdict for root too, so the suite, which
# CI runs as root, sees one side; this sees the other. Run by root, it adds a
# throw-away user for the run and removes it after; run by anybody else, it
# runs the tests as that user. Exits 77 (a skip) where that is impossible.
#   run_read_only_tests.sh BIN_DIR TEST_PROGRAM...
set -euo pipefail
bin=$1
shift
skip() {
  echo "skipped: $*"
  exit 77
}

programs=()
for p in "$@"; do [ -x "$bin/$p" ] && programs+=("$bin/$p"); done
((${#programs[@]})) || skip "none of the test programs ($*) is built"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v useradd >/dev/null && command -v userdel >/dev/null && command -v setpriv >/dev/null ||
    skip "useradd, userdel or setpriv is missing, so no ordinary user can run the tests"
  user=renumero-ro-$$
  if ! out=$(useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2>&1); then
    skip "cannot add a user ($out)"
  fi
  trap 'userdel "$user" >/dev/null 2>&1 || true' EXIT
  uid=$(id -u "$user")
  gid=$(id -g "$user")
  as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --)
  for p in "${programs[@]}"; do
    "${as_user[@]}" test -x "$p" ||
      skip "an ordinary user cannot reach $p (a folder above it is closed to others)"
  done
fi

status=0
for p in "${programs[@]}"; do
  echo "== $(basename "$p") as $(${as_user[@]+"${as_user[@]}"} id -un 2>/dev/null || echo "uid $uid")"
  ${as_user[@]+"${as_user[@]}"} env HOME=/tmp TMPDIR=/tmp "$p" --gtest_filter='*ReadOnly*' || status=1
done
exit $status
