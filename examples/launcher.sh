#!/bin/sh
# What the launcher says of a program built without qv (tests/helpers/launcher/planted_leak.c,
# compiled with -g) that drops the only pointer to a 40-byte block: its output, the report with the
# frames that made the block, and the exit status it makes.
cd "$(dirname "$0")/.." || exit 1
build=${QV_BUILD:-build/default}
"$build/qv" -- "$build/tests/launcher_planted_leak" one 2>&1
echo "exit status $?"
