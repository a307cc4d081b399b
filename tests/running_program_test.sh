#!/usr/bin/env bash
# Checks of a running program, as an operator makes them: a server-like program (see
# helpers/running/server.c) under the qv command gets signals or a timer while it serves, and each
# check must report exactly what was lost since the last, the program going on and ending with
# its own status; a program with a handler of its own for the signal keeps it; profiles per check
# and their comparison. Usage: running_program_test.sh QV SERVER
set -uo pipefail
qv=$(realpath "$1")
server=$(realpath "$2")
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
for name in $(env | sed -n 's/^\(QV_[A-Z_]*\)=.*/\1/p'); do unset "$name"; done

fail() {
  echo "FAIL: $*"
  failed=1
}

# wait_for FILE TEXT [COUNT]: until FILE holds COUNT lines with TEXT (1 by default), 20 s at most.
wait_for() {
  local count=${3:-1}
  for _ in $(seq 400); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$count" ] && return 0
    sleep 0.05
  done
  fail "waited in vain for $count of '$2' in $1"
  return 1
}

# start ARGS...: the server under qv, its requests through a pipe on descriptor 3.
start() {
  rm -f requests out err
  mkfifo requests
  "$qv" --report "$@" -- "$server" <requests >out 2>err &
  launcher=$!
  exec 3>requests
}

# requests N: N more requests, waited for.
handled=0
requests() {
  for _ in $(seq "$1"); do echo request >&3; done
  handled=$((handled + $1))
  wait_for out "^handled $handled\$"
}

# The launcher's tree names the process on every line of its reports; the checks below read them
# without that name.
finish() {
  echo quit >&3
  exec 3>&-
  wait "$launcher"
  status=$?
  handled=0
  for file in err report.txt; do
    [ -f "$file" ] && sed -i -E 's/^qv: [^ []+\[[0-9]+\]: /qv: /' "$file"
  done
  return 0
}

# The lines of check N alone (from its heading to its total line).
check_lines() {
  sed -n "/^qv: leak check $1 /,/lost in all/p" err
}

# --- Two signals: each check lists the blocks lost since the last, exactly -------------------
start --check-on USR2
requests 3
kill -USR2 "$launcher"
wait_for err "lost in all"
requests 2
kill -USR2 "$launcher"
wait_for err "lost in all" 2
finish
[ "$status" = 3 ] || fail "signals: status $status, not the program's 3"
check_lines 1 | grep -q "^qv: leak check 1 (SIGUSR2) of process [0-9]* at " ||
  fail "signals: no heading of check 1"
[ "$(check_lines 1 | grep -c 'directly lost')" = 1 ] || fail "signals: check 1 has not one group"
check_lines 1 | grep -q "^qv: 300 bytes in 3 blocks directly lost at lose_one_block .*server.c:" ||
  fail "signals: check 1 does not list the 3 lost blocks at lose_one_block"
check_lines 1 | grep -q "^qv: 300 bytes in 3 blocks newly lost; 300 bytes in 3 blocks lost in all" ||
  fail "signals: check 1's total"
[ "$(check_lines 2 | grep -c 'directly lost')" = 1 ] || fail "signals: check 2 has not one group"
check_lines 2 | grep -q "^qv: 200 bytes in 2 blocks directly lost at lose_one_block " ||
  fail "signals: check 2 does not list only the 2 new blocks"
check_lines 2 | grep -q "^qv: 200 bytes in 2 blocks newly lost; 500 bytes in 5 blocks lost in all" ||
  fail "signals: check 2's total"
grep -q "grow_cache" err && fail "signals: the reachable cache is reported"
grep -q "^qv: 500 bytes in 5 blocks lost in all" err || fail "signals: the exit report changed"
[ "$(grep -c '^handled' out)" = 5 ] || fail "signals: the program did not serve every request"

# --- A program with a handler of its own keeps it, and is told -------------------------------
start --check-on SIGUSR2
echo own >&3
wait_for out "own handler installed"
requests 1
kill -USR2 "$launcher"
wait_for err "handles SIGUSR2 itself"
sleep 0.3
finish
[ "$status" = 3 ] || fail "own handler: status $status"
grep -q "^own handler ran 1 times" out || fail "own handler: the program's handler did not run"
[ "$(grep -c '^qv: the program handles SIGUSR2 itself and keeps its handler' err)" = 1 ] ||
  fail "own handler: not told once"
