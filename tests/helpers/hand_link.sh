#!/bin/sh
# A C program that drops a block, linked by hand against the installed static library with
# exactly "-lqv -pthread": the exit gate comes with the manager and fails it, naming its line.
#   hand_link.sh <build dir> <leaking program's source> <expected line>
set -eu
build=$1 source=$2 expected=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cp "$source" "$work/leak.c"
cd "$work"
cc leak.c -I"$work/prefix/include" -L"$work/prefix/lib" -lqv -pthread -o leak
status=0
env $(env | sed -n 's/^\(QV_[A-Za-z0-9_]*\)=.*/-u \1/p') QV_LEAKS=fail ./leak 2>err || status=$?
cat err
[ "$status" -eq 23 ] || { echo "exit status $status, not 23"; exit 1; }
grep -qxF "$expected" err || { echo "no line: $expected"; exit 1; }
