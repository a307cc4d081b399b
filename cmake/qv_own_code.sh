#!/bin/sh
# The compiler launcher of qv's own code: compiles as asked, then renames the object's code
# sections to qv_text, so that a recorded call stack can tell qv's frames by address in whatever
# module the object ends up (the linker bounds the section). Usage: qv_own_code.sh OBJCOPY
# COMPILER ARGUMENTS...
objcopy=$1
shift
"$@" || exit $?
object=
previous=
for argument in "$@"; do
  [ "$previous" = -o ] && object=$argument
  previous=$argument
done
[ -n "$object" ] || exit 0
exec "$objcopy" --rename-section .text=qv_text --rename-section .text.unlikely=qv_text \
  --rename-section .text.hot=qv_text --rename-section .text.startup=qv_text \
  --rename-section .text.exit=qv_text "$object"
