#!/usr/bin/env bash
# The qv command end to end, as a user runs it. Usage:
#   launcher_test.sh QV PLANTED_LEAK VERSION INPUTS full|usage
# QV is the built launcher, PLANTED_LEAK the program of helpers/launcher/planted_leak.c, VERSION
# the project's, INPUTS the folder of the preload tests' inputs. "usage" runs only what needs no
# preload (the sanitizer builds, whose preload cannot stand beside the sanitizer's allocator).
# Every program runs under a time limit. A case on the pending list below is run and reported but
# does not fail the test: it waits for a part of the library that is not in this build yet.
set -uo pipefail
# The settings the program sees are compared whole: none may come from whoever runs the test.
while IFS= read -r name; do unset "$name"; done < <(compgen -e -X '!QV_*')
qv=$(realpath "$1")
planted=$(realpath "$2")
version=$3
inputs=$4
mode=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
limit=60

# Cases that wait for the library, with what they wait for. Take a case off when it passes.
declare -A pending=()


# check NAME CONDITION...: every CONDITION (a shell command, evaluated) must succeed. A failed
# case is named with its first failed condition; a pending one does not fail the test.
check() {
  local name=$1 condition
  shift
  for condition in "$@"; do
    if ! eval "$condition"; then
      if [ -n "${pending[$name]:-}" ]; then
        echo "PENDING: $name (waits for ${pending[$name]}): $condition"
      else
        echo "FAIL: $name: $condition"
        failed=1
      fi
      return 1
    fi
  done
  if [ -n "${pending[$name]:-}" ]; then
    echo "NOTE: $name passes now: take it off the pending list"
  fi
}

# run OUT ERR COMMAND...: runs COMMAND with a time limit; its status in $status.
run() {
  local out=$1 err=$2
  shift 2
  status=0
  timeout $limit "$@" >"$out" 2>"$err" || status=$?
}

