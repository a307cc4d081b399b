#!/usr/bin/env python3
"""The report as SARIF 2.1.0: the launcher's one log for a whole tree, and the log of a process
that runs alone under the preload, each validated against the standard's own schema
(tests/sarif/sarif-schema-2.1.0.json) and compared result by result with the text report.

Usage: sarif_test.py QV PRELOAD HELPERS SOURCE
QV is the built launcher, PRELOAD libqv_preload.so, HELPERS the folder of the tree_* programs and
launcher_planted_leak (built with debug information, without qv), SOURCE the repository.
Exits 77 (skipped) where python3's jsonschema is missing."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    print("skipped: python3's jsonschema is not installed (Debian: python3-jsonschema)")
    sys.exit(77)

QV, PRELOAD, HELPERS, SOURCE = (os.path.realpath(p) for p in sys.argv[1:5])
with open(os.path.join(SOURCE, "tests/sarif/sarif-schema-2.1.0.json"), encoding="utf-8") as f:
    SCHEMA = json.load(f)
VALIDATOR = jsonschema.Draft4Validator(SCHEMA, format_checker=jsonschema.FormatChecker())
RULES = ["lost", "indirectly-lost", "still-reachable", "double-free", "invalid-free",
         "written-past-end", "written-after-free", "mismatched-free", "not-checked"]
LIMIT = 120
failures = []


def check(name, expected, actual):
    if expected != actual:
        failures.append(name)
        print(f"FAIL: {name}\n  expected: {expected!r}\n  actual:   {actual!r}")


def environment(**settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
    env.update(settings)
    return env


def run(command, cwd, env=None):
    return subprocess.run(command, cwd=cwd, env=env or environment(), capture_output=True,
                          text=True, timeout=LIMIT)


def load_valid(name, path):
    """The log at `path`, after checking it against the schema (every error named)."""
    with open(path, encoding="utf-8") as f:
        log = json.load(f)
    errors = sorted(VALIDATOR.iter_errors(log), key=lambda e: list(e.absolute_path))
    for error in errors:
        print(f"  {name}: {'/'.join(map(str, error.absolute_path))}: {error.message[:300]}")
    check(f"{name}-schema", 0, len(errors))
    run_ = log["runs"]
    check(f"{name}-runs", 1, len(run_))
    check(f"{name}-rules", RULES, [r["id"] for r in run_[0]["tool"]["driver"]["rules"]])
    check(f"{name}-tool", "qv", run_[0]["tool"]["driver"]["name"])
    return log


def line_of(path, text):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if text in line:
                return number
    raise LookupError(f"{text!r} not in {path}")


def place(location):
    """A location as `uri:line function`, with the base id in front of a relative URI."""
    physical = location.get("physicalLocation")
    where = "-"
    if physical is not None:
        artifact = physical["artifactLocation"]
        base = artifact.get("uriBaseId")
        where = (f"{base}:" if base else "") + artifact["uri"]
        if "region" in physical:
            where += f":{physical['region']['startLine']}"
    names = [logical["name"] for logical in location.get("logicalLocations", [])]
    return f"{where} {' '.join(names)}".strip()


def summary(result):
    """What a result says: its rule, message, owner, location and each thread flow's places."""
    flows = []
    for flow in result.get("codeFlows", [{"threadFlows": []}])[0]["threadFlows"]:
        places = [place(step["location"]) for step in flow["locations"]]
        flows.append(([flow["message"]["text"]] if "message" in flow else []) + places)
    properties = result["properties"]
    return {
        "rule": (result["ruleId"], result["ruleIndex"], result["level"]),
        "message": result["message"]["text"],
        "owner": (properties["program"], properties["pid"]),
        "amount": (properties.get("bytes"), properties.get("blocks")),
        "location": [place(location) for location in result.get("locations", [])],
        "flows": flows,
    }


def pids_in(text, program):
    return sorted({int(p) for p in re.findall(rf"qv: {re.escape(program)}\[(\d+)\]:", text)})


