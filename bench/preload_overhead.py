#!/usr/bin/env python3
"""The preload's overhead on a real program, side by side in one run: the Lua interpreter on a
script that builds and drops tables and strings (tests/preload/tables_and_strings.lua), plain,
under libqv_preload.so without stacks and with 16-frame stacks, under heaptrack and under
valgrind's memcheck. The commands run interleaved, one of each per round, so that a shared
machine's load falls on all of them alike; each is shown as the ratio of its median to the plain
run's, in wall-clock time and in CPU time (user and system, the command and its children).

    bench/preload_overhead.py build/bench/libqv_preload.so [--rounds N] [--script-rounds N]
                              [--cpu N]

With --cpu every command is pinned to that one CPU (taskset), helper processes included.
"""
import argparse
import os
import resource
import statistics
import subprocess
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("preload")
parser.add_argument("--rounds", type=int, default=7, help="runs of every command")
parser.add_argument("--script-rounds", type=int, default=20, help="rounds of the Lua script")
parser.add_argument("--cpu", type=int, help="pin every command to this CPU")
args = parser.parse_args()

preload = os.path.abspath(args.preload)
script = os.path.join(root, "tests/preload/tables_and_strings.lua")
work = tempfile.mkdtemp()
lua = ["lua5.4", script, str(args.script_rounds)]
commands = [
    ("plain", [], lua),
    ("preload, no stacks", ["LD_PRELOAD=" + preload], lua),
    ("preload, 16-frame stacks", ["LD_PRELOAD=" + preload, "QV_STACKS=16"], lua),
    ("heaptrack", [], ["heaptrack", "-o", os.path.join(work, "heaptrack")] + lua),
    ("valgrind memcheck", [], ["valgrind", "--tool=memcheck", "-q"] + lua),
]


if args.cpu is not None:
    commands = [(name, environment, ["taskset", "-c", str(args.cpu)] + command)
                for name, environment, command in commands]


def run(environment, command):
    env = dict(os.environ)
    env.update(item.split("=", 1) for item in environment)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


outputs = set()
# One warm-up each, and the same result from all (heaptrack adds lines of its own).
for _, environment, command in commands:
    env = dict(os.environ)
    env.update(item.split("=", 1) for item in environment)
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    outputs.add("".join(line for line in out.splitlines(True) if line.startswith("rounds ")))
if len(outputs) != 1:
    raise SystemExit(f"the runs disagree: {outputs}")

walls = {name: [] for name, _, _ in commands}
cpus = {name: [] for name, _, _ in commands}
for _ in range(args.rounds):
    for name, environment, command in commands:
        wall, cpu = run(environment, command)
        walls[name].append(wall)
        cpus[name].append(cpu)

plain_wall = statistics.median(walls["plain"])
plain_cpu = statistics.median(cpus["plain"])
pinned = f", pinned to CPU {args.cpu}" if args.cpu is not None else ""
print(f"Lua, {args.script_rounds} rounds of the script, {args.rounds} interleaved runs each"
      f"{pinned}, medians:")
print("| run | wall | ratio | CPU | ratio |")
print("|---|---|---|---|---|")
for name, _, _ in commands:
    wall = statistics.median(walls[name])
    cpu = statistics.median(cpus[name])
    print(f"| {name} | {wall * 1000:.0f} ms | {wall / plain_wall:.2f}× | {cpu * 1000:.0f} ms |"
          f" {cpu / plain_cpu:.2f}× |")
