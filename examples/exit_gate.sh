#!/bin/sh
# What the exit gate says of examples/finding_leaks.c: its report on standard error (the program's
# own output dropped) and the exit status it makes.
cd "$(dirname "$0")/.." || exit 1
QV_LEAKS=fail "${QV_BUILD:-build/default}/example_finding_leaks" 2>&1 >/dev/null
echo "exit status $?"
