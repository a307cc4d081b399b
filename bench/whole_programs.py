#!/usr/bin/env python3
"""Whole programs from Debian's packages under libqv_preload.so, beside heaptrack, in one run.

    cmake --preset bench && cmake --build --preset bench -j8
    bench/whole_programs.py                       # 7 rounds, every workload, default sizes
    bench/whole_programs.py --rounds 9 --cpu 3 --json run1.json
    bench/whole_programs.py --combine run1.json run2.json run3.json   # saved runs side by side

Workloads (each plain run takes 0.2 s or more at the default sizes, which are options): lua5.4 on
tests/helpers/preload/tables_and_strings.lua, sqlite3 on an in-memory database reading
tests/helpers/preload/inventory.sql over and over, python3 (PYTHONMALLOC=malloc, so that its
objects come from malloc) building, writing, reading and searching JSON, gawk counting the words
of a generated text, perl filling a hash of strings, xmllint --noout over copies of
tests/helpers/preload/catalogue.xml's items, and git log -p --stat in a temporary clone of this
repository.

Configurations: plain; the preload without stacks; with 16-frame stacks (QV_STACKS=16); with
stacks and the heap profile (QV_PROFILE, written at exit); heaptrack (its recording only: the
interpreter and compressor it runs beside the program are timed, its analysis is never run);
with --report also the preload with stacks and QV_LEAKS=report, with --baseline PRELOAD another
build of the preload (an earlier one, to compare a change side by side) without and with stacks,
and with --memcheck valgrind's memcheck. The qv configurations leave QV_LEAKS unset (no exit check, docs/leaks.md) but for
--report's; every QV_* variable of the caller's environment is dropped.

Every command runs once per round, all of them in a new shuffled order each round, so that a
shared machine's load falls on all alike. Before the rounds a warm-up run of each checks that
every configuration prints what the plain run prints (heaptrack's own lines aside), that the
profile was written and that heaptrack recorded allocations. The figure is CPU time (user and
system, the command and all its descendants: this process makes itself their subreaper and reaps
whatever they leave behind, so that heaptrack's helpers are counted however they end). The table
gives each configuration's median over the plain run's median and, in brackets, the range of the
per-round ratios; "stacks / heaptrack" and "profile / stacks" divide those medians.

With --cpu every command is pinned to that one CPU (taskset), heaptrack's helpers included.
"""
import argparse
import ctypes
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELPERS = os.path.join(ROOT, "tests/helpers/preload")

# Sizes for each workload: the default (plain run 0.2 s or more here) and --small's (a smoke run).
SIZES = {
    "lua_rounds": (20, 1, "rounds of tables_and_strings.lua"),
    "sqlite_reads": (80, 2, "times sqlite3 reads inventory.sql"),
    "python_records": (40000, 2000, "records python3 writes as JSON and reads back"),
    "awk_mb": (6.0, 0.2, "MB of text gawk counts the words of"),
    "perl_keys": (300000, 20000, "strings perl puts in its hash"),
    "xml_mb": (15.0, 0.5, "MB of XML xmllint parses"),
    "git_commits": (0, 20, "commits git log -p --stat shows (0: all)"),
}

PYTHON_CODE = """import json, re, sys
n = int(sys.argv[1])
d = [{"k": str(i), "v": [i] * 8} for i in range(n)]
s = json.dumps(d)
assert len(json.loads(s)) == n
print(n, len(s), len(re.findall(r"\\d+", s)))
"""

AWK_CODE = """{ for (i = 1; i <= NF; i++) count[tolower($i)]++ }
END { for (w in count) { words++; if (count[w] > top) top = count[w] } print NR, words, top }
"""

