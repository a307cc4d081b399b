#!/usr/bin/env python3
"""The preload's overhead on a real program, side by side in one run: the Lua interpreter on a
script that builds and drops tables and strings (tests/preload/tables_and_strings.lua), plain,
under libqv_preload.so without stacks and with 16-frame stacks, under heaptrack and under
valgrind's memcheck. Each is timed with hyperfine, interleaved with the others, and shown as the
ratio of its median to the plain run's.

    bench/preload_overhead.py build/bench/libqv_preload.so [--rounds N] [--runs N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("preload")
parser.add_argument("--rounds", type=int, default=20, help="rounds of the Lua script")
parser.add_argument("--runs", type=int, default=5, help="runs of every command")
args = parser.parse_args()

preload = os.path.abspath(args.preload)
script = os.path.join(root, "tests/preload/tables_and_strings.lua")
work = tempfile.mkdtemp()
lua = f"lua5.4 {script} {args.rounds}"
commands = [
    ("plain", lua),
    ("preload, no stacks", f"env LD_PRELOAD={preload} {lua}"),
    ("preload, 16-frame stacks", f"env LD_PRELOAD={preload} QV_STACKS=16 {lua}"),
    ("heaptrack", f"heaptrack -o {work}/heaptrack {lua}"),
    ("valgrind memcheck", f"valgrind --tool=memcheck -q {lua}"),
]
out = os.path.join(work, "runs.json")
hyperfine = ["hyperfine", "--style", "basic", "--warmup", "1", "--runs", str(args.runs),
             "--export-json", out]
for name, command in commands:
    hyperfine += ["--command-name", name, command]
subprocess.run(hyperfine, check=True, stdout=sys.stderr)
results = json.load(open(out))["results"]
plain = results[0]["median"]
print(f"Lua, {args.rounds} rounds, {args.runs} runs each, medians:")
print("| run | median | ratio to plain |")
print("|---|---|---|")
for result in results:
    print(f"| {result['command']} | {result['median'] * 1000:.0f} ms | {result['median'] / plain:.2f}× |")