grep -q "^qv: leak check" err && fail "own handler: a check ran on the program's signal"

# --- A timer: every check lists only what is new, and together they list every lost block ----
start --stacks 0 --check-every 200ms
requests 1
wait_for err "leak check 1 (every 200ms)"
wait_for err "lost in all"
requests 2
wait_for err "lost in all (300 directly"
finish
[ "$status" = 3 ] || fail "timer: status $status"
newly=$(sed -n 's/^qv: \([0-9]*\) bytes in [0-9]* blocks\{0,1\} newly lost;.*/\1/p' err |
  paste -sd+ | bc)
[ "$newly" = 300 ] || fail "timer: the checks listed $newly bytes as new, not 300"
[ "$(grep -c '^qv: 100 bytes in 1 block directly lost at' err)" -ge 1 ] ||
  fail "timer: no check listed a lost block"

# --- Profiles per check, and which stack grew most ------------------------------------------
start --check-on USR2 --profile "$work/prof"
requests 2
kill -USR2 "$launcher"
wait_for err "profile 1 written to $work/prof.1"
requests 5
kill -USR2 "$launcher"
wait_for err "profile 2 written to $work/prof.2"
finish
for n in 1 2; do
  for suffix in peak.folded allocations.folded txt svg; do
    [ -s "prof.$n.$suffix" ] || fail "profiles: no prof.$n.$suffix"
  done
  # The server releases no block before its next allocation: its temporary profile is empty.
  [ -f "prof.$n.temporary.folded" ] || fail "profiles: no prof.$n.temporary.folded"
done
[ -s prof.txt ] || fail "profiles: no final profile"
# What qv allocates for a check (the symboliser naming the report's frames) is none of the
# program's: no stack of the profiles ends in the replaced malloc alone.
for file in prof.2.allocations.folded prof.allocations.folded prof.peak.folded; do
  ! grep -q '^malloc ' "$file" || fail "profiles: $file counts qv's own allocations"
done
"$qv" --profile-diff prof.1 prof.2.txt >diff 2>diff.err || fail "profiles: the diff failed"
sed -n 2,3p diff | grep -q "^+5000 bytes (2000 -> 7000)" || fail "profiles: the cache's growth is not first"
sed -n 3p diff | grep -q "#0 grow_cache" || fail "profiles: the first stack is not grow_cache's"
grep -q "^+500 bytes" diff || fail "profiles: the lost blocks' growth is not listed"
"$qv" --profile-diff prof.1 missing >/dev/null 2>diff.err
[ $? = 1 ] && grep -q "^qv: cannot read the profile missing" diff.err ||
  fail "profiles: a missing profile is not said"

# --- With --output, the checks and the exit report go to the file, in order ----------------
echo stale >report.txt
start --check-on USR2 --output "$work/report.txt"
requests 1
kill -USR2 "$launcher"
wait_for report.txt "lost in all"
finish
[ "$status" = 3 ] || fail "output: status $status"
grep -q stale report.txt && fail "output: the file of an earlier run was kept"
[ "$(grep -c 'lost in all' report.txt)" = 2 ] || fail "output: not the check and the exit report"
head -1 report.txt | grep -q "^qv: leak check 1 " || fail "output: the check is not first"
grep -q "^qv: " err && fail "output: a report went to standard error"

# --- Bad spellings: the launcher's usage error, the library's one rule ---------------------
for bad in "--check-on KILL" "--check-on" "--check-on SEGV" "--check-every 10" \
  "--check-every 0s" "--check-every 25h" "--check-every 5x"; do
  # shellcheck disable=SC2086
  "$qv" $bad -- true 2>usage.err
  code=$?
  { [ "$code" = 2 ] && [ "$(wc -l <usage.err)" = 1 ]; } || fail "usage: '$bad' gives $code"
done
echo quit | QV_LEAKS_SIGNAL=KILL QV_LEAKS_EVERY=soon "$qv" --report -- "$server" >/dev/null 2>lib.err
grep -q "^qv: QV_LEAKS_SIGNAL=KILL is not a signal" lib.err || fail "settings: a bad signal is not named"
grep -q "^qv: QV_LEAKS_EVERY=soon is not a duration" lib.err || fail "settings: a bad duration is not named"
grep -q "^qv: leak check" lib.err && fail "settings: a check ran with bad settings"

exit $failed