PERL_CODE = """my $n = shift; my %h; my @kept;
for my $i (1 .. $n) {
  my $k = "key-" . ($i * 7919 % 200003);
  $h{$k} .= chr(97 + $i % 26);
  push @kept, join(":", $k, length $h{$k}, $i) if $i % 3 == 0;
  @kept = () if @kept > 20000;
}
my $t = 0; $t += length($_) for values %h;
my @s = sort keys %h;
print scalar(keys %h), " $t $s[0] $s[-1] ", scalar(@kept), "\\n";
"""


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--preload", default=os.path.join(ROOT, "build/bench/libqv_preload.so"),
                        help="libqv_preload.so (default: the bench preset's)")
    parser.add_argument("--rounds", type=int, default=7, help="timed runs of every command")
    parser.add_argument("--cpu", type=int, help="pin every command to this CPU")
    parser.add_argument("--only", help="comma-separated workloads: " + ", ".join(WORKLOADS))
    parser.add_argument("--report", action="store_true",
                        help="also the preload with stacks and QV_LEAKS=report")
    parser.add_argument("--memcheck", action="store_true", help="also valgrind's memcheck (slow)")
    parser.add_argument("--baseline", metavar="PRELOAD",
                        help="also another libqv_preload.so (an earlier build) without and with "
                             "stacks, side by side with this one")
    parser.add_argument("--no-heaptrack", action="store_true", help="leave heaptrack out")
    parser.add_argument("--wall", action="store_true", help="also a table of wall-clock ratios")
    parser.add_argument("--small", action="store_true", help="every size its smoke-run value")
    parser.add_argument("--seed", type=int, help="for the rounds' order (default: random)")
    parser.add_argument("--json", help="write every time measured to this file")
    parser.add_argument("--combine", nargs="+", metavar="JSON",
                        help="run nothing: the medians of these saved runs side by side")
    for name, (default, _, what) in SIZES.items():
        parser.add_argument("--" + name.replace("_", "-"), type=type(default), help=what +
                            f" (default {default}, --small {SIZES[name][1]})")
    args = parser.parse_args()
    for name, (default, small, _) in SIZES.items():
        if getattr(args, name) is None:
            setattr(args, name, small if args.small else default)
    return args


def generate_text(path, megabytes):
    # Words from a vocabulary of 60 000, in Zipf-like frequencies: most hash slots are hit often,
    # and many words are rare, as in prose.
    rng = random.Random(1)
    letters = "etaoinshrdlucmfwypvbgkqjxz"
    vocabulary = ["".join(rng.choice(letters[:10 + i % 16]) for _ in range(2 + i % 9))
                  + ("" if i % 5 else "Ed") for i in range(60000)]
    weights = [1.0 / (i + 1) for i in range(len(vocabulary))]
    target = int(megabytes * 1e6)
    with open(path, "w") as out:
        written = 0
        while written < target:
            line = " ".join(rng.choices(vocabulary, weights, k=1000)) + "\n"
            # 1000 words at a time, split into lines of 12.
            words = line.split()
            text = "\n".join(" ".join(words[i:i + 12]) for i in range(0, len(words), 12)) + "\n"
            out.write(text)
            written += len(text)


def generate_xml(path, megabytes):
    # The catalogue's items (entities, CDATA, a namespaced attribute, a comment) repeated.
    with open(os.path.join(HELPERS, "catalogue.xml")) as source:
        lines = source.read().splitlines(True)
    first = next(i for i, line in enumerate(lines) if line.startswith("<catalogue"))
    last = max(i for i, line in enumerate(lines) if line.startswith("</catalogue"))
    head, items = "".join(lines[:first + 1]), "".join(lines[first + 1:last])
    tail = "".join(lines[last:])
    copies = max(1, int(megabytes * 1e6 / len(items)))
    with open(path, "w") as out:
        out.write(head)
        for _ in range(copies):
            out.write(items)
        out.write(tail)


