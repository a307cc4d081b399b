#!/usr/bin/env bash
# One run of every benchmark program, the way the README's performance table is made: each
# program's report goes to OUT-NAME.json; bench/ratios.py takes the run as OUT-qv.json,OUT-...
# Usage: bench/run_all.sh OUT [extra Google Benchmark options]
set -euo pipefail
out=$1
shift
options=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 --benchmark_out_format=json)
for program in qv_bench qv_bench_new_delete qv_lua_bench; do
  "build/bench/bench/$program" "${options[@]}" --benchmark_out="$out-$program.json" "$@" >/dev/null
done
# Whole processes take long per run: fewer repetitions, each still several runs of the program.
build/bench/bench/qv_process_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=1 --benchmark_out_format=json --benchmark_out="$out-qv_process_bench.json" \
  "$@" >/dev/null
echo "$out-qv_bench.json,$out-qv_bench_new_delete.json,$out-qv_lua_bench.json,$out-qv_process_bench.json"
