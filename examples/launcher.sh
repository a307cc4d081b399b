#!/bin/sh
# What the launcher says of a program built without qv (tests/helpers/launcher/planted_leak.c,
# compiled with -g) that drops the only pointer to a 40-byte block: its output, the report with the
# frames that made the block, and the exit status it makes. Each report line names the program and
# its process id, which changes from run to run: it is shown here as 4242.
cd "$(dirname "$0")/.." || exit 1
build=${QV_BUILD:-build/default}
output=$("$build/qv" -- "$build/tests/launcher_planted_leak" one 2>&1)
status=$?
printf '%s\n' "$output" | sed -E 's/^qv: ([^ []*)\[[0-9]+\]:/qv: \1[4242]:/'
echo "exit status $status"