# The launcher's own status or the signal that ended it: "exit N" or "signal N".
ending_of() {
  /usr/bin/python3 -c '
import subprocess, sys
code = subprocess.run(sys.argv[1:], timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
print("signal %d" % -code if code < 0 else "exit %d" % code)' "$@"
}

one_qv_line() { [ "$(wc -l <"$1")" = 1 ] && grep -q '^qv: ' "$1"; }

# --- The command line: help, version, and usage errors as one line with status 2 -------------
run "$work/out" "$work/err" "$qv" --help
check help '[ "$status" = 0 ]' '[ ! -s "$work/err" ]' \
  'grep -q "^Usage: qv \[OPTIONS\] \[--\] PROGRAM" "$work/out"'
run "$work/out" "$work/err" "$qv" --version
check version '[ "$status" = 0 ]' '[ "$(cat "$work/out")" = "qv $version" ]'

# Each row: the arguments, then the start of the one line expected on standard error.
usage_errors=(
  "|qv: no program to run"
  "--|qv: no program to run"
  "--report|qv: no program to run"
  "--bogus true|qv: unknown option '--bogus'"
  "-x true|qv: unknown option '-x'"
  "--stacks|qv: --stacks needs a number of frames"
  "--stacks x true|qv: --stacks takes a number of frames from 0 to 32, not 'x'"
  "--stacks -1 true|qv: --stacks takes a number of frames from 0 to 32, not '-1'"
  "--stacks 33 true|qv: --stacks takes a number of frames from 0 to 32, not '33'"
  "--stacks=99999999999 true|qv: --stacks takes a number of frames from 0 to 32"
  "--exit-code 0 true|qv: --exit-code takes a status from 1 to 255, not '0'"
  "--exit-code 256 true|qv: --exit-code takes a status from 1 to 255, not '256'"
  "--exit-code=4x true|qv: --exit-code takes a status from 1 to 255, not '4x'"
  "--fail --report true|qv: --fail and --report exclude each other"
  "--output= true|qv: --output needs a file name, not an empty one"
  "--ignore|qv: --ignore needs a text"
  "--reachable=1 true|qv: unknown option '--reachable'"
  "--quarantine 1T true|qv: --quarantine takes a number of bytes (K, M or G may follow), not '1T'"
  "--quarantine=-1 true|qv: --quarantine takes a number of bytes (K, M or G may follow), not '-1'"
  "--quarantine|qv: --quarantine needs a number of bytes"
)
for row in "${usage_errors[@]}"; do
  read -r -a args <<<"${row%%|*}"
  expected=${row#*|}
  run "$work/out" "$work/err" "$qv" "${args[@]}"
  check "usage: ${row%%|*}" '[ "$status" = 2 ]' 'one_qv_line "$work/err"' \
    'grep -q -F -- "$expected" "$work/err"' '[ ! -s "$work/out" ]'
done

[ "$mode" = usage ] && exit $failed

# --- Programs that cannot run: one line, the shells' statuses ------------------------------------
run "$work/out" "$work/err" "$qv" -- "$work/no such program"
check not-found '[ "$status" = 127 ]' 'one_qv_line "$work/err"'
run "$work/out" "$work/err" "$qv" -- no-such-program-on-the-path
check not-found-on-path '[ "$status" = 127 ]' 'one_qv_line "$work/err"'
printf 'not a program\n' >"$work/plain-file"
run "$work/out" "$work/err" "$qv" "$work/plain-file"
check not-executable '[ "$status" = 126 ]' 'one_qv_line "$work/err"'

# --- Arguments, streams and statuses pass through untouched -------------------------------------
arguments=("two words" "" "*" "--stacks" "-" '$HOME' "tab	in" "--")
printf '[%s]\n' "${arguments[@]}" >"$work/expected"
run "$work/out" "$work/err" "$qv" printf '[%s]\n' "${arguments[@]}"
check arguments '[ "$status" = 0 ]' 'cmp "$work/expected" "$work/out"' '[ ! -s "$work/err" ]'
run "$work/out" "$work/err" "$qv" --report --stacks 4 -- printf '[%s]\n' "${arguments[@]}"
check arguments-after-dashes '[ "$status" = 0 ]' 'cmp "$work/expected" "$work/out"'
printf 'line one\nline two\n' | timeout $limit "$qv" -- sh -c 'cat; echo to-stderr >&2' \
  >"$work/out" 2>"$work/err"
# The shell ends by _exit and is checked there, as cat is: the tree's summary follows.
check streams '[ "$(cat "$work/out")" = "$(printf "line one\nline two")" ]' \
  '[ "$(cat "$work/err")" = "$(printf "to-stderr\nqv: summary: 2 processes checked, no leaks")" ]'
check exit-status '[ "$(ending_of "$qv" -- sh -c "exit 7")" = "exit 7" ]'
check killed-by-signal '[ "$(ending_of "$qv" -- sh -c "kill -TERM \$\$")" = "signal 15" ]' \
  '[ "$(ending_of "$qv" -- sh -c "kill -USR1 \$\$")" = "signal 10" ]'

# Signals sent to the launcher reach the program: one that handles SIGUSR1 and exits 5, one that
# dies of SIGTERM.
signalled() { # SIGNAL PROGRAM...: sends SIGNAL to qv once the program has said "ready"
  local signal=$1
  shift
  "$qv" -- "$@" >"$work/sig.out" 2>&1 &
  local pid=$! tries
  for tries in $(seq 200); do
    grep -q ready "$work/sig.out" && break
    sleep 0.05
  done
  kill -"$signal" $pid
  for tries in $(seq 200); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL $pid 2>/dev/null && echo "qv still ran 10 s after SIG$signal"
  status=0
  wait $pid || status=$?
}
signalled USR1 sh -c 'trap "echo got USR1; exit 5" USR1; echo ready; while :; do sleep 0.05; done'
check forwarded-usr1 '[ "$status" = 5 ]' 'grep -qx "got USR1" "$work/sig.out"'
signalled TERM sh -c 'echo ready; exec sleep 30'
check forwarded-term '[ "$status" = $((128 + 15)) ]'

# --- The environment: the preload and the settings for the program only --------------------------
preload=$(cd "$(dirname "$qv")" && pwd -P)/libqv_preload.so
# (--report: grep -q leaves its buffers to the exit, which is not what is checked here.)
run "$work/out" "$work/err" env -u LD_PRELOAD "$qv" --report -- sh -c \
  'echo "$LD_PRELOAD"; tr "\0" "\n" </proc/$PPID/environ | grep -c "^LD_PRELOAD=";
   grep -c libqv_preload /proc/$PPID/maps; grep -q libqv_preload /proc/self/maps && echo loaded'
check preload-for-program-only '[ "$(cat "$work/out")" = "$(printf "%s\n" "$preload" 0 0 loaded)" ]'
run "$work/out" "$work/err" env LD_PRELOAD=libm.so.6 "$qv" -- sh -c 'echo "$LD_PRELOAD"'
check preload-prepended '[ "$(cat "$work/out")" = "$preload:libm.so.6" ]'

# The tree's verdict directory is the launcher's own, a new one each run: its name is compared as DIR.
settings() {
  grep -E '^(QV_|LD_PRELOAD=)' "$work/out" |
    sed -E 's|^QV_LEAKS_VERDICTS=/.*/qv-verdicts-[A-Za-z0-9]{6}$|QV_LEAKS_VERDICTS=DIR|' | LC_ALL=C sort
}
run "$work/out" "$work/err" env -u LD_PRELOAD QV_STACKS=3 QV_LEAKS=off QV_LEAKS_IGNORE=kept \
  "$qv" -- env
expected=$(printf '%s\n' "LD_PRELOAD=$preload" QV_LEAKS=fail QV_LEAKS_IGNORE=kept \
  QV_LEAKS_VERDICTS=DIR QV_STACKS=16)
check default-settings '[ "$(settings)" = "$expected" ]'
(cd "$work" && timeout $limit env -u LD_PRELOAD "$qv" --report --stacks 0 --reachable \
  --ignore a --ignore=b,c --only 't*' --only=u --output report-%p.txt --exit-code 9 --children \
  --profile=/tmp/p --quarantine 2M -- \
  env >"$work/out" 2>"$work/err")
expected=$(printf '%s\n' "LD_PRELOAD=$preload" QV_LEAKS=report QV_LEAKS_CHILDREN=1 \
  QV_LEAKS_EXITCODE=9 QV_LEAKS_IGNORE=a,b,c 'QV_LEAKS_ONLY=t*,u' \
  "QV_LEAKS_OUTPUT=$(cd "$work" && pwd)/report-%p.txt" QV_LEAKS_REACHABLE=1 QV_LEAKS_VERDICTS=DIR \
  QV_PROFILE=/tmp/p QV_QUARANTINE=2M QV_STACKS=0)
check all-settings '[ "$(settings)" = "$expected" ]'

# --- Real programs: a clean run reads and ends the same with and without qv ----------------------
same_with_and_without() { # NAME PROGRAM...
  local name=$1
  shift
  run "$work/plain.out" "$work/plain.err" "$@"
  plain=$status
  run "$work/qv.out" "$work/qv.err" "$qv" -- "$@"
  echo "$name: status $plain, $(wc -l <"$work/plain.out") lines plain; status $status under qv"
  check "$name" '[ "$status" = "$plain" ]' 'cmp "$work/plain.out" "$work/qv.out"' \
    'cmp "$work/plain.err" "$work/qv.err"' || head -n 3 "$work/qv.err"
}
cp "$inputs/inventory.sql" "$work/inventory.sql"
same_with_and_without lua5.4 lua5.4 "$inputs/tables_and_strings.lua" 3
same_with_and_without sqlite3 sqlite3 :memory: ".read $work/inventory.sql"
same_with_and_without xmllint xmllint --format "$inputs/catalogue.xml"
printf '%s\n' 'import json, threading' 'results = []' \
  'def work(n): results.append(sum(i * i for i in range(n)))' \
  'threads = [threading.Thread(target=work, args=(1000 * k,)) for k in range(4)]' \
  'for thread in threads: thread.start()' 'for thread in threads: thread.join()' \
  'print(json.dumps(sorted(results)))' >"$work/threads.py"
same_with_and_without python3 /usr/bin/python3 "$work/threads.py"

# --- A planted leak: status 23 and a report that names its line ---------------------------------
source_of_leak=$(dirname "$0")/helpers/launcher/planted_leak.c
# The preload records no site: the group's line names the program's frame that called malloc.
leak_head="40 bytes in 1 block directly lost at make_note tests/helpers/launcher/planted_leak.c:$(
  grep -n 'the planted leak' "$source_of_leak" | cut -d: -f1)"
leak_frame="#0 main tests/helpers/launcher/planted_leak.c:$(
  grep -n 'make_note("lost")' "$source_of_leak" | cut -d: -f1)"
