"""Helpers for every test folder, imported as `from conftest import ...`.

This is the one conftest.py outside a package (the folders below are
packages), so that import always finds this file.  A helper that only one
folder uses lives in that folder's conftest.py and is imported relatively."""
import json
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import time


def run_python(code, timeout=60, prelude=""):
    """Runs `prelude` and then `code` (dedented) in a fresh interpreter (fork's
    warning about threads silenced)."""
    return subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# Source for run_python scripts: run(call) prints one JSON line, the outcome
# of call() (["returned", ""], or the exception's type and message) and the
# growth of VmPeak and of VmHWM meanwhile, in MiB.
RUN_CALL = """
import json

def peaks():
    status = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return [int(status[key].split()[0]) >> 10 for key in ("VmPeak", "VmHWM")]

def run(call):
    before = peaks()
    try:
        call()
        outcome = ["returned", ""]
    except Exception as e:
        outcome = [type(e).__name__, str(e)]
    print(json.dumps(outcome + [a - b for a, b in zip(peaks(), before)]))
"""


def needs(*subjects):
    """The allocation guard's words for a MemoryError naming one of
    `subjects`: "<what> needs N GB, more than the M GB available", or
    "<what> needs N GB, which could not be allocated" where the heap refused
    what the guard let through."""
    names = "|".join(re.escape(subject) for subject in subjects)
    return re.compile(rf"(?:{names}) needs (over )?\d+\.\d [kMGTPE]B, "
                      r"(more than the \d+\.\d [kMGTPE]B available|which could not be allocated)")


def run_calls(rows, prelude, timeout=300):
    """Runs `run(lambda: <call>)` (RUN_CALL) for every (id, call, ...) row in
    one fresh interpreter after `prelude`; returns {id: the line decoded}."""
    result = run_python("\n".join(f"run(lambda: {row[1]})" for row in rows), timeout=timeout,
                        prelude=prelude + RUN_CALL)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == len(rows), result.stdout + result.stderr
    return {row[0]: json.loads(line) for row, line in zip(rows, lines)}


# Source for run_python scripts that count this process's native threads:
# threads() now, and settle(expected), which waits up to 20 s for the count.
# A new thread is listed at once, but a joined one can stay in /proc/self/task
# for a moment after the join returns (the kernel wakes the joiner first), so
# counts after a stop or join go through settle.
THREAD_COUNT = """
import os, time

def threads():
    return len(os.listdir("/proc/self/task"))

def settle(expected):
    end = time.monotonic() + 20
    while threads() != expected and time.monotonic() < end:
        time.sleep(0.01)
    return threads()
"""

# Source for run_python scripts that fork: waits up to `timeout` seconds for
# the child and returns its exit code, or kills it and exits 1 when it hangs.
WAIT_FOR_CHILD = """
import os, sys, time

def wait_for_child(pid, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child hung")
    sys.exit(1)
"""


# Source for run_python scripts: print_memory_errors(calls) runs each
# zero-argument function and prints "MemoryError" for each that raises it.
PRINT_MEMORY_ERRORS = """
def print_memory_errors(calls):
    for call in calls:
        try:
            call()
        except MemoryError:
            print("MemoryError")
"""


# Source for interrupted(): runs `setup`, prints "ready", runs `call` and
# prints "returned" with its result or the name of the exception it raised,
# then runs `after`.
INTERRUPT_SCRIPT = """
import signal, sys
# Python's own handler, whatever the runner left: a job started in the
# background of a shell inherits SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import kavil_persist as kp
import kavil_geom as kg
import kavil_annex as ka
from kavil_annex import algorithms as alg
{setup}
print("ready", flush=True)
try:
    result = {call}
    print("returned", result, flush=True)
except BaseException as e:
    print(type(e).__name__, flush=True)
{after}
"""


def interrupted(setup, call, after="", wait=0.5, env=None):
    """Sends SIGINT, as a terminal does, to a fresh interpreter `wait` seconds
    after it starts `call` (INTERRUPT_SCRIPT; `env` adds to its environment).
    Returns the lines printed after "ready", the standard error, and the
    seconds from the signal to the call's outcome (None when the call ended
    before the signal)."""
    source = INTERRUPT_SCRIPT.format(setup=textwrap.dedent(setup), call=call, after=textwrap.dedent(after))
    # Unbuffered: readline() then takes no more than its line from the pipe,
    # and communicate() gets the rest.
    child = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             bufsize=0, env={**os.environ, **(env or {})})
    try:
        assert child.stdout.readline() == b"ready\n", child.stderr.read().decode()
        # Only once the call has started: an interpreter busy importing would
        # take the signal there.
        sent = None
        try:
            child.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
        select.select([child.stdout], [], [], 60)
        outcome = child.stdout.readline()
        latency = None if sent is None else time.monotonic() - sent
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    return [outcome.decode().rstrip("\n")] + out.decode().splitlines(), err.decode(), latency
