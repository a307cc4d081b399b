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
    # (label, qv benchmark, baseline benchmark, target)
    ("1 thread, malloc/free pairs vs glibc", "pairs/tracked/real_time/threads:1", "pairs/platform/real_time/threads:1", 3.5),
    ("8 threads, pairs, aggregate vs glibc", "pairs/tracked/real_time/threads:8", "pairs/platform/real_time/threads:8", 100),
    ("10 k live, random-order frees vs glibc", "live_10k/tracked", "live_10k/platform", 3.0),
    ("realloc 16 B to 1 MiB by doubling vs glibc", "realloc_growth/tracked", "realloc_growth/platform", None),
    # From qv_bench_new_delete, which links the replaced operators.
    ("1 thread, new/delete pairs vs the C++ runtime's", "new_delete_pairs/tracked", "new_delete_pairs/standard", None),
    ("list append into reserved room vs locked vector", "append_1M/list", "append_1M/vector_locked", 1.2),
    ("list get vs locked vector", "get_10k/list", "get_10k/vector_locked", 1.2),
    ("qv::ArrayList<T>::get vs the list's get slot", "get_10k/typed_list", "get_10k/list", None),
    ("list insert at 1 into 1 k vs locked vector", "insert_at_1_into_1k/list", "insert_at_1_into_1k/vector_locked", 1.2),
    ("list index_of (8 B) vs std::find", "index_of_10k/list", "index_of_10k/vector", 1.5),
    ("list sort of 1 M vs qsort_r", "sort_1M/list", "sort_1M/qsort_r", 1.2),
    ("list sort of 1 M vs std::sort", "sort_1M/list", "sort_1M/vector", None),
    ("dump, 100 k vs 10 k blocks", "dump/100000", "dump/10000", 12),
    ("entries, 100 k vs 10 k blocks", "entries/100000", "entries/10000", 12),
    ("qv_lock_guard pair vs std::recursive_mutex pair", "lock_unlock/qv_lock_guard", "lock_unlock/recursive_mutex", None),
    ("mtx_lock/mtx_unlock pair vs std::recursive_mutex pair", "lock_unlock/mtx", "lock_unlock/recursive_mutex", None),
]


def medians(report):
    found = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            found[b["run_name"]] = b
    return found


def ratio(m, ours, base):
    if "threads:" in ours:
        return m[base]["items_per_second"] / m[ours]["items_per_second"]
    return m[ours]["real_time"] / m[base]["real_time"]


def main():
    runs = [medians(json.load(open(path))) for path in sys.argv[1:]]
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
        else:
            verdict = f"≤ {target}×: {'met' if max(ratios) <= target else 'not met'}"
        print(f"| {label} | {cells} | {verdict} |")


if __name__ == "__main__":
    main()
