"""Computations that cannot fit in memory are refused before they are built,
with kavil_persist.PersistenceMemoryError (a MemoryError and a RuntimeError)
saying what they needed.

Each refusal runs in a fresh interpreter under a 1 GiB address-space limit, so
a check that fails cannot hurt the machine; the clouds need half as much
again or more, and the process must not grow by more than a tenth of the
limit."""
import math
import re

import numpy as np
import pytest

import kavil_persist as kp
from conftest import run_python

CAP = 1 << 30
NEEDS = re.compile(r"the radius graph needs [0-9]+\.[0-9] [kMGT]B, more than the 1\.1 GB available")

# Sets the cap, then defines peak() (resident peak in bytes), options(radius,
# max_dim) and refusal(call): "name|isinstance MemoryError|isinstance
# RuntimeError|message", or "computed".
PRELUDE = f"""
import math, resource
from math import inf
resource.setrlimit(resource.RLIMIT_AS, ({CAP}, {CAP}))
import numpy as np
import kavil_persist as kp

def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM"):
            return int(line.split()[1]) * 1024

def options(radius, max_dim):
    o = kp.PersistenceOptions()
    o.max_radius = radius
    o.max_dim = max_dim
    return o

def refusal(call):
    try:
        call()
    except Exception as e:
        return f"{{type(e).__name__}}|{{isinstance(e, MemoryError)}}|{{isinstance(e, RuntimeError)}}|{{e}}"
    return "computed"
"""

# (cloud source, radius, max_dim): clouds whose graph needs 1.6 GB or more.
CLOUDS = {
    # Every pair ties: the sort orders them in one run, 48 bytes an edge.
    "coincident points at radius 0": ("np.zeros((10000, 3))", 0.0, 0),
    "coincident points at radius 0, max_dim 1": ("np.zeros((10000, 3))", 0.0, 1),
    "points on a line": ("np.random.default_rng(1).random((20000, 1))", 0.25, 1),
    "points in a square": ("np.random.default_rng(2).random((28000, 2))", 0.3, 0),
    "points in a cube": ("np.random.default_rng(3).random((20000, 3))", 0.5, 1),
    "full radius": ("np.random.default_rng(4).random((20000, 3))", math.inf, 0),
    "full radius, max_dim 1": ("np.random.default_rng(4).random((20000, 3))", math.inf, 1),
}


@pytest.mark.parametrize("cloud", list(CLOUDS))
def test_a_graph_that_cannot_fit_is_refused_before_it_is_built(cloud):
    source, radius, max_dim = CLOUDS[cloud]
    result = run_python(
        f"""
        pts = {source}
        before = peak()
        print(refusal(lambda: kp.compute_persistence(pts, options({radius!r}, {max_dim}))))
        print(peak() - before)
        """,
        prelude=PRELUDE,
    )
    lines = result.stdout.splitlines()
    assert len(lines) == 2, result.stderr
    name, memory, runtime, message = lines[0].split("|")
    assert (name, memory, runtime) == ("PersistenceMemoryError", "True", "True")
    assert NEEDS.fullmatch(message), message
    assert int(lines[1]) < CAP // 10


def test_every_entry_point_raises_the_same_refusal():
    """The compute_persistence forms and the engine (radius 1.0) alike; the
    engine's log keeps the message."""
    result = run_python(
        """
        pts = np.zeros((9000, 2))
        o = options(1.0, 1)
        engine = kp.PH5PH6Engine()
        calls = [lambda f=f: f(pts, o) for f in (kp.compute_persistence, kp.compute_persistence_ph4,
                 kp.compute_persistence_ph5, kp.compute_persistence_ph6, kp.compute_persistence_cohomology)]
        calls.append(lambda: engine.compute_persistence_hybrid(pts, 1))
        for call in calls:
            print(refusal(call))
        print(engine.get_last_error())
        """,
        prelude=PRELUDE,
    )
    lines = result.stdout.splitlines()
    assert len(lines) == 7, result.stderr
    assert len(set(lines[:6])) == 1
    name, memory, runtime, message = lines[0].split("|")
    assert (name, memory, runtime) == ("PersistenceMemoryError", "True", "True")
    assert NEEDS.fullmatch(message), message
    assert lines[6] == message


def test_a_cloud_whose_cells_could_not_fit_but_whose_graph_fits_computes():
    """Eight coordinates, the cells over the three widest: every pair shares
    a cell or neighbouring ones and could not fit under the limit, but the
    other five spread the points, so few pairs are edges.  They are counted
    and computed, with the diagram computed without a limit."""
    source = "np.random.default_rng(5).random((8000, 8)) * [3, 3, 3, 2.9, 2.9, 2.9, 2.9, 2.9]"
    result = run_python(
        f"""
        pts = {source}
        print(refusal(lambda: print(repr(kp.compute_persistence(pts, options(1.0, 1))["pairs"]))))
        """,
        prelude=PRELUDE,
    )
    lines = result.stdout.splitlines()
    assert lines[-1:] == ["computed"], result.stderr
    pts = eval(source)
    want = kp.compute_persistence(pts, _options(1.0, 1))["pairs"]
    assert lines[0] == repr(want)
    assert {k for b, d, k in want if math.isfinite(d)} == {0, 1}  # not a cloud without edges


def _options(radius, max_dim):
    o = kp.PersistenceOptions()
    o.max_radius = radius
    o.max_dim = max_dim
    return o


def test_the_class_is_a_memory_error_and_a_runtime_error():
    cls = kp.PersistenceMemoryError
    assert issubclass(cls, MemoryError) and issubclass(cls, RuntimeError)
    assert cls.__module__ == "kavil_persist"
    with pytest.raises(RuntimeError, match="needs"):
        raise cls("the radius graph needs 1.0 kB, more than the 0 bytes available")


def test_a_refused_input_is_no_memory_error():
    with pytest.raises(RuntimeError) as info:
        kp.compute_persistence([[0.0], [4e153]], _options(1.0, 0))
    assert not isinstance(info.value, MemoryError)
    assert "too large for safe distance arithmetic" in str(info.value)
