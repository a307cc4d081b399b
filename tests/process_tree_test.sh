#!/usr/bin/env bash
# The launcher in front of whole process trees, as a user puts it in front of a test suite.
# Usage: process_tree_test.sh QV HELPERS SOURCE
# QV is the built launcher, HELPERS the folder of the tree_* programs (tests/helpers/tree, built
# with debug information and without qv) and launcher_planted_leak, SOURCE the repository. Every
# run has a time limit; process ids in the reports are compared as PID.
set -uo pipefail
while IFS= read -r name; do unset "$name"; done < <(compgen -e -X '!QV_*')
qv=$(realpath "$1")
helpers=$(realpath "$2")
source=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
limit=120

fail() {
  echo "FAIL: $*"
  failed=1
}

# run OUT ERR COMMAND...: runs COMMAND with a time limit; its status in $status.
run() {
  local out=$1 err=$2
  shift 2
  status=0
  timeout $limit "$@" >"$out" 2>"$err" || status=$?
}

# The line of a helper's source that holds TEXT.
line_of() { grep -n -F "$2" "$source/tests/helpers/tree/$1" | head -n 1 | cut -d: -f1; }

# same NAME EXPECTED ACTUAL: the two texts must be equal; the difference is shown when not.
same() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff -u <(printf '%s\n' "$2") <(printf '%s\n' "$3")
  fi
}

# What a report says with the process ids made PID and the addresses ADDR.
without_pids() { sed -E -e 's/\[[0-9]+\]/[PID]/g' -e 's/0x[0-9a-f]+/ADDR/g' "$1"; }

# --- A report read top down: direct before indirect, heads named by the program's frames --------
src=tests/helpers/tree/two_mistakes.c
run "$work/out" "$work/err" "$qv" -- "$helpers/tree_two_mistakes"
p="qv: tree_two_mistakes[PID]:"
expected="$p 64 bytes in 1 block directly lost at print $src:$(line_of two_mistakes.c 'malloc(64)')
$p     #0 main $src:$(line_of two_mistakes.c 'print(document)')
$p 32 bytes in 1 block directly lost at new_node $src:$(line_of two_mistakes.c 'every node')
$p     #0 parse $src:$(line_of two_mistakes.c 'the document')
$p     #1 main $src:$(line_of two_mistakes.c '= parse(names')
$p 130 bytes in 4 blocks indirectly lost at copy_name $src:$(line_of two_mistakes.c 'member'"'"'s name')
$p     #0 parse $src:$(line_of two_mistakes.c 'copy_name(names[i])')
$p     #1 main $src:$(line_of two_mistakes.c '= parse(names')
$p 128 bytes in 4 blocks indirectly lost at new_node $src:$(line_of two_mistakes.c 'every node')
$p     #0 parse $src:$(line_of two_mistakes.c 'a member')
$p     #1 main $src:$(line_of two_mistakes.c '= parse(names')
$p 354 bytes in 10 blocks lost in all (96 directly, 258 indirectly); 4096 bytes in 1 block still reachable
$p exit status 23 for lost memory"
same two-mistakes-status 23 "$status"
same two-mistakes-report "$expected" "$(without_pids "$work/err")"

# --- A process tree of small programs: every one checked, one summary, the status the tree earns --
leak=$helpers/launcher_planted_leak
clean=$helpers/tree_clean
workers=$helpers/tree_workers
planted=tests/helpers/launcher/planted_leak.c
planted_line=$(grep -n 'the planted leak' "$source/$planted" | cut -d: -f1)
planted_call=$(grep -n 'make_note("lost")' "$source/$planted" | cut -d: -f1)
q="qv: launcher_planted_leak[PID]:"
leak_report="$q 40 bytes in 1 block directly lost at make_note $planted:$planted_line
$q     #0 main $planted:$planted_call
$q 40 bytes in 1 block lost in all (40 directly, 0 indirectly); 0 bytes in 0 blocks still reachable"
leak_summary="qv:   launcher_planted_leak[PID]: 40 bytes in 1 block lost, first at make_note $planted:$planted_line"

