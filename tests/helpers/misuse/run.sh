#!/usr/bin/env bash
# Misuse planted one kind at a time (planted.c, planted.cpp), each run under the preload and
# linked with qv with QV_LEAKS=fail and 4-frame stacks: qv's lines on standard error and the exit
# status must be exactly those of the table below (addresses read ADDR, paths their file name
# alone). Then the quarantine's room, which bounds the memory that released blocks keep; and,
# where valgrind is installed, memcheck over the same programs built plain, which must report the
# same kind of error. Usage: run.sh PRELOAD PLANTED_C PLANTED_CXX LINKED_C LINKED_CXX
set -uo pipefail
preload=$1
declare -A program=([preload.c]=$2 [preload.cxx]=$3 [linked.c]=$4 [linked.cxx]=$5)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "FAIL: $*"
  failed=1
}

normalised() {
  sed -E -e 's/0x[0-9a-f]+/ADDR/g' -e 's#[^ ]*/(planted\.cp?p?:)#\1#g' "$1" | grep '^qv: '
}

# Runs one row: MODE (preload.c, linked.cxx, ...) CASE STATUS [VAR=VALUE...], the expected lines
# on standard input.
row() {
  local mode=$1 case_name=$2 expected_status=$3
  shift 3
  cat >"$work/expected"
  local -a runner=(env -i QV_LEAKS=fail QV_STACKS=4 "$@")
  [[ $mode == preload.* ]] && runner+=(LD_PRELOAD="$preload")
  local status=0
  timeout 60 "${runner[@]}" "${program[$mode]}" "$case_name" >"$work/out" 2>"$work/err" || status=$?
  normalised "$work/err" >"$work/got"
  if [ "$status" != "$expected_status" ]; then
    fail "$mode $case_name: status $status, expected $expected_status"
    cat "$work/err"
  elif ! diff -u "$work/expected" "$work/got" >"$work/diff"; then
    fail "$mode $case_name: lines differ"
    cat "$work/diff"
  elif [ "$(cat "$work/out")" != done ]; then
    fail "$mode $case_name: the program did not go on to its end"
  else
    echo "$mode $case_name: status $status, $(wc -l <"$work/got") lines as expected"
  fi
}

# Runs a row that finds one misuse: MODE CASE KIND [VAR=VALUE...], that misuse's lines on standard
# input; the count of its one error of KIND and the gate's status 23 for it follow them.
misused() {
  local mode=$1 case_name=$2 kind=$3
  shift 3
  row "$mode" "$case_name" 23 "$@" < <(
    cat
    echo "qv: 1 error (1 $kind)"
    echo 'qv: exit status 23 for memory errors')
}

