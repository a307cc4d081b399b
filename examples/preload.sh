#!/bin/sh
# Programs that were never built for qv, under libqv_preload.so: tests/preload/leaking.c (built
# without qv) with its leak reported at exit, and Debian's Lua interpreter, which leaves nothing
# behind, under the failing gate.
cd "$(dirname "$0")/.." || exit 1
build=${QV_BUILD:-build/default}
LD_PRELOAD=$build/libqv_preload.so QV_LEAKS=report QV_STACKS=3 "$build/tests/preload_leaking" 2>&1
LD_PRELOAD=$build/libqv_preload.so QV_LEAKS=fail QV_STACKS=16 lua5.4 -e 'print(("x"):rep(3))'
echo "exit status $?"