# tree NAME STATUS STDERR QV-ARGS... -- COMMAND...: the tree's status and its whole standard error.
tree() {
  local name=$1 want_status=$2 want_err=$3
  shift 3
  run "$work/out" "$work/err" "$qv" "$@"
  same "$name-status" "$want_status" "$status"
  same "$name-report" "$want_err" "$(without_pids "$work/err")"
}

# The last command's 0 does not hide the leak of an earlier one.
tree shell-last-command-wins 23 "$leak_report
$q exit status 23 for lost memory
qv: summary: 3 processes checked, 1 lost memory
$leak_summary
qv: exit status 23 for lost memory in 1 process" -- bash -c "$leak; $clean; true"
same shell-output clean "$(cat "$work/out")"

# At any depth: a shell that runs a shell that runs the leaking program.
tree nested 23 "$leak_report
$q exit status 23 for lost memory
qv: summary: 4 processes checked, 1 lost memory
$leak_summary
qv: exit status 23 for lost memory in 1 process" -- bash -c "bash -c '$leak; true'; $clean; true"

# A clean tree: one summary line, and nothing that a pattern for lost memory matches.
tree clean-tree 0 "qv: summary: 3 processes checked, no leaks" -- bash -c "$clean; $clean; true"
if grep -q 'qv: .* lost' "$work/err"; then fail "clean-tree: matches qv: .* lost"; fi

# The program's own failure stands.
tree own-status-kept 3 "$leak_report
$q exit status 23 for lost memory
qv: summary: 2 processes checked, 1 lost memory
$leak_summary" -- bash -c "$leak; exit 3"

# --report keeps the status and still sums the tree up; --exit-code sets the tree's status.
tree report-only 0 "$leak_report
qv: summary: 2 processes checked, 1 lost memory
$leak_summary" --report -- bash -c "$leak; true"
tree exit-code 42 "$leak_report
$q exit status 42 for lost memory
qv: summary: 2 processes checked, 1 lost memory
$leak_summary
qv: exit status 42 for lost memory in 1 process" --exit-code 42 -- bash -c "$leak; true"

# Misuse fails the tree as lost memory does, and the summary lists a process that only misused
# memory by its errors, after those that lost some; a process that did both is listed once.
planted_at() { echo "$planted:$(grep -n "$1" "$source/$planted" | cut -d: -f1)"; }
double_free_report="$q double free of a block of 40 bytes at ADDR (made by malloc, released again by free)
$q     #0 main $(planted_at 'the planted double free')
$q   allocated at
$q     #0 make_note $(planted_at 'the planted leak')
$q     #1 main $(planted_at 'make_note("lost")')
$q   first released at
$q     #0 main $(planted_at 'the first release')
$q 1 error (1 double free)"
tree misuse-only 23 "$double_free_report
$q exit status 23 for memory errors
qv: summary: 3 processes checked, 1 with memory errors
qv:   launcher_planted_leak[PID]: 1 error (1 double free)
qv: exit status 23 for memory errors in 1 process" -- bash -c "$leak twice; $clean; true"
# The same with a SARIF log, which the launcher writes from the tree's verdicts before its status.
tree misuse-only-with-sarif 23 "$double_free_report
$q exit status 23 for memory errors
qv: summary: 3 processes checked, 1 with memory errors
qv:   launcher_planted_leak[PID]: 1 error (1 double free)
qv: SARIF log written to $work/tree.sarif
qv: exit status 23 for memory errors in 1 process" --output "$work/tree.sarif" -- bash -c "$leak twice; $clean; true"
tree lost-and-misused 23 "$leak_report
$q exit status 23 for lost memory
$q double free of a block of 24 bytes at ADDR (made by malloc, released again by free)
$q     #0 main $(planted_at 'the other double free')
$q   allocated at
$q     #0 main $(planted_at 'malloc(24)')
$q   first released at
$q     #0 main $(planted_at 'free(other)')
$q 1 error (1 double free)
$q 40 bytes in 1 block directly lost at make_note $planted:$planted_line
$q     #0 main $planted:$planted_call
$q 40 bytes in 1 block lost in all (40 directly, 0 indirectly); 4096 bytes in 1 block still reachable
$q exit status 23 for lost memory and memory errors
$double_free_report
$q exit status 23 for memory errors
qv: summary: 4 processes checked, 2 lost memory, 2 with memory errors
$leak_summary
$leak_summary; 1 error (1 double free)
qv:   launcher_planted_leak[PID]: 1 error (1 double free)
qv: exit status 23 for lost memory and memory errors in 3 processes" \
  -- bash -c "$leak; $leak lost-and-twice >/dev/null; $leak twice >/dev/null; true"
