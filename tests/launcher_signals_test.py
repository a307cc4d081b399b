#!/usr/bin/env python3
"""A signal for the program reaches it exactly once however it is sent: to the launcher's pid,
to the launcher's process group (as kill -INT -PGID, timeout and CI runners send it), and from the
terminal (Ctrl-C on a pseudo-terminal whose foreground the launcher is).
Usage: launcher_signals_test.py QV COUNT_SIGNALS"""
import os
import re
import pty
import select
import signal
import subprocess
import sys
import time

qv, counter = sys.argv[1], sys.argv[2]
environment = {name: value for name, value in os.environ.items() if not name.startswith("QV_")}
command = [qv, "--", counter]


def read_until(descriptor, text, seconds):
    """What the descriptor gives until `text` has come, EOF, or the time is up."""
    got = b""
    end = time.monotonic() + seconds
    while text.encode() not in got and time.monotonic() < end:
        ready, _, _ = select.select([descriptor], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(descriptor, 4096)
            except OSError:  # a pseudo-terminal's end gone
                break
            if not chunk:
                break
            got += chunk
    return got.decode(errors="replace")


def sent(send):
    """Runs the counter under the launcher in a process group of its own, calls send(launcher's
    pid) once it is ready, and returns what it said."""
    read_end, write_end = os.pipe()
    launcher = subprocess.Popen(command, stdout=write_end, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, env=environment, process_group=0)
    os.close(write_end)
    said = read_until(read_end, "ready\n", 20)
    if "ready" in said:
        send(launcher.pid)
        said += read_until(read_end, "SIGINT", 40)
    launcher.wait(timeout=60)
    os.close(read_end)
    return said, launcher.returncode


def from_terminal():
    """Runs the launcher as a terminal's session leader and types Ctrl-C once it is ready."""
    pid, master = pty.fork()
    if pid == 0:
        os.execve(qv, command, environment)
    said = read_until(master, "ready", 20)
    if "ready" in said:
        os.write(master, b"\x03")
        said += read_until(master, "SIGINT", 40)
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return said, os.waitstatus_to_exitcode(status)


cases = [
    ("to the launcher's pid", lambda: sent(lambda pid: os.kill(pid, signal.SIGINT))),
    # Two deliveries close together may merge into one: the group's case is tried three times.
    *[("to the launcher's group", lambda: sent(lambda pid: os.killpg(pid, signal.SIGINT)))] * 3,
    ("from the terminal", from_terminal),
]
failed = 0
for name, case in cases:
    said, status = case()
    counts = re.findall(r"SIGINT (\d+)", said)  # a terminal echoes ^C in front
    if counts != ["1"] or status != 0:
        print(f"FAIL: {name}: the program said {said!r}, the launcher's status {status}")
        failed = 1
    else:
        print(f"ok: {name}")
sys.exit(failed)
