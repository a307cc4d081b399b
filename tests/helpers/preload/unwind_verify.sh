#!/usr/bin/env bash
# Runs Lua, SQLite and Python under libqv_preload.so with 16-frame stacks and the verify mode on,
# which walks every stack both with the unwind-table walk and with libunwind: every process must
# have compared stacks and found none that differ, and its walks must have begun where the
# program called the preload rather than inside qv. Usage: unwind_verify.sh PRELOAD
set -euo pipefail
# Each run below sets the QV_* settings it needs; none come from whoever runs the test.
while IFS= read -r name; do unset "$name"; done < <(compgen -e -X '!QV_*')
preload=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

check() {
  local label=$1
  shift
  if ! timeout 120 env LD_PRELOAD="$preload" QV_STACKS=16 QV_INTERNAL_UNWIND_VERIFY=1 "$@" \
    >/dev/null 2>"$work/err"; then
    echo "FAIL: $label exited with a failure"
    failed=1
  fi
  # One line per process: "qv: unwind verify: N stacks walked both ways, D differ; F by ..."
  local lines compared differing started wrong
  lines=$(grep -c '^qv: unwind verify: ' "$work/err" || true)
  compared=$(sed -n 's/^qv: unwind verify: \([0-9]*\) stacks.*/\1/p' "$work/err" |
    awk '{ s += $1 } END { print s + 0 }')
  differing=$(sed -n 's/.*, \([0-9]*\) differ;.*/\1/p' "$work/err" | awk '{ s += $1 } END { print s + 0 }')
  # The preload notes where the program called it, and the walks begin there.
  started=$(sed -n 's/.*, \([0-9]*\) begun where the program called$/\1/p' "$work/err" |
    awk '{ s += $1 } END { print s + 0 }')
  # A stack found through the walk's note of it must be the frames captured.
  wrong=$(sed -n "s/.* differ; \([0-9]*\) stored under another stack's note;.*/\1/p" "$work/err" |
    awk '{ s += $1 } END { print s + 0 }')
  if [ "$lines" -eq 0 ] || [ "$compared" -eq 0 ] || [ "$differing" -ne 0 ] || [ "$started" -eq 0 ] ||
    [ "$wrong" -ne 0 ] || ! grep -q "stored under another stack's note" "$work/err"; then
    echo "FAIL: $label: $lines processes, $compared stacks compared, $differing differ, $wrong stored under another stack's note, $started begun where the program called"
    head -n 20 "$work/err"
    failed=1
  else
    echo "$label: $compared stacks walked both ways in $lines processes, none differ; $started begun where the program called"
  fi
}

check "lua5.4" lua5.4 "$here/tables_and_strings.lua" 1
cp "$here/inventory.sql" "$work/inventory.sql"
check "sqlite3 (memory)" sqlite3 :memory: ".read $work/inventory.sql"
check "python3" env PYTHONMALLOC=malloc /usr/bin/python3 -c \
  'import json, re; d = [{"k": str(i), "v": [i] * 8} for i in range(20000)]
s = json.dumps(d); assert len(json.loads(s)) == 20000; re.findall(r"\d+", s)'
exit $failed
