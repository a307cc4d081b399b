#!/usr/bin/env bash
# Runs programs that were never built for qv under libqv_preload.so and checks that they behave
# exactly as they do without it. Usage: run.sh PRELOAD CASE [PROGRAM], PRELOAD "-" for a program
# that links the replacement in (qv::malloc_replace) and needs nothing preloaded.
#   programs  lua5.4, sqlite3 and xmllint on this folder's inputs: the same output and status
#             plain, preloaded, and preloaded with 16-frame stacks; and with QV_LEAKS=fail, with
#             and without stacks and the output in a file, none of them reports a leak (what they
#             leave at exit is the C library's own)
#   promises  PROGRAM (malloc_promises) preloaded, with and without stacks
#   leak      PROGRAM (leaking) preloaded with QV_LEAKS=report and QV_STACKS=16: its leak is
#             reported with the frames that lead to it, down to main
set -euo pipefail
# Each run below sets the QV_* settings it needs; none come from whoever runs the test.
while IFS= read -r name; do unset "$name"; done < <(compgen -e -X '!QV_*')
preload=$1
[ "$preload" = - ] && preload=
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "FAIL: $*"
  failed=1
}

# Runs "$@" plain and preloaded in the given environments; outputs and statuses must agree.
same_as_plain() {
  local label=$1
  shift
  local status=0
  timeout 60 "$@" >"$work/plain.out" 2>"$work/plain.err" || status=$?
  for environment in "QV_STACKS=0" "QV_STACKS=16"; do
    local preloaded=0
    timeout 60 env LD_PRELOAD="$preload" $environment "$@" >"$work/preloaded.out" \
      2>"$work/preloaded.err" ||
      preloaded=$?
    if [ "$preloaded" != "$status" ]; then
      fail "$label ($environment): status $preloaded, plain $status"
      cat "$work/preloaded.err"
    elif ! cmp -s "$work/plain.out" "$work/preloaded.out"; then
      fail "$label ($environment): output differs"
      diff "$work/plain.out" "$work/preloaded.out" | head -n 20
    fi
  done
  # Nothing the program leaves behind at exit may be reported as its leak: neither with stacks
  # nor without them, where only the C library's recognition of its streams' buffers keeps the
  # buffer of a standard output written to a file out of the report.
  for environment in "QV_STACKS=16" $gated_without_stacks; do
    local gated=0
    timeout 60 env LD_PRELOAD="$preload" QV_LEAKS=fail $environment "$@" >"$work/gated.out" \
      2>"$work/gated.err" ||
      gated=$?
    if [ "$gated" != "$status" ] || grep -q '^qv: ' "$work/gated.err"; then
      fail "$label ($environment): reported leaks under QV_LEAKS=fail (status $gated)"
      head -n 40 "$work/gated.err"
    fi
  done
  echo "$label: $(wc -l <"$work/plain.out") lines, status $status, the same under the preload"
}

case $case_name in
programs)
  gated_without_stacks="QV_STACKS=0"
  same_as_plain "lua5.4" lua5.4 "$here/tables_and_strings.lua" 3
  same_as_plain "lua5.4 -e" lua5.4 -e 'print(1)'
  gated_without_stacks="QV_STACKS=0"
  cp "$here/inventory.sql" "$work/inventory.sql"
  same_as_plain "sqlite3 (memory)" sqlite3 :memory: ".read $work/inventory.sql"
  # A database on disk, made once and then queried, so that both runs read the same file.
  sqlite3 "$work/inventory.db" ".read $work/inventory.sql" >/dev/null
  same_as_plain "sqlite3 (file)" sqlite3 -readonly "$work/inventory.db" \
    "SELECT count(*), round(avg(price), 3) FROM item; PRAGMA integrity_check;"
  same_as_plain "xmllint --format" xmllint --format "$here/catalogue.xml"
  same_as_plain "xmllint --noent --c14n" xmllint --noent --c14n "$here/catalogue.xml"
  ;;
promises)
  for environment in "QV_STACKS=0" "QV_STACKS=16"; do
    if ! timeout 60 env LD_PRELOAD="$preload" $environment "$3" >"$work/out" 2>&1; then
      fail "malloc_promises ($environment)"
    fi
    cat "$work/out"
  done
  ;;
leak)
  status=0
  timeout 60 env LD_PRELOAD="$preload" QV_LEAKS=report QV_STACKS=16 "$3" >"$work/out" \
    2>"$work/err" ||
    status=$?
  cat "$work/err"
  [ "$status" = 0 ] || fail "leaking: status $status"
  grep -qx 'hello, world' "$work/out" || fail "leaking: its own output"
  # The lines of leaking.c that the group's line and its frames must name.
  line_of() { grep -n -F "$1" "$here/leaking.c" | cut -d: -f1; }
  # The preload records no site: the group is named by the program's allocating frame.
  grep -qx "qv: 48 bytes in 1 block directly lost at make_greeting tests/helpers/preload/leaking.c:$(line_of '= malloc(48)')" \
    "$work/err" || fail "leaking: the leak's line"
  grep -qx "qv:     #0 greet tests/helpers/preload/leaking.c:$(line_of '= make_greeting(name)')" \
    "$work/err" || fail "leaking: its caller"
  grep -qx "qv:     #1 main tests/helpers/preload/leaking.c:$(line_of 'greet("world")')" "$work/err" ||
    fail "leaking: main"
  [ "$(grep -c 'bytes in' "$work/err")" = 2 ] || fail "leaking: one leak and the total expected"
  # main is the last frame shown: what starts the process below it is left out.
  [ "$(grep -c '^qv:     #' "$work/err")" = 2 ] || fail "leaking: frames below main shown"
  # Standard output goes to a file, whose buffer the C library keeps, and points to, until exit.
  grep -qx 'qv: 48 bytes in 1 block lost in all (48 directly, 0 indirectly); 4096 bytes in 1 block still reachable' \
    "$work/err" || fail "leaking: the total line"
  ;;
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac
exit $failed
