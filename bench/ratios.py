#!/usr/bin/env python3
"""Turns qv_bench JSON reports into the README's table of ratios, one column per run. A row
whose benchmarks a report lacks is left out, so the reports of qv_bench_new_delete give their own
rows the same way.

Every ratio compares medians of repetitions from the same run: qv's time per item over its
baseline's (for the threaded pairs, the baseline's aggregate throughput over qv's). A target
counts as met when every run given meets it.
"""
import json
import sys

ROWS = [
    # (label, benchmark, baseline benchmark, target): the ratio is the benchmark's time over the
    # baseline's; a number is a ceiling, a text "≥ n" a floor (for "times faster" rows, where the
    # benchmark is the other tool and the baseline is qv).
    ("1 thread, malloc/free pairs vs glibc", "pairs/tracked/real_time/threads:1", "pairs/platform/real_time/threads:1", 2.6),
    ("1 thread after a second one has run, malloc/free pairs vs glibc", "pairs_after_thread/tracked/real_time", "pairs_after_thread/platform/real_time", None),
    ("malloc/free pair with guards and statistics vs before them", "pairs_build/now", "pairs_build/before", 1.05),
    ("8 threads, pairs, aggregate vs glibc", "pairs/tracked/real_time/threads:8", "pairs/platform/real_time/threads:8", 100),
    ("10 k live, random-order frees vs glibc", "live_10k/tracked", "live_10k/platform", 3.0),
    ("realloc 16 B to 1 MiB by doubling vs glibc", "realloc_growth/tracked", "realloc_growth/platform", None),
    # From qv_bench_new_delete, which links the replaced operators.
    ("1 thread, new/delete pairs vs the C++ runtime's", "new_delete_pairs/tracked", "new_delete_pairs/standard", None),
    ("list append into reserved room vs locked vector", "append_1M/list", "append_1M/vector_locked", 1.5),
    ("list append (QvArrayList_append, reserved) vs locked vector", "append_1M/list_append", "append_1M/vector_locked", 1.5),
    ("list add_all of 1 M vs locked vector insert", "add_all_1M/list", "add_all_1M/vector_locked", None),
    ("list visit of 1 M vs locked loop over a vector", "visit_1M/list", "visit_1M/vector_locked", None),
    ("qv::ArrayList<T>::for_each of 1 M vs locked loop over a vector", "visit_1M/typed_list", "visit_1M/vector_locked", None),
    ("list get vs locked vector", "get_10k/list", "get_10k/vector_locked", 1.5),
    ("qv::ArrayList<T>::get vs the list's get slot", "get_10k/typed_list", "get_10k/list", None),
    ("list insert at 1 into 1 k vs locked vector", "insert_at_1_into_1k/list", "insert_at_1_into_1k/vector_locked", 1.2),
    ("list index_of (8 B) vs std::find", "index_of_10k/list", "index_of_10k/vector", 1.5),
    ("list sort of 1 M vs qsort_r", "sort_1M/list", "sort_1M/qsort_r", 1.2),
    ("list sort of 1 M vs std::sort", "sort_1M/list", "sort_1M/vector", None),
    ("dump, 100 k vs 10 k blocks", "dump/100000", "dump/10000", 12),
    ("entries, 100 k vs 10 k blocks", "entries/100000", "entries/10000", 12),
    ("report, 100 k blocks in 10 k sites vs 10 k in 1 k", "report/100000/10000", "report/10000/1000", None),
    ("report of 100 k blocks in 10 k sites vs entries over 100 k", "report/100000/10000", "entries/100000", None),
    ("qv_lock_guard pair vs std::recursive_mutex pair", "lock_unlock/qv_lock_guard", "lock_unlock/recursive_mutex", None),
    ("mtx_lock/mtx_unlock pair vs std::recursive_mutex pair", "lock_unlock/mtx", "lock_unlock/recursive_mutex", None),
    ("real program: Lua script, every allocation tracked, vs the platform's allocator", "lua_script/tracked/real_time", "lua_script/platform/real_time", 1.3),
    ("leak finding: qv's exit gate vs plain run", "leak_finding/qv_exit_gate/real_time", "leak_finding/plain/real_time", None),
    ("leak finding: LeakSanitizer, times slower than qv", "leak_finding/leak_sanitizer/real_time", "leak_finding/qv_exit_gate/real_time", "≥ 50"),
    ("leak finding: heaptrack, times slower than qv", "leak_finding/heaptrack/real_time", "leak_finding/qv_exit_gate/real_time", "≥ 50"),
    ("leak finding: memcheck, times slower than qv", "leak_finding/memcheck/real_time", "leak_finding/qv_exit_gate/real_time", "≥ 50"),
]


def medians(report):
    found = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            found[b["run_name"]] = b
    return found


# Seconds per time unit a benchmark reports in.
UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(benchmark):
    return benchmark["real_time"] * UNIT[benchmark["time_unit"]]


def ratio(m, ours, base):
    if "threads:" in ours:
        return m[base]["items_per_second"] / m[ours]["items_per_second"]
    return seconds(m[ours]) / seconds(m[base])


def main():
    runs = []
    for path in sys.argv[1:]:
        found = {}
        # One run may be several reports (the in-process and the whole-process benchmarks),
        # joined with commas.
        for part in path.split(","):
            found.update(medians(json.load(open(part))))
        runs.append(found)
    names = " | ".join(f"run {i + 1}" for i in range(len(runs)))
    print(f"| workload | {names} | target |")
    print("|---|" + "---|" * len(runs) + "---|")
    for label, ours, base, target in ROWS:
        if any(ours not in m or base not in m for m in runs):
            continue
        ratios = [ratio(m, ours, base) for m in runs]
        cells = " | ".join(f"{r:.2f}×" for r in ratios)
        if target is None:
            verdict = "(reference)"
        elif isinstance(target, str):
            floor = float(target.split()[1])
            verdict = f"{target}×: {'met' if min(ratios) >= floor else 'not met'}"
        else:
            verdict = f"≤ {target}×: {'met' if max(ratios) <= target else 'not met'}"
        print(f"| {label} | {cells} | {verdict} |")


if __name__ == "__main__":
    main()
