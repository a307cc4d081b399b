#!/bin/sh
# Warnings fail the build in the developers' presets, not in a plain configure of the tree (the
# way someone who packages or tries qv starts): the compile commands of each say so.
#   plain_configure.sh <source dir>
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source" -B "$work/plain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$work/plain.log" 2>&1 || { cat "$work/plain.log"; exit 1; }
if grep -q -- '-Werror' "$work/plain/compile_commands.json"; then
  echo "a plain build fails on warnings"; exit 1
fi
grep -q -- '-Wall' "$work/plain/compile_commands.json" || { echo "a plain build warns of nothing"; exit 1; }
(cd "$source" && cmake --preset default -B "$work/preset" >"$work/preset.log" 2>&1) ||
  { cat "$work/preset.log"; exit 1; }
grep -q -- '-Werror' "$work/preset/compile_commands.json" ||
  { echo "the default preset does not fail on warnings"; exit 1; }