run "$work/out" "$work/err" "$qv" "$planted" one "two words"
check planted-leak '[ "$status" = 23 ]' '[ "$(cat "$work/out")" = "$(printf "one\ntwo words")" ]' \
  'grep -qF "$leak_head" "$work/err"' 'grep -qF "$leak_frame" "$work/err"' \
  '! grep -qF "??:0" "$work/err"'
run "$work/out" "$work/err" "$qv" --report "$planted"
check report-only '[ "$status" = 0 ]' 'grep -qF "$leak_head" "$work/err"'
run "$work/out" "$work/err" "$qv" --stacks 0 "$planted"
check no-stacks '[ "$status" = 23 ]' '! grep -q "#0" "$work/err"'
run "$work/out" "$work/err" "$qv" "$planted" keep
check freed '[ "$status" = 0 ]' '[ ! -s "$work/err" ]'
run "$work/out" "$work/err" "$qv" --ignore make_note "$planted"
check ignore-by-frame '[ "$status" = 0 ]'

run "$work/out" "$work/err" "$qv" --exit-code 42 "$planted"
check exit-code '[ "$status" = 42 ]' \
  '[[ "$(tail -n 1 "$work/err")" =~ ^"qv: launcher_planted_leak["[0-9]+"]: exit status 42 for lost memory"$ ]]'