tree misuse-report-only 0 "$double_free_report
qv: summary: 2 processes checked, 1 with memory errors
qv:   launcher_planted_leak[PID]: 1 error (1 double free)" --report -- bash -c "$leak twice; true"

# Forked workers, each checked with --children: the runner's 0 does not hide their leaks, and
# the summary lists them most bytes first.
w="qv: tree_workers[PID]:"
worker_report() {
  echo "$w $1 directly lost at work tests/helpers/tree/workers.c:$(line_of workers.c 'a worker'"'"'s leak')
$w     #0 main tests/helpers/tree/workers.c:$(line_of workers.c 'work(i)')
$w $1 lost in all (${1%% *} directly, 0 indirectly); 0 bytes in 0 blocks still reachable
$w exit status 23 for lost memory"
}
at_work="first at work tests/helpers/tree/workers.c:$(line_of workers.c 'a worker'"'"'s leak')"
tree forked-workers 23 "$(worker_report "24 bytes in 1 block")
$(worker_report "48 bytes in 2 blocks")
$(worker_report "72 bytes in 3 blocks")
qv: summary: 4 processes checked, 3 lost memory
qv:   tree_workers[PID]: 72 bytes in 3 blocks lost, $at_work
qv:   tree_workers[PID]: 48 bytes in 2 blocks lost, $at_work
qv:   tree_workers[PID]: 24 bytes in 1 block lost, $at_work
qv: exit status 23 for lost memory in 3 processes" --children -- "$workers" 3
same forked-workers-output "3 of 3 workers failed" "$(cat "$work/out")"
# Without --children the workers are not checked: the runner alone is, and it is clean.
tree workers-unchecked 0 "" -- "$workers" 3
same workers-unchecked-output "0 of 3 workers failed" "$(cat "$work/out")"

# --- Choosing what is checked: programs and modules left alone, or only some checked -----------
tree ignore-program 0 "qv: summary: 2 processes checked, no leaks" \
  --ignore program:launcher_planted_leak -- bash -c "$leak; $clean; true"
tree ignore-program-pattern 0 "qv: summary: 2 processes checked, no leaks" \
  --ignore 'program:launcher_*' -- bash -c "$leak; $clean; true"
tree only 0 "" --only 'tree_*' -- bash -c "$leak; $clean; true"
tree only-matching 23 "$leak_report
$q exit status 23 for lost memory
qv: summary: 2 processes checked, 1 lost memory
$leak_summary
qv: exit status 23 for lost memory in 1 process" --only 'tree_*,launcher_planted_*' -- bash -c "$leak; $clean; true"
# A module by its file name: the program's own module holds the frame that made the block; a
# part of the name names nothing.
tree ignore-module 0 "" --ignore module:launcher_planted_leak -- "$leak"
run "$work/out" "$work/err" "$qv" --ignore module:launcher_planted -- "$leak"
same ignore-module-part 23 "$status"

# --- Ends that no finaliser sees: _exit is checked, a signal's end is counted ---------------
ends=$helpers/tree_ends
e="qv: tree_ends[PID]:"
ends_at="tests/helpers/tree/ends.c"
ends_report() { # BYTES CALL-LINE-TEXT REACHABLE
  echo "$e $1 bytes in 1 block directly lost at lose $ends_at:$(line_of ends.c 'the lost block')
$e     #0 main $ends_at:$(line_of ends.c "$2")
$e $1 bytes in 1 block lost in all ($1 directly, 0 indirectly); $3 still reachable
$e exit status 23 for lost memory"
}
ends_summary="qv:   tree_ends[PID]: 16 bytes in 1 block lost, first at lose $ends_at:$(line_of ends.c 'the lost block')"
for how in _exit _Exit; do
  tree "ends-$how" 23 "$(ends_report 16 'lose(16)' '0 bytes in 0 blocks')
