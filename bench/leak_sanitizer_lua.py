#!/usr/bin/env python3
"""The Lua script of the whole-program benchmark under LeakSanitizer, beside qv, in one run.
LeakSanitizer needs the program rebuilt, so this builds Lua twice from a source tree (the
release tarball, or Debian's source package: `apt-get source lua5.4`), plain and with
-fsanitize=leak, and runs interleaved, in shuffled rounds: the rebuilt Lua plain and under
LeakSanitizer, and Debian's lua5.4 plain, under the preload and under the preload with 16-frame
stacks. Prints CPU-time ratios of medians (the rebuilt ones to the rebuilt plain run, the
preloaded ones to Debian's plain run), with the range of the per-round ratios.

    bench/leak_sanitizer_lua.py LUA_SOURCE_DIR [--preload PATH] [--rounds N] [--script-rounds N]
"""
import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("source", help="a Lua source tree (its top-level Makefile and src/)")
parser.add_argument("--preload", default=os.path.join(root, "build/bench/libqv_preload.so"))
parser.add_argument("--rounds", type=int, default=7)
parser.add_argument("--script-rounds", type=int, default=20)
args = parser.parse_args()

work = tempfile.mkdtemp()
built = {}
for name, flags in (("rebuilt", "-O2"), ("rebuilt, LeakSanitizer", "-O2 -fsanitize=leak")):
    tree = os.path.join(work, str(len(built)))
    shutil.copytree(args.source, tree)
    subprocess.run(["make", "-s", "posix", f"MYCFLAGS={flags}",
                    "MYLDFLAGS=-fsanitize=leak" if "sanitize" in flags else "MYLDFLAGS="],
                   cwd=tree, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    built[name] = os.path.join(tree, "src", "lua")

script = [os.path.join(root, "tests/helpers/preload/tables_and_strings.lua"),
          str(args.script_rounds)]
preload = os.path.abspath(args.preload)
commands = [
    ("rebuilt", {}, [built["rebuilt"]] + script),
    ("rebuilt, LeakSanitizer", {}, [built["rebuilt, LeakSanitizer"]] + script),
    ("lua5.4", {}, ["lua5.4"] + script),
    ("lua5.4, preload", {"LD_PRELOAD": preload}, ["lua5.4"] + script),
    ("lua5.4, preload + 16-frame stacks", {"LD_PRELOAD": preload, "QV_STACKS": "16"},
     ["lua5.4"] + script),
]
baseline = {"rebuilt, LeakSanitizer": "rebuilt", "lua5.4, preload": "lua5.4",
            "lua5.4, preload + 16-frame stacks": "lua5.4"}


def cpu_time(environment, command):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
    env.update(environment)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), out


outputs = {cpu_time(environment, command)[1] for _, environment, command in commands}
if len(outputs) != 1:
    raise SystemExit(f"the runs disagree: {outputs}")
times = {name: [] for name, _, _ in commands}
for _ in range(args.rounds):
    order = list(commands)
    random.shuffle(order)
    for name, environment, command in order:
        times[name].append(cpu_time(environment, command)[0])
shutil.rmtree(work)

print(f"{args.rounds} interleaved rounds, Lua script of {args.script_rounds} rounds, CPU time")
print("| run | median | over | ratio (range) |")
print("|---|---|---|---|")
for name, _, _ in commands:
    median = statistics.median(times[name])
    if name in baseline:
        base = baseline[name]
        ratios = [a / b for a, b in zip(times[name], times[base])]
        cell = (f"{median / statistics.median(times[base]):.2f}× "
                f"({min(ratios):.2f}–{max(ratios):.2f})")
        print(f"| {name} | {median * 1000:.0f} ms | {base} | {cell} |")
    else:
        print(f"| {name} | {median * 1000:.0f} ms | | |")
sys.exit(0)
