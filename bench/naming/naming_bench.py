#!/usr/bin/env python3
"""What naming recorded frames costs at exit, side by side in one interleaved run: each case runs
its commands one after another per round, so that a shared machine's load falls on all alike, and
shows every command's median wall-clock and CPU time (user and system) in milliseconds, with the
range over the rounds, and its CPU-time ratio to the case's first command.

    bench/naming/naming_bench.py build/bench/libqv_preload.so build/bench/bench/naming_lost_stacks
                                 [--rounds N] [--case lost|git|sqlite]... [--baseline PRELOAD]

With --baseline every command under the preload runs under PRELOAD as well (an older build,
say), in the same rounds, for a before/after comparison that one machine's load cannot skew.

  lost    naming_lost_stacks (bench/naming/lost_stacks.c, built by the bench preset) under the
          preload with QV_LEAKS=report: QV_STACKS=0 against QV_STACKS=16, 100 lost stacks named
  git     `git status` in a scratch clone of this repository with one file changed, under the
          preload with QV_LEAKS=report and QV_LEAKS_REACHABLE=1 (git loses nothing; its still
          reachable blocks are listed with their stacks): QV_STACKS=0 against QV_STACKS=16, and
          QV_STACKS=16 without the listing (the stacks recorded, none named)
  sqlite  sqlite3 :memory: on tests/helpers/preload/inventory.sql at 100,000 rows (docs/profile.md):
          plain, under the preload with QV_STACKS=16, and with QV_PROFILE as well (the heap
          profile written at exit)
"""
import argparse
import os
import resource
import statistics
import subprocess
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
parser = argparse.ArgumentParser()
parser.add_argument("preload")
parser.add_argument("lost_stacks")
parser.add_argument("--rounds", type=int, default=9)
parser.add_argument("--case", action="append", choices=["lost", "git", "sqlite"])
parser.add_argument("--baseline")
args = parser.parse_args()
preload = "LD_PRELOAD=" + os.path.abspath(args.preload)
work = tempfile.mkdtemp()
script = os.path.join(work, "inventory.sql")
with open(os.path.join(root, "tests/helpers/preload/inventory.sql")) as original:
    text = original.read()
assert "i < 2000" in text
with open(script, "w") as scaled:
    scaled.write(text.replace("i < 2000", "i < 100000"))

cases = {}
cases["lost"] = (None, [
    ("no stacks", [preload, "QV_LEAKS=report", "QV_STACKS=0"], [os.path.abspath(args.lost_stacks)]),
    ("16-frame stacks", [preload, "QV_LEAKS=report", "QV_STACKS=16"],
     [os.path.abspath(args.lost_stacks)]),
])
clone = os.path.join(work, "clone")
git_env = [preload, "QV_LEAKS=report", "QV_LEAKS_REACHABLE=1"]
cases["git"] = (clone, [
    ("no stacks", git_env + ["QV_STACKS=0"], ["git", "status"]),
    ("16-frame stacks", git_env + ["QV_STACKS=16"], ["git", "status"]),
    ("16-frame stacks, nothing listed", [preload, "QV_LEAKS=report", "QV_STACKS=16"],
     ["git", "status"]),
])
sqlite = ["sqlite3", ":memory:", ".read " + script]
cases["sqlite"] = (None, [
    ("plain", [], sqlite),
    ("preload, 16-frame stacks", [preload, "QV_STACKS=16"], sqlite),
    ("preload, stacks, profile written", [preload, "QV_STACKS=16",
                                          "QV_PROFILE=" + os.path.join(work, "profile")], sqlite),
])


def run(directory, environment, command):
    env = dict(os.environ)
    env.update(item.split("=", 1) for item in environment)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, env=env, cwd=directory, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall * 1000, cpu * 1000


for name in args.case or ["lost", "git", "sqlite"]:
    directory, commands = cases[name]
    if args.baseline:
        other = "LD_PRELOAD=" + os.path.abspath(args.baseline)
        commands = commands + [(label + " [baseline]", [other if e == preload else e for e in env],
                                command)
                               for label, env, command in commands if preload in env]
    if name == "git":
        subprocess.run(["git", "clone", "-q", root, clone], check=True)
        with open(os.path.join(clone, "README.md"), "a") as readme:
            readme.write("changed\n")
    for _, environment, command in commands:  # a warm-up run of each: page cache, loader
        run(directory, environment, command)
    walls = [[] for _ in commands]
    cpus = [[] for _ in commands]
    for _ in range(args.rounds):
        for at, (_, environment, command) in enumerate(commands):
            wall, cpu = run(directory, environment, command)
            walls[at].append(wall)
            cpus[at].append(cpu)
    print(f"{name}: {args.rounds} interleaved rounds")
    base = statistics.median(cpus[0])
    for at, (label, _, _) in enumerate(commands):
        w = statistics.median(walls[at])
        c = statistics.median(cpus[at])
        print(f"  {label:34s} wall {w:7.1f} ms ({min(walls[at]):.1f}-{max(walls[at]):.1f})"
              f"  cpu {c:7.1f} ms ({min(cpus[at]):.1f}-{max(cpus[at]):.1f})"
              f"  cpu ratio {c / base if base else float('nan'):.3f}")
    # Each command against the one before it, round by round: the median of the rounds' own
    # ratios and differences, which a load that changes between rounds leaves alone.
    for at in range(1, len(commands)):
        before = at - 1
        ratios = [cpus[at][r] / cpus[before][r] for r in range(args.rounds) if cpus[before][r]]
        extra = [cpus[at][r] - cpus[before][r] for r in range(args.rounds)]
        print(f"  {commands[at][0]} / {commands[before][0]}: paired cpu ratio "
              f"{statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f}), "
              f"{statistics.median(extra):+.1f} ms")