def mistakes_results(owner):
    """The four groups of tree_two_mistakes, as its text report lists them, as results."""
    src = "tests/helpers/tree/two_mistakes.c"
    at = lambda text: f"SRCROOT:{src}:{line_of(src, text)}"
    new_node, main, parse = at("every node"), at("= parse(names"), None
    return [
        {"rule": ("lost", 0, "error"),
         "message": f"64 bytes in 1 block directly lost at print {src}:{line_of(src, 'malloc(64)')}",
         "owner": owner, "amount": (64, 1),
         "location": [f"{at('malloc(64)')} print"],
         "flows": [[f"{at('malloc(64)')} print", f"{at('print(document)')} main"]]},
        {"rule": ("lost", 0, "error"),
         "message": f"32 bytes in 1 block directly lost at new_node {src}:{line_of(src, 'every node')}",
         "owner": owner, "amount": (32, 1),
         "location": [f"{new_node} new_node"],
         "flows": [[f"{new_node} new_node", f"{at('the document')} parse", f"{main} main"]]},
        {"rule": ("indirectly-lost", 1, "warning"),
         "message": f"130 bytes in 4 blocks indirectly lost at copy_name {src}:"
                    f"{line_of(src, 'member' + chr(39) + 's name')}",
         "owner": owner, "amount": (130, 4),
         "location": [f"{at('member' + chr(39) + 's name')} copy_name"],
         "flows": [[f"{at('member' + chr(39) + 's name')} copy_name",
                    f"{at('copy_name(names[i])')} parse", f"{main} main"]]},
        {"rule": ("indirectly-lost", 1, "warning"),
         "message": f"128 bytes in 4 blocks indirectly lost at new_node {src}:{line_of(src, 'every node')}",
         "owner": owner, "amount": (128, 4),
         "location": [f"{new_node} new_node"],
         "flows": [[f"{new_node} new_node", f"{at('a member')} parse", f"{main} main"]]},
    ]