# C, under the preload: the sites are the preload's functions, the frames the program's.
misused preload.c double_free 'double free' <<'END'
qv: double free of a block of 40 bytes at ADDR (made by malloc, released again by free)
qv:     #0 main planted.c:25
qv:   allocated at
qv:     #0 main planted.c:23
qv:   first released at
qv:     #0 main planted.c:24
END
misused preload.c invalid_free 'invalid free' <<'END'
qv: invalid free of ADDR, which no allocator gave (by free)
qv:     #0 main planted.c:27
END
misused preload.c inside_free 'invalid free' <<'END'
qv: invalid free of ADDR, 16 bytes into a block of 40 bytes at ADDR (by free)
qv:     #0 main planted.c:30
qv:   that block allocated at
qv:     #0 main planted.c:29
END
misused preload.c past_end 'written past the end' <<'END'
qv: written past the end: 4 bytes past a block of 40 bytes at ADDR (found at its release)
qv:     #0 main planted.c:35
qv:   allocated at
qv:     #0 main planted.c:33
END
misused preload.c past_end_live 'written past the end' <<'END'
qv: written past the end: 2 bytes past a block of 40 bytes at ADDR (found at exit)
qv:   allocated at
qv:     #0 main planted.c:37
END
misused preload.c after_free 'written after free' <<'END'
qv: written after free: byte 8 of a released block of 40 bytes at ADDR (found at exit)
qv:   allocated at
qv:     #0 main planted.c:41
qv:   released at
qv:     #0 main planted.c:42
END
misused preload.c after_free_leaves 'written after free' QV_QUARANTINE=1K <<'END'
qv: written after free: byte 0 of a released block of 40 bytes at ADDR (found when it left the quarantine)
qv:   allocated at
qv:     #0 main planted.c:46
qv:   released at
qv:     #0 main planted.c:47
END
# Of a released block the first 256 bytes are watched, up to the last of them. (With the
# default room the exit's own releases push these blocks out before the exit's check: the same
# groups, found when they left.)
row preload.c after_free_ends 23 QV_QUARANTINE=1M <<'END'
qv: written after free: byte 6 of a released block of 7 bytes at ADDR (found at exit)
qv:   allocated at
qv:     #0 main planted.c:86
qv:   released at
qv:     #0 main planted.c:87
qv: written after free: byte 39 of a released block of 40 bytes at ADDR (found at exit)
qv:   allocated at
qv:     #0 main planted.c:86
qv:   released at
qv:     #0 main planted.c:87
qv: written after free: byte 47 of a released block of 48 bytes at ADDR (found at exit)
qv:   allocated at
qv:     #0 main planted.c:86
qv:   released at
qv:     #0 main planted.c:87
qv: written after free: byte 255 of a released block of 1000 bytes at ADDR (found at exit)
qv:   allocated at
qv:     #0 main planted.c:86
qv:   released at
qv:     #0 main planted.c:87
qv: 4 errors (4 written after free)
qv: exit status 23 for memory errors
END
misused preload.c realloc_freed 'double free' <<'END'
qv: double free of a block of 40 bytes at ADDR (made by malloc, released again by realloc)
qv:     #0 main planted.c:74
qv:   allocated at
qv:     #0 main planted.c:72
qv:   first released at
qv:     #0 main planted.c:73
END
row preload.c clean 0 </dev/null
# With the quarantine off, a second release is still found, by the released block's mark alone,
# and a write after free is out of reach.
misused preload.c double_free 'double free' QV_QUARANTINE=0 <<'END'
qv: double free of ADDR (released again by free)
qv:     #0 main planted.c:25
END
row preload.c after_free 0 QV_QUARANTINE=0 </dev/null
# Without stacks, the recorded sites alone.
misused preload.c past_end 'written past the end' QV_STACKS=0 <<'END'
qv: written past the end: 4 bytes past a block of 40 bytes at ADDR (found at its release)
qv:   allocated at ??:0 [func=malloc]
END

# C, linked with qv through its redirect: the sites are the program's own lines.
misused linked.c double_free 'double free' <<'END'
qv: double free of a block of 40 bytes at ADDR (made by malloc, released again by free)
qv:     #0 main planted.c:25
qv:   allocated at planted.c:23 [func=main]
qv:   first released at
qv:     #0 main planted.c:24
END
misused linked.c invalid_free 'invalid free' <<'END'
qv: invalid free of ADDR, which no allocator gave (by free)
qv:     #0 main planted.c:27
END
misused linked.c inside_free 'invalid free' <<'END'
qv: invalid free of ADDR, 16 bytes into a block of 40 bytes at ADDR (by free)
qv:     #0 main planted.c:30
qv:   that block allocated at planted.c:29 [func=main]
END
misused linked.c past_end 'written past the end' <<'END'
qv: written past the end: 4 bytes past a block of 40 bytes at ADDR (found at its release)
qv:     #0 main planted.c:35
qv:   allocated at planted.c:33 [func=main]
END
misused linked.c past_end_live 'written past the end' <<'END'
qv: written past the end: 2 bytes past a block of 40 bytes at ADDR (found at exit)
qv:   allocated at planted.c:37 [func=main]
END
misused linked.c after_free 'written after free' <<'END'
qv: written after free: byte 8 of a released block of 40 bytes at ADDR (found at exit)
qv:   allocated at planted.c:41 [func=main]
qv:   released at
qv:     #0 main planted.c:42
END
misused linked.c realloc_freed 'double free' <<'END'
qv: double free of a block of 40 bytes at ADDR (made by malloc, released again by realloc)
qv:     #0 main planted.c:74
qv:   allocated at planted.c:72 [func=main]
qv:   first released at
qv:     #0 main planted.c:73
END
row linked.c clean 0 </dev/null

# C++: the replaced operators, under the preload and linked with qv::new_delete.
for mode in preload.cxx linked.cxx; do
  malloc_site=''
  malloc_frame='qv:     #0 main planted.cpp:39'
  if [ $mode = linked.cxx ]; then
    malloc_site='planted.cpp:39 [func=main]'
    malloc_frame=
  fi
  misused $mode array_by_delete 'mismatched free' <<'END'
qv: mismatched free: a block of 40 bytes at ADDR made by new[], released by delete
qv:     #0 main planted.cpp:34
qv:   allocated at
qv:     #0 main planted.cpp:33
END
  misused $mode new_by_free 'mismatched free' <<'END'
