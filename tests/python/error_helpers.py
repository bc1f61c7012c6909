"""Helpers shared by the circuit-breaker and error-handling-manager tests."""
import subprocess
import sys
import textwrap

from kavil_annex import error


def breaker_config(**fields):
    cfg = error.CircuitBreakerConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter (fork's warning about threads silenced)."""
    return subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# Source of wait(pid, seconds) for code run by run_python: the forked child's
# exit code, or "hung" (the child is then killed) once it has run `seconds`.
WAIT_CHILD = """
import os, time

def wait(pid, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"
"""


def assert_docstrings(cls, docs):
    for name, doc in docs.items():
        assert getattr(cls, name).__doc__.rstrip().endswith(doc), name