work = tempfile.mkdtemp()
try:
    helper = lambda name: os.path.join(HELPERS, name)
    planted = "tests/helpers/launcher/planted_leak.c"
    note = f"SRCROOT:{planted}:{line_of(planted, 'the planted leak')} make_note"
    note_call = f"SRCROOT:{planted}:{line_of(planted, 'make_note(' + chr(34) + 'lost')} main"

    # --- A tree under the launcher: one log, one run, every process's results ----------------
    tree = run([QV, "--output", "tree.sarif", "--", "bash", "-c",
                f"{helper('launcher_planted_leak')}; {helper('tree_two_mistakes')} >/dev/null; "
                f"{helper('launcher_planted_leak')} twice; {helper('tree_clean')}; "
                f"{helper('tree_ends')} segv 2>/dev/null; true"], work)
    check("tree-status", 23, tree.returncode)
    check("tree-said", True, f"qv: SARIF log written to {work}/tree.sarif" in tree.stderr)
    log = load_valid("tree", os.path.join(work, "tree.sarif"))
    check("tree-no-part-left", [], [n for n in os.listdir(work) if n != "tree.sarif"])
    the_run = log["runs"][0]
    check("tree-root", {"SRCROOT": {"uri": f"file://{work}/"}}, the_run["originalUriBaseIds"])
    invocation = the_run["invocations"][0]
    check("tree-invocation", (QV, "--output", 0, True, f"file://{work}/"),
          (invocation["arguments"][0], invocation["arguments"][1], invocation["exitCode"],
           invocation["executionSuccessful"], invocation["workingDirectory"]["uri"]))
    leak_pids = pids_in(tree.stderr, "launcher_planted_leak")
    mistakes_pids = pids_in(tree.stderr, "tree_two_mistakes")
    check("tree-pids", (2, 1), (len(leak_pids), len(mistakes_pids)))
    # Which of the two planted_leak runs leaked: the one whose report says "directly lost".
    leaker = int(re.search(r"qv: launcher_planted_leak\[(\d+)\]: 40 bytes in 1 block directly",
                           tree.stderr).group(1))
    twice = [p for p in leak_pids if p != leaker][0]
    double_free = {
        "rule": ("double-free", 3, "error"),
        "message": re.search(rf"qv: launcher_planted_leak\[{twice}\]: (double free of [^\n]*)",
                             tree.stderr).group(1),
        "owner": ("launcher_planted_leak", twice), "amount": (None, None),
        "location": [f"SRCROOT:{planted}:{line_of(planted, 'the planted double free')} main"],
        "flows": [["where it was found",
                   f"SRCROOT:{planted}:{line_of(planted, 'the planted double free')} main"],
                  ["where the block was allocated", note, note_call],
                  ["where the block was first released",
                   f"SRCROOT:{planted}:{line_of(planted, 'the planted double free') - 1} main"]]}
    lost_note = {
        "rule": ("lost", 0, "error"),
        "message": f"40 bytes in 1 block directly lost at make_note {planted}:"
                   f"{line_of(planted, 'the planted leak')}",
        "owner": ("launcher_planted_leak", leaker), "amount": (40, 1),
        "location": [note], "flows": [[note, note_call]]}
    # Processes most bytes lost first, as the summary lists them; each one's results in order.
    results = [summary(result) for result in the_run["results"]]
    expected = mistakes_results(("tree_two_mistakes", mistakes_pids[0])) + [lost_note]
    check("tree-lost-results", expected, results[:5])
    check("tree-misuse-result", [double_free], results[5:])
    processes = {(p["program"], p["pid"]): p["verdict"] for p in the_run["properties"]["processes"]}
    check("tree-processes", ["bash", "launcher_planted_leak", "launcher_planted_leak",
                             "tree_clean", "tree_ends", "tree_two_mistakes"],
          sorted(program for program, _ in processes))
    check("tree-killed", ["killed by SIGSEGV"],
          [verdict for (program, _), verdict in processes.items() if program == "tree_ends"])
    check("tree-verdicts", ("lost", "lost", "memory errors"),
          (processes[("launcher_planted_leak", leaker)],
           processes[("tree_two_mistakes", mistakes_pids[0])],
           processes[("launcher_planted_leak", twice)]))

    # --- A clean tree: a valid log with no results ------------------------------------------
    clean = run([QV, "--output", "clean.sarif", "--", "bash", "-c",
                 f"{helper('tree_clean')}; true"], work)
    check("clean-status", 0, clean.returncode)
    check("clean-results", [], load_valid("clean", os.path.join(work, "clean.sarif"))["runs"][0]
          ["results"])

    # --- A process that runs alone: the setting, %p, the text still on standard error --------
    alone = run([helper("tree_two_mistakes")], work,
                environment(LD_PRELOAD=PRELOAD, QV_LEAKS="fail", QV_STACKS="16",
                            QV_LEAKS_OUTPUT="alone-%p.sarif"))
    check("alone-status", 23, alone.returncode)
    names = os.listdir(work)
    alone_logs = [n for n in names if n.startswith("alone-")]
    check("alone-one-log", 1, len(alone_logs))
    pid = int(alone_logs[0][len("alone-"):-len(".sarif")]) if alone_logs else 0
    check("alone-text", True, "qv: 354 bytes in 10 blocks lost in all" in alone.stderr)
    if alone_logs:
        log = load_valid("alone", os.path.join(work, alone_logs[0]))
        check("alone-results", mistakes_results(("tree_two_mistakes", pid)),
              [summary(r) for r in log["runs"][0]["results"]])
        check("alone-root", {"SRCROOT": {"uri": f"file://{work}/"}},
              log["runs"][0]["originalUriBaseIds"])

    # --- Paths outside the source root, and bytes a URI must encode -------------------------
    odd = os.path.join(work, "odd dir")
    os.mkdir(odd)
    odd_source = os.path.join(odd, "leak ü#1.c")
    with open(odd_source, "w", encoding="utf-8") as f:
        f.write("#include <stdlib.h>\n"
                "static void *volatile kept;\n"
                "static void lose(void) { kept = malloc(24); kept = 0; }\n"
                "int main(void) { lose(); return 0; }\n")
    odd_program = os.path.join(odd, "odd")
    built = subprocess.run(["cc", "-g", "-O0", "-o", odd_program, odd_source],
                           capture_output=True, text=True, timeout=LIMIT)
    check("odd-built", "", built.stderr)
    elsewhere = os.path.join(work, "elsewhere")
    os.mkdir(elsewhere)
    encoded = "odd%20dir/leak%20%C3%BC%231.c"
    for name, cwd, uri in (("odd-inside", work, f"SRCROOT:{encoded}"),
                           ("odd-outside", elsewhere, f"file://{work}/{encoded}")):
        odd_run = run([QV, "--output", f"{work}/{name}.sarif", "--", odd_program], cwd)
        check(f"{name}-status", 23, odd_run.returncode)
        results = load_valid(name, f"{work}/{name}.sarif")["runs"][0]["results"]
        check(f"{name}-location", [[f"{uri}:3 lose"]],
              [summary(r)["location"] for r in results])

    # --- Nothing without the directory the tree's results gather in -------------------------
    unwritable = run([QV, "--output", "/nonexistent/dir/x.sarif", "--", helper("tree_clean")],
                     work)
    check("unwritable-status", 0, unwritable.returncode)
    check("unwritable-said", True,
          "qv: cannot write the SARIF log /nonexistent/dir/x.sarif: No such file or directory"
          in unwritable.stderr)
finally:
    shutil.rmtree(work)

if failures:
    print(f"{len(failures)} failed: {', '.join(failures)}")
    sys.exit(1)
print("all passed")
