#!/usr/bin/env bash
# Secure execution reads no QV_* setting: PROGRAM (the stacks' environment test, which checks the
# depth its first block records against QV_TEST_DEPTH) is copied, and the copy made set-user-ID or
# set-group-ID to nobody, so that running it from here (root) is secure execution: the kernel
# sets AT_SECURE when the effective IDs differ from the real ones. The same copy without the bit
# is the control, which must read QV_STACKS. Usage: secure_execution.sh PROGRAM. Skipped (77)
# unless run as root, who alone can make such a program here.
set -euo pipefail
# Each run below sets the QV_* settings it needs; none come from whoever runs the test.
while IFS= read -r name; do unset "$name"; done < <(compgen -e -X '!QV_*')
program=$1
if [ "$(id -u)" != 0 ]; then
  echo "skipped: making a set-user-ID program of another user's takes root"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failed=0

fail() {
  echo "FAIL: $*"
  failed=1
}

cp "$program" "$work/plain"
if ! env QV_STACKS=5 QV_TEST_DEPTH=5 timeout 20 "$work/plain"; then
  fail "the plain copy does not record the 5 frames QV_STACKS asks for"
fi

for bits in u+s g+s; do
  failed_before=$failed
  cp "$program" "$work/secure"
  chown nobody:nogroup "$work/secure"
  chmod 755 "$work/secure"
  chmod "$bits" "$work/secure"
  status=0
  env QV_STACKS=5 QV_FILL=1 QV_LEAKS=fail QV_TEST_DEPTH=0 timeout 20 "$work/secure" \
    >"$work/out" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    fail "chmod $bits: QV_STACKS, QV_LEAKS or QV_FILL was read in secure execution (status $status)"
  fi
  # Values that would be named on standard error are not even looked at.
  env QV_STACKS=abc QV_FILL=maybe QV_LEAKS=never QV_TEST_DEPTH=0 timeout 20 "$work/secure" \
    >"$work/out" 2>&1 || fail "chmod $bits: QV_STACKS=abc failed in secure execution"
  if grep -q '^qv: ' "$work/out"; then
    fail "chmod $bits: settings were read in secure execution:"
    cat "$work/out"
  fi
  [ "$failed" = "$failed_before" ] && echo "chmod $bits: no QV_* setting read"
done
exit $failed
