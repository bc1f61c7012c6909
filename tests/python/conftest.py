"""Helpers for every test folder, imported as `from conftest import ...`.

This is the one conftest.py outside a package (the folders below are
packages), so that import always finds this file.  A helper that only one
folder uses lives in that folder's conftest.py and is imported relatively."""
import contextlib
import functools
import importlib.util
import itertools
import json
import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest


_PROBE_DIR = pathlib.Path(__file__).resolve().parents[2] / "build" / "py"


@functools.cache
def load_probe():
    """The test-only module of the shared number casters (and of a bare
    kavil::Interrupted), built beside the C++ tests and loaded once; where
    it is not built, the caller is skipped (a whole module when called at
    its top level)."""
    found = sorted(_PROBE_DIR.glob("kavil_number_lists_probe*.so"))
    if not found:
        pytest.skip("the probe module is built with the C++ tests (make build)", allow_module_level=True)
    spec = importlib.util.spec_from_file_location("kavil_number_lists_probe", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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


# Source for run_python scripts: print_refusal(call, extra) runs call() with
# the address space capped at what the process has mapped plus `extra`
# bytes, prints the MemoryError's message (or "not refused") and lifts the
# cap again.
PRINT_REFUSAL = """
import resource

def print_refusal(call, extra):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, hard))
    try:
        call()
        print("not refused")
    except MemoryError as e:
        print(e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""

def needs(*subjects):
    """The allocation guard's words for a MemoryError naming one of
    `subjects`: "<what> needs N GB, more than the M GB available", or
    "<what> needs N GB, which could not be allocated" where the heap refused
    what the guard let through, or, for work priced as it grows, "<what> had
    been priced at N GB when the heap refused more"."""
    names = "|".join(re.escape(subject) for subject in subjects)
    size = r"\d+\.\d [kMGTPE]B"
    return re.compile(rf"(?:{names}) (?:needs (over )?{size}, "
                      rf"(more than the {size} available|which could not be allocated)"
                      rf"|had been priced at {size} when the heap refused more)")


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


# Calls interrupted on one core: the OpenMP team of two threads shares it, so
# a call lasts as long on any machine and the team's first thread, the only
# one that asks for signals, is not alone; the signal comes this many seconds
# after the call starts.
ONE_CORE = {"OMP_NUM_THREADS": "2"}
ONE_CORE_SETUP = """
import os
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
"""
INTERRUPT_WAIT = 0.4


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


def padded(text, align=64):
    """NPY header text padded with spaces and a newline, as NumPy writes it (16 was Python 2's NumPy's alignment)."""
    return text + " " * (-(10 + len(text) + 1) % align) + "\n"


def sparse_npy(path, descr, count, data_bytes):
    """Writes a one-dimensional NPY file of `count` elements of type `descr`
    followed by `data_bytes` bytes of data, left sparse (zeros that cost
    neither disk nor page cache); returns the header's bytes."""
    text = padded(f"{{'descr': '{descr}', 'fortran_order': False, 'shape': ({count},), }}")
    head = b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text.encode("latin-1")
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(len(head) + data_bytes)
    return head


def _unescaped(field):
    """A path of /proc/self/mountinfo, where a space, tab, newline or backslash is written \\ooo."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def _own_memory_group():
    """("v1" or "v2", the directory of this process's own memory group), or
    (None, why there is none)."""
    v1 = v2 = None
    with open("/proc/self/cgroup") as f:
        for line in f:
            ident, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                v1 = path
            elif ident == "0" and not controllers:
                v2 = path
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            root, point = _unescaped(fields[3]), _unescaped(fields[4])
            kind, options = fields[fields.index("-") + 1], fields[fields.index("-") + 3].split(",")
            own = v1 if kind == "cgroup" and "memory" in options else v2 if kind == "cgroup2" else None
            if own is None or not (own + "/").startswith(root.rstrip("/") + "/"):
                continue
            directory = os.path.join(point, own[len(root.rstrip("/")):].lstrip("/"))
            if kind == "cgroup":
                return "v1", directory
            try:
                with open(os.path.join(directory, "cgroup.controllers")) as controllers:
                    if "memory" in controllers.read().split():
                        return "v2", directory
            except OSError:
                pass
    return None, "no mounted memory hierarchy holds this process's group"


class MemoryGroup:
    """A memory control group beneath this process's own, with a limit."""

    _made = itertools.count()

    def __init__(self, limit):
        version, parent = _own_memory_group()
        if version is None:
            pytest.skip(parent)
        self.version, self.parent = version, parent
        self._children = []
        self._handed_down = False
        self.path = os.path.join(parent, f"kavil-test-{os.getpid()}-{next(self._made)}")
        try:
            if version == "v2":
                self._hand_down_memory_controller()
            os.mkdir(self.path)
        except OSError as e:
            pytest.skip(f"no memory group can be made beneath {parent}: {e}")
        try:
            self._write("memory.limit_in_bytes" if version == "v1" else "memory.max", str(limit))
        except OSError as e:
            self.remove()
            pytest.skip(f"the memory group {self.path} takes no limit: {e}")

    def _hand_down_memory_controller(self):
        subtree = os.path.join(self.parent, "cgroup.subtree_control")
        with open(subtree) as f:
            if "memory" in f.read().split():
                return
        with open(subtree, "w") as f:
            f.write("+memory")
        self._handed_down = True

    def _write(self, name, text):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(text)

    def add(self, pid):
        """Moves the process `pid` into the group."""
        self._write("cgroup.procs", str(pid))

    def stat(self):
        """memory.stat as {key: int}, v1's hierarchical keys under v2's names
        (active_file, inactive_file, file_mapped, shmem)."""
        with open(os.path.join(self.path, "memory.stat")) as f:
            values = dict((key, int(value)) for key, value in (line.split() for line in f))
        if self.version == "v1":
            values.update(active_file=values["total_active_file"], inactive_file=values["total_inactive_file"],
                          file_mapped=values["total_mapped_file"], shmem=values["total_shmem"])
        return values

    def usage(self):
        """The group's usage in bytes, file cache included."""
        with open(os.path.join(self.path, "memory.usage_in_bytes" if self.version == "v1" else "memory.current")) as f:
            return int(f.read())

    def oom_kills(self):
        """How many processes the kernel killed for the group's limit (None where it does not say)."""
        events = "memory.oom_control" if self.version == "v1" else "memory.events"
        with open(os.path.join(self.path, events)) as f:
            counts = dict(line.split() for line in f)
        return int(counts["oom_kill"]) if "oom_kill" in counts else None

    def remove(self):
        """Kills the processes in the group and removes it."""
        for child in self._children:
            child.kill()
            child.wait()
        end = time.monotonic() + 30
        while True:
            try:
                with open(os.path.join(self.path, "cgroup.procs")) as f:
                    pids = [int(pid) for pid in f.read().split()]
                for pid in pids:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
                os.rmdir(self.path)
                break
            except FileNotFoundError:
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)  # a killed process leaves the group once it has exited
        if self._handed_down:  # the parent's controllers as they were
            with contextlib.suppress(OSError), open(os.path.join(self.parent, "cgroup.subtree_control"), "w") as f:
                f.write("-memory")

    def start(self, code, prelude=""):
        """Runs `prelude` in a fresh interpreter, moves it into the group, then
        lets it run `code` (dedented); returns the Popen, with text pipes."""
        handshake = "\nimport sys\nprint('outside', flush=True)\nsys.stdin.readline()\n"
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(prelude) + handshake + textwrap.dedent(code)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._children.append(child)
        assert child.stdout.readline() == "outside\n", child.stderr.read()
        self.add(child.pid)
        child.stdin.write("moved\n")
        child.stdin.flush()
        return child

    @staticmethod
    def finish(child, text="", timeout=120):
        """Writes `text` to the child started by start() and waits for it; returns the CompletedProcess."""
        out, err = child.communicate(text, timeout=timeout)
        return subprocess.CompletedProcess(child.args, child.returncode, out, err)

    def run(self, code, prelude="", timeout=120):
        """finish(start(code, prelude))."""
        return self.finish(self.start(code, prelude), timeout=timeout)


@contextlib.contextmanager
def memory_group(limit):
    """A MemoryGroup of `limit` bytes, removed whatever happens (its
    processes killed first); the test skips, saying why, where none can be
    made (not root, no memory controller)."""
    group = MemoryGroup(limit)
    try:
        yield group
    finally:
        group.remove()