def make_workloads(args, work):
    """Each workload: (name, command, the program that must be on PATH, what it runs)."""
    shutil.copy(os.path.join(HELPERS, "inventory.sql"), os.path.join(work, "inventory.sql"))
    with open(os.path.join(work, "sqlite.sql"), "w") as out:
        for _ in range(args.sqlite_reads):
            out.write(f".read {work}/inventory.sql\nDROP TABLE item;\n")
    # The scripts go in files: heaptrack records the command line, and a newline in it breaks
    # heaptrack's line-based records.
    scripts = (("json_re.py", PYTHON_CODE), ("words.awk", AWK_CODE), ("hash.pl", PERL_CODE))
    for file, code in scripts:
        with open(os.path.join(work, file), "w") as out:
            out.write(code)
    generate_text(os.path.join(work, "words.txt"), args.awk_mb)
    generate_xml(os.path.join(work, "catalogue.xml"), args.xml_mb)
    repo = os.path.join(work, "repo")
    git_log = ["git", "-C", repo, "log", "-p", "--stat", "--no-color"]
    if args.git_commits:
        git_log.append(f"-{args.git_commits}")
    commits = "no"
    if shutil.which("git"):
        subprocess.run(["git", "clone", "-q", "--no-hardlinks", ROOT, repo], check=True)
        commits = subprocess.run(git_log[:4] + ["--oneline"] + git_log[7:], check=True,
                                 capture_output=True, text=True).stdout.count("\n")
    return [
        ("lua", ["lua5.4", os.path.join(HELPERS, "tables_and_strings.lua"), str(args.lua_rounds)],
         f"lua5.4 tables_and_strings.lua {args.lua_rounds}"),
        ("sqlite", ["sqlite3", ":memory:", f".read {work}/sqlite.sql"],
         f"sqlite3 :memory:, inventory.sql read {args.sqlite_reads} times"),
        ("python", ["/usr/bin/python3", f"{work}/json_re.py", str(args.python_records)],
         f"python3, PYTHONMALLOC=malloc, JSON and re over {args.python_records} records"),
        ("gawk", ["gawk", "-f", f"{work}/words.awk", os.path.join(work, "words.txt")],
         f"gawk, words of {args.awk_mb:g} MB counted"),
        ("perl", ["perl", f"{work}/hash.pl", str(args.perl_keys)],
         f"perl, {args.perl_keys} strings into a hash"),
        ("xmllint", ["xmllint", "--noout", os.path.join(work, "catalogue.xml")],
         f"xmllint --noout, {args.xml_mb:g} MB"),
        ("git", git_log, f"git log -p --stat, {commits} commits of a clone of this repository"),
    ]


WORKLOADS = ["lua", "sqlite", "python", "gawk", "perl", "xmllint", "git"]


def make_configurations(args, work):
    """Each configuration: (name, environment added, command prefix)."""
    preload = ["LD_PRELOAD=" + args.preload]
    stacks = preload + ["QV_STACKS=16"]
    configurations = [
        ("plain", [], []),
        ("no stacks", preload, []),
        ("stacks", stacks, []),
        ("stacks + profile", stacks + [f"QV_PROFILE={work}/profile/p.%p"], []),
    ]
    if args.report:
        configurations.append(("stacks + report", stacks + ["QV_LEAKS=report"], []))
    if args.baseline:
        configurations.append(("baseline no stacks", ["LD_PRELOAD=" + args.baseline], []))
        configurations.append(("baseline stacks", ["LD_PRELOAD=" + args.baseline,
                                                   "QV_STACKS=16"], []))
    if not args.no_heaptrack:
        if shutil.which("heaptrack"):
            configurations.append(("heaptrack", [], ["heaptrack", "-o", f"{work}/heaptrack/h"]))
        else:
            print("heaptrack is not installed: left out", file=sys.stderr)
    if args.memcheck:
        configurations.append(("memcheck", [], ["valgrind", "--tool=memcheck", "-q"]))
    return configurations


def become_subreaper():
    # Orphaned descendants (a helper whose parent did not wait for it) come to this process, which
    # waits for them, so that their CPU time lands in RUSAGE_CHILDREN.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise SystemExit("prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(ctypes.get_errno()))


def reap_orphans():
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def clear(directory):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)