run "$work/out" "$work/err" "$qv" --output "$work/leaks-%p.txt" "$planted" printed
check output '[ "$status" = 23 ]' '[ ! -s "$work/err" ]' \
  'grep -qsF "$leak_head" "$work"/leaks-[0-9]*.txt'

# --- A planted double free: reported when it happens, counted before the leaks, failing the run --
# Each line of the process's own report is tagged with its program and pid in the launcher's tree.
tag='\(launcher_planted_leak\[[0-9]*\]: \)\{0,1\}'
free_frame="qv: ${tag}    #0 main tests/helpers/launcher/planted_leak\.c:$(
  grep -n 'the planted double free' "$source_of_leak" | cut -d: -f1)"
run "$work/out" "$work/err" "$qv" "$planted" twice
check double-free '[ "$status" = 23 ]' \
  'grep -qx "$free_frame" "$work/err"' \
  '[ "$(grep -c "^qv: ${tag}double free of a block of 40 bytes at " "$work/err")" = 1 ]' \
  'grep -qx "qv: \(launcher_planted_leak\[[0-9]*\]: \)\{0,1\}1 error (1 double free)" "$work/err"' \
  'tail -n 1 "$work/err" | grep -qx "qv: .*exit status 23 for memory errors"'
run "$work/out" "$work/err" "$qv" --report "$planted" twice
check double-free-report-only '[ "$status" = 0 ]' 'grep -qx "$free_frame" "$work/err"'
run "$work/out" "$work/err" "$qv" --output "$work/misuse-%p.txt" "$planted" twice
check double-free-output '[ "$status" = 23 ]' '[ ! -s "$work/err" ]' \
  'grep -qsx "$free_frame" "$work"/misuse-[0-9]*.txt' \
  'grep -qsx "qv: \(launcher_planted_leak\[[0-9]*\]: \)\{0,1\}1 error (1 double free)" "$work"/misuse-[0-9]*.txt'

# --- Profile files: one line for each written during the run, none for a stale one --------------
touch -d 2001-01-01 "$work/stale.txt"
run "$work/out" "$work/err" "$qv" --profile "$work/stale" -- sh -c ': >"$QV_PROFILE.svg"'
check profile-lines '[ "$(cat "$work/err")" = "qv: profile written to $work/stale.svg" ]'
run "$work/out" "$work/err" "$qv" --profile "$work/run-%p" -- \
  sh -c ': >"${QV_PROFILE%\%p}$$.peak.folded"; echo $$'
check profile-pid \
  '[ "$(cat "$work/err")" = "qv: profile written to $work/run-$(cat "$work/out").peak.folded" ]'
run "$work/out" "$work/err" "$qv" --profile "$work/heap" "$planted" keep
check profile '[ "$(grep -c "^qv: profile written to $work/heap\." "$work/err")" = 7 ]' \
  'grep -qx "qv: profile written to $work/heap.lost.folded" "$work/err"' \
  'grep -qx "qv: profile written to $work/heap.reachable.folded" "$work/err"'

exit $failed