qv: summary: 2 processes checked, 1 lost memory
$ends_summary
qv: exit status 23 for lost memory in 1 process" -- bash -c "$ends $how; true"
done
tree ends-clean-exit 0 "qv: summary: 2 processes checked, no leaks" -- bash -c "$ends clean_exit; true"
# A process that a signal ends is counted, not failed for (a test may crash on purpose); the
# shell's own line about it is left out of the comparison.
for signal in SEGV KILL; do
  run "$work/out" "$work/err" "$qv" -- bash -c "$ends ${signal,,}; $clean; true"
  same "ends-$signal-status" 0 "$status"
  same "ends-$signal-report" "qv: summary: 3 processes checked, no leaks, 1 killed by a signal
qv:   tree_ends[PID]: killed by SIG$signal before its check" "$(without_pids "$work/err" | grep -v '^bash: ')"
done
# Beside a process that lost memory, most bytes first, and the status the leak earns.
run "$work/out" "$work/err" "$qv" -- bash -c "$ends segv; $leak; true"
same ends-beside-leak-status 23 "$status"
same ends-beside-leak-summary "qv: summary: 3 processes checked, 1 lost memory, 1 killed by a signal
$leak_summary
qv:   tree_ends[PID]: killed by SIGSEGV before its check
qv: exit status 23 for lost memory in 1 process" "$(without_pids "$work/err" | grep -v '^bash: ' | grep -vF "$q")"
# A forked child's _exit under --children: checked, and the parent's buffered line is not
# written twice (_exit flushes nothing, nor does the check). A child made by vfork is not.
tree ends-fork-exit 23 "$(ends_report 32 'lose(32)' '0 bytes in 0 blocks')
$(ends_report 16 'lose(16)' '4096 bytes in 1 block')
qv: summary: 2 processes checked, 2 lost memory
qv:   tree_ends[PID]: 32 bytes in 1 block lost, first at lose $ends_at:$(line_of ends.c 'the lost block')
$ends_summary" --children -- "$ends" fork_exit
same ends-fork-exit-output parent "$(cat "$work/out")"
tree ends-vfork-exit 23 "$(ends_report 16 'lose(16)' '0 bytes in 0 blocks')" --children -- "$ends" vfork_exit

# --- Reports interleaved: each process's lines are picked out by its name and id --------------
run "$work/out" "$work/err" "$qv" --children -- "$workers" 8
same interleaved-status 23 "$status"
for pid in $(grep -o '^qv: tree_workers\[[0-9]*\]:' "$work/err" | sort -u | grep -o '[0-9]*'); do
  lines=$(grep -c "^qv: tree_workers\[$pid\]: " "$work/err")
  [ "$lines" = 4 ] || fail "interleaved: process $pid has $lines lines, not 4"
done
[ "$(grep -c '^qv: tree_workers\[[0-9]*\]: exit status 23' "$work/err")" = 8 ] ||
  fail "interleaved: not every worker reported"

# --- make and ctest of a small C project: the toolchain left alone, a leaking test fails it -----
proj=$work/project
mkdir -p "$proj"
cat >"$proj/util.c" <<'SOURCE'
#include <stdlib.h>
char *make_buffer(int size) { return malloc(size); }
SOURCE
cat >"$proj/test_ok.c" <<'SOURCE'
#include <stdlib.h>
char *make_buffer(int size);
int main(void) { free(make_buffer(8)); return 0; }
SOURCE
cat >"$proj/test_leak.c" <<'SOURCE'
#include <stdlib.h>
#include <string.h>
char *make_buffer(int size);
int main(int argc, char **argv) {
    char *buffer = make_buffer(16);
    if (argc > 1 && strcmp(argv[1], "free") == 0) free(buffer);
    return 0;
}
SOURCE
printf '%s\n' 'CFLAGS = -g -O0' 'all: test_ok test_leak' \
  'test_ok: test_ok.o util.o' '	$(CC) -o $@ $^' 'test_leak: test_leak.o util.o' '	$(CC) -o $@ $^' \
  'check: all' '	./test_ok' '	./test_leak $(HOW)' >"$proj/Makefile"
