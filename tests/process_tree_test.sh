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

# What a report says with the process ids made PID.
without_pids() { sed -E 's/\[[0-9]+\]/[PID]/g' "$1"; }

# --- A report read top down: direct before indirect, heads named by the program's frames --------
src=tests/helpers/tree/two_mistakes.c
run "$work/out" "$work/err" "$qv" -- "$helpers/tree_two_mistakes"
p="qv:"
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

if [ "$failed" = 0 ]; then
  echo "all process tree checks passed"
fi
exit "$failed"