qv: mismatched free: a block of 4 bytes at ADDR made by new, released by free
qv:     #0 main planted.cpp:37
qv:   allocated at
qv:     #0 main planted.cpp:36
END
  misused $mode malloc_by_delete 'mismatched free' < <(
    echo 'qv: mismatched free: a block of 4 bytes at ADDR made by malloc, released by delete'
    echo 'qv:     #0 main planted.cpp:40'
    echo "qv:   allocated at${malloc_site:+ $malloc_site}"
    [ -n "$malloc_frame" ] && echo "$malloc_frame")
  misused $mode double_delete 'double free' <<'END'
qv: double free of a block of 4 bytes at ADDR (made by new, released again by delete)
qv:     #0 main planted.cpp:44
qv:   allocated at
qv:     #0 main planted.cpp:42
qv:   first released at
qv:     #0 main planted.cpp:43
END
  misused $mode past_end 'written past the end' <<'END'
qv: written past the end: 2 bytes past a block of 10 bytes at ADDR (found at its release)
qv:     #0 main planted.cpp:48
qv:   allocated at
qv:     #0 main planted.cpp:46
END
  misused $mode after_free 'written after free' <<'END'
qv: written after free: byte 4 of a released block of 16 bytes at ADDR (found at exit)
qv:   allocated at
qv:     #0 main planted.cpp:50
qv:   released at
qv:     #0 main planted.cpp:51
END
  row $mode clean 0 </dev/null
done

# The quarantine keeps at most its room of released blocks: 256 MB released a kilobyte at a time
# leaves the peak resident size near the program's own with a room of 1 MiB, and takes it up by
# about the room with 64 MiB.
peak() {
  env -i LD_PRELOAD="$preload" QV_QUARANTINE="$1" "${program[preload.c]}" churn | head -n 1
}
small=$(peak 1M)
large=$(peak 64M)
if [ -z "$small" ] || [ -z "$large" ] || [ "$small" -gt 40000 ] ||
  [ "$((large - small))" -lt 50000 ] || [ "$((large - small))" -gt 90000 ]; then
  fail "quarantine room: peak $small KiB with 1M, $large KiB with 64M"
else
  echo "quarantine room: peak $small KiB with 1M, $large KiB with 64M"
fi
# A room that is not understood is named, and the default kept.
message=$(env -i LD_PRELOAD="$preload" QV_QUARANTINE=12X "${program[preload.c]}" clean 2>&1 >/dev/null)
if [ "$message" != "qv: QV_QUARANTINE=12X is not a number of bytes (K, M or G may follow)" ]; then
  fail "QV_QUARANTINE=12X: '$message'"
fi

# memcheck over the programs built plain: the same kind of error, in its own words.
if command -v valgrind >/dev/null; then
  declare -A memcheck=(
    [c.double_free]='Invalid free\(\)' [c.invalid_free]='Invalid free\(\)'
    [c.inside_free]='Invalid free\(\)' [c.past_end]='Invalid write of size'
    [c.after_free]='Invalid write of size' [c.realloc_freed]='Invalid free\(\) / delete / delete\[\] / realloc\(\)'
    [cxx.array_by_delete]='Mismatched free\(\) / delete / delete \[\]'
    [cxx.new_by_free]='Mismatched free\(\) / delete / delete \[\]'
    [cxx.malloc_by_delete]='Mismatched free\(\) / delete / delete \[\]'
    [cxx.double_delete]='Invalid free\(\) / delete' [cxx.past_end]='Invalid write of size'
    [cxx.after_free]='Invalid write of size')
  for key in "${!memcheck[@]}"; do
    language=${key%%.*}
    case_name=${key#*.}
    timeout 120 valgrind -q "${program[preload.$language]}" "$case_name" >/dev/null 2>"$work/memcheck" || true
    if grep -Eq "${memcheck[$key]}" "$work/memcheck"; then
      echo "memcheck $language $case_name: $(grep -Eo "${memcheck[$key]}" "$work/memcheck" | head -n 1)"
    else
      fail "memcheck $language $case_name: no '${memcheck[$key]}'"
      head -n 10 "$work/memcheck"
    fi
  done
  # memcheck reports the write past a live block's end where it happens, too.
  timeout 120 valgrind -q "${program[preload.c]}" past_end_live >/dev/null 2>"$work/memcheck" || true
  grep -q 'Invalid write of size' "$work/memcheck" || fail "memcheck c past_end_live"
else
  echo "valgrind is not installed: no comparison with memcheck"
fi
exit $failed