def run(work, base_env, environment, command):
    env = dict(base_env)
    env.update(item.split("=", 1) for item in environment)
    clear(os.path.join(work, "profile"))
    clear(os.path.join(work, "heaptrack"))
    out_path, err_path = os.path.join(work, "stdout"), os.path.join(work, "stderr")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err).returncode
        reap_orphans()
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if status != 0:
        with open(err_path) as err:
            raise SystemExit(f"{' '.join(command)}: exit status {status}\n{err.read()[-2000:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def program_output(configuration, text):
    if configuration != "heaptrack":
        return text
    # heaptrack's script writes its lines before the program starts and after it has ended.
    lines = text.splitlines(True)
    starts = [i for i, line in enumerate(lines) if line.startswith("starting application,")]
    ends = [i for i, line in enumerate(lines) if line.startswith("Heaptrack finished!")]
    if not starts or not ends:
        raise SystemExit("heaptrack's output lacks its opening or closing line:\n" + text[-2000:])
    return "".join(lines[starts[0] + 1:ends[-1]])


def warm_up(work, base_env, workloads, configurations):
    """One run of every command: the same output everywhere, and each tool did its work."""
    for workload, command, _ in workloads:
        expected = None
        for name, environment, prefix in configurations:
            run(work, base_env, environment, prefix + command)
            output = program_output(name, read(os.path.join(work, "stdout")))
            if expected is None:
                expected = output
            elif output != expected:
                raise SystemExit(f"{workload} under {name} printed something else than plain:\n"
                                 f"{output[:500]!r}\nagainst\n{expected[:500]!r}")
            if name == "stacks + profile":
                written = os.listdir(os.path.join(work, "profile"))
                if not any(f.endswith(".txt") for f in written):
                    raise SystemExit(f"{workload}: no profile written ({written})")
            if name == "heaptrack":
                err = read(os.path.join(work, "stderr"))
                recorded = [line.split()[-1] for line in err.splitlines()
                            if line.strip().startswith("allocations:")]
                files = os.listdir(os.path.join(work, "heaptrack"))
                if not recorded or int(recorded[0]) == 0 or not files:
                    raise SystemExit(f"{workload}: heaptrack recorded nothing:\n{err[-2000:]}")
                print(f"warm-up: {workload}: heaptrack recorded {recorded[0]} allocations",
                      file=sys.stderr)


def ratio_cell(values, plain):
    ratios = [v / p for v, p in zip(values, plain)]
    return (f"{statistics.median(values) / statistics.median(plain):.2f}× "
            f"({min(ratios):.2f}–{max(ratios):.2f})")


def table(kind, times, workloads, configurations):
    names = [name for name, _, _ in configurations]
    extra = []
    if "heaptrack" in names:
        extra.append(("stacks / heaptrack (target ≤ 0.5)", "stacks", "heaptrack"))
    extra.append(("profile / stacks (target ≤ 1.20)", "stacks + profile", "stacks"))
    if "baseline stacks" in names:
        extra.append(("no stacks / baseline", "no stacks", "baseline no stacks"))
        extra.append(("stacks / baseline", "stacks", "baseline stacks"))
    header = ["workload", f"plain ({kind}, median)"] + [n for n in names if n != "plain"]
    header += [label for label, _, _ in extra]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for workload, _, _ in workloads:
        t = {name: [x[kind] for x in runs] for name, runs in times[workload].items()}
        plain = t["plain"]
        row = [workload, f"{statistics.median(plain) * 1000:.0f} ms"]
        for name in names[1:]:
            row.append(ratio_cell(t[name], plain))
        for _, top, bottom in extra:
            row.append(f"{statistics.median(t[top]) / statistics.median(t[bottom]):.2f}")
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def combine(paths, kind="cpu"):
    """One table of the saved runs' median ratios, each cell "run 1 / run 2 / ..."."""
    runs = []
    for path in paths:
        with open(path) as f:
            runs.append(json.load(f))
    workloads = list(runs[0]["times"])
    names = [n for n in runs[0]["times"][workloads[0]] if n != "plain"]
    extra = []
    if "heaptrack" in names:
        extra.append(("stacks / heaptrack (target ≤ 0.5)", "stacks", "heaptrack"))
    extra.append(("profile / stacks (target ≤ 1.20)", "stacks + profile", "stacks"))
    if "baseline stacks" in names:
        extra.append(("no stacks / baseline", "no stacks", "baseline no stacks"))
        extra.append(("stacks / baseline", "stacks", "baseline stacks"))

    def median(run, workload, name):
        return statistics.median(x[kind] for x in run["times"][workload][name])

    header = ["workload", "plain (median)"] + names + [label for label, _, _ in extra]
    print(" / ".join(f"{r['commit']}, {r['rounds']} rounds" +
                     (f", CPU {r['cpu']}" if r["cpu"] is not None else "") for r in runs))
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for workload in workloads:
        present = [r for r in runs if workload in r["times"]]
        row = [workload, " / ".join(f"{median(r, workload, 'plain') * 1000:.0f} ms"
                                    for r in present)]
        for name in names:
            row.append(" / ".join(f"{median(r, workload, name) / median(r, workload, 'plain'):.2f}×"
                                  for r in present))
        for _, top, bottom in extra:
            row.append(" / ".join(f"{median(r, workload, top) / median(r, workload, bottom):.2f}"
                                  for r in present))
        print("| " + " | ".join(row) + " |")


def main():
    args = parse_arguments()
    if args.combine:
        combine(args.combine, "wall" if args.wall else "cpu")
        return
    args.preload = os.path.abspath(args.preload)
    if not os.path.exists(args.preload):
        raise SystemExit(f"{args.preload}: no such file (cmake --preset bench && "
                         "cmake --build --preset bench)")
    chosen = args.only.split(",") if args.only else WORKLOADS
    unknown = set(chosen) - set(WORKLOADS)
    if unknown:
        raise SystemExit(f"unknown workloads: {', '.join(sorted(unknown))}")
    become_subreaper()
    work = tempfile.mkdtemp(prefix="qv_whole_programs.")
    try:
        workloads = [w for w in make_workloads(args, work) if w[0] in chosen]
        for workload, command, _ in workloads:
            if not shutil.which(command[0]):
                raise SystemExit(f"{workload}: {command[0]} is not installed")
        configurations = make_configurations(args, work)
        if args.cpu is not None:
            configurations = [(name, environment, ["taskset", "-c", str(args.cpu)] + prefix)
                              for name, environment, prefix in configurations]
        base_env = {k: v for k, v in os.environ.items()
                    if not k.startswith("QV_") and k != "LD_PRELOAD"}
        # Python's objects from malloc rather than from its own arenas; no pager for git.
        base_env.update(PYTHONMALLOC="malloc", GIT_PAGER="cat")

        warm_up(work, base_env, workloads, configurations)
        seed = args.seed if args.seed is not None else random.randrange(1 << 32)
        rng = random.Random(seed)
        times = {w: {c: [] for c, _, _ in configurations} for w, _, _ in workloads}
        commands = [(w, command, c, environment, prefix)
                    for w, command, _ in workloads for c, environment, prefix in configurations]
        started = time.time()
        for round_number in range(args.rounds):
            rng.shuffle(commands)
            for workload, command, name, environment, prefix in commands:
                wall, cpu = run(work, base_env, environment, prefix + command)
                times[workload][name].append({"cpu": cpu, "wall": wall})
            print(f"round {round_number + 1} of {args.rounds} done, "
                  f"{time.time() - started:.0f} s", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    pinned = f", pinned to CPU {args.cpu}" if args.cpu is not None else ""
    print(f"qv {commit}, {args.preload}; {args.rounds} interleaved rounds{pinned}, seed {seed}; "
          f"load average {os.getloadavg()[0]:.1f} at the end, {os.cpu_count()} CPUs")
    for workload, _, what in workloads:
        print(f"- {workload}: {what}")
    print()
    print("CPU time (user + system, descendants included), median over plain's median "
          "(range of the per-round ratios):")
    print()
    print(table("cpu", times, workloads, configurations))
    if args.wall:
        print()
        print("Wall-clock time, the same way:")
        print()
        print(table("wall", times, workloads, configurations))
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"commit": commit, "preload": args.preload, "rounds": args.rounds,
                       "cpu": args.cpu, "seed": seed,
                       "sizes": {name: getattr(args, name) for name in SIZES},
                       "commands": {w: c for w, c, _ in workloads},
                       "configurations": {n: {"environment": e, "prefix": p}
                                          for n, e, p in configurations},
                       "times": times}, out, indent=1)


if __name__ == "__main__":
    main()