toolchain=program:cc,program:gcc*,program:*-gcc-*,program:as,program:ld,program:ld.bfd,program:collect2
leak_line="first at make_buffer $proj/util.c:2"
run "$work/out" "$work/err" "$qv" --ignore "$toolchain" -- make -C "$proj" -j4 check
same make-status 2 "$status"
[ -x "$proj/test_ok" ] && [ -x "$proj/test_leak" ] || fail "make: the project was not built"
grep -qE '^qv: summary: [0-9]+ processes checked, 1 lost memory$' "$work/err" ||
  fail "make: no summary with one process that lost memory"
grep -qxE "qv:   test_leak\[[0-9]+\]: 16 bytes in 1 block lost, $leak_line" "$work/err" ||
  fail "make: the summary does not name the leaking test"
run "$work/out" "$work/err" "$qv" --ignore "$toolchain" -- make -C "$proj" check HOW=free
same make-clean-status 0 "$status"
grep -qE '^qv: summary: [0-9]+ processes checked, no leaks$' "$work/err" || fail "make: no clean summary"
grep -q 'qv: .* lost' "$work/err" && fail "make: a clean run matches qv: .* lost"

printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(small C)' \
  'add_library(util STATIC util.c)' 'foreach(name test_ok test_leak)' \
  '  add_executable(${name} ${name}.c)' '  target_link_libraries(${name} util)' 'endforeach()' \
  'enable_testing()' 'add_test(NAME ok COMMAND test_ok)' 'add_test(NAME leak COMMAND test_leak)' \
  'add_test(NAME leak_fixed COMMAND test_leak free)' >"$proj/CMakeLists.txt"
if cmake -S "$proj" -B "$proj/build" -DCMAKE_BUILD_TYPE=Debug >/dev/null &&
  cmake --build "$proj/build" >/dev/null; then
  run "$work/out" "$work/err" "$qv" -- ctest --test-dir "$proj/build" -j2
  same ctest-status 8 "$status"
  grep -q '^2/3\|^3/3\|leak .*Failed' "$work/out" || fail "ctest: the leaking test did not fail"
  grep -qxE 'qv: summary: 4 processes checked, 1 lost memory' "$work/err" ||
    fail "ctest: not ctest and its three tests checked"
  grep -qxE "qv:   test_leak\[[0-9]+\]: 16 bytes in 1 block lost, $leak_line" "$work/err" ||
    fail "ctest: the summary does not name the leaking test"
else
  fail "ctest: the project could not be built"
fi

# --- Lambdas and local classes named by function and line, as addr2line names them ----------
run "$work/out" "$work/err" "$qv" -- "$helpers/tree_lambdas"
same lambdas-status 23 "$status"
l="qv: tree_lambdas[PID]:"
src=tests/helpers/tree/lambdas.cpp
without_pids "$work/err" >"$work/lambdas"
for head in "48 bytes in 1 block directly lost at main::{lambda()#1}::operator()() const $src:$(line_of lambdas.cpp 'the thread'"'"'s leak')" \
  "40 bytes in 1 block directly lost at main::Local::make() $src:$(line_of lambdas.cpp 'the local class'"'"'s leak')" \
  "32 bytes in 1 block directly lost at main::{lambda()#2}::operator()() const $src:$(line_of lambdas.cpp 'the task'"'"'s leak')"; do
  grep -qxF "$l $head" "$work/lambdas" || fail "lambdas: no line '$head'"
done
grep -q "tree_lambdas+0x" "$work/lambdas" && fail "lambdas: a frame of the program named by its offset"

if [ "$failed" = 0 ]; then
  echo "all process tree checks passed"
fi
exit "$failed"
