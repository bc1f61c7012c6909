"""Computations that cannot fit in memory are refused before they are built,
with kavil_persist.PersistenceMemoryError (a MemoryError and a RuntimeError)
saying what they needed.

Each refusal runs in a fresh interpreter under an address-space limit (1 GiB,
or 2 GiB for the larger clouds), so a check that fails cannot hurt the
machine; the clouds need half as much again or more, and the process must not
grow by more than a tenth of the limit.  What is available is the limit less
what the interpreter has mapped already.  A count of edges that passes what
fits stops there ("needs over")."""
import math
import re

import numpy as np
import pytest

import kavil_persist as kp
from conftest import needs, run_python

CAP = 1 << 30
LARGE_CAP = 2 << 30
SIZE = r"(?:[0-9]+ bytes|[0-9]+\.[0-9] [kMGTPE]B)"
NEEDS = re.compile(rf"the radius graph needs (?:over )?{SIZE}, more than the {SIZE} available")


def prelude(cap):
    """Sets the cap, then defines peak() (resident peak in bytes),
    options(radius, max_dim) and refusal(call): "name|isinstance
    MemoryError|isinstance RuntimeError|message", or "computed"."""
    return f"""
import math, resource
from math import inf
resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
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


PRELUDE = prelude(CAP)


def refused(result):
    """The message of a PersistenceMemoryError printed by refusal() on the
    first line, and the growth printed on the second."""
    lines = result.stdout.splitlines()
    assert len(lines) == 2, result.stderr
    name, memory, runtime, message = lines[0].split("|")
    assert (name, memory, runtime) == ("PersistenceMemoryError", "True", "True"), message
    return message, int(lines[1])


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
    # Past a million points, refused on the price without ties before the sort.
    "full radius, a million points and more": ("np.zeros((1200000, 2))", math.inf, 1),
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
    message, growth = refused(result)
    assert NEEDS.fullmatch(message), message
    assert growth < CAP // 10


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
    # What is available is read afresh for each call: the messages agree up to it.
    assert len({line.split(", more than")[0] for line in lines[:6]}) == 1
    name, memory, runtime, message = lines[0].split("|")
    assert (name, memory, runtime) == ("PersistenceMemoryError", "True", "True")
    assert NEEDS.fullmatch(message), message
    assert lines[6].split(", more than")[0] == message.split(", more than")[0]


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


# Clouds whose edges, counted, pass what fits long before the count would
# end (a count to the end took 22 s to 10 minutes): the count stops there.
COUNTED = {
    "2*10^6 points in a square, default options": "kp.compute_persistence(np.random.default_rng(6).random((2 * 10**6, 2)))",
    "the same, cohomology": "kp.compute_persistence_cohomology(np.random.default_rng(6).random((2 * 10**6, 2)))",
    "10^6 coincident points, broadcast": "kp.compute_persistence(np.broadcast_to(0.5, (10**6, 2)))",
    "400000 points in a cube at radius 0.5":
        "kp.compute_persistence(np.random.default_rng(7).random((400000, 3)), options(0.5, 2))",
}


@pytest.mark.parametrize("cloud", list(COUNTED))
def test_a_count_that_passes_what_fits_stops_there(cloud):
    result = run_python(
        f"""
        before = peak()
        print(refusal(lambda: {COUNTED[cloud]}))
        print(peak() - before)
        """,
        prelude=prelude(LARGE_CAP),
    )
    message, growth = refused(result)
    needed, available = (float(x) for x in re.fullmatch(
        r"the radius graph needs over ([0-9.]+) GB, more than the ([0-9.]+) GB available", message).groups())
    assert available <= needed < 2 * available  # a little past what fits, not the whole graph
    assert available < LARGE_CAP / 1e9  # what is left, not the whole limit
    assert growth < LARGE_CAP // 10


# What is built before the graph, priced under its own name: the grid over
# 6*10^7 points (which used to fail as a bare std::bad_alloc), and over a
# broadcast array's 4*10^7 rows once they are copied.
BEFORE_THE_GRAPH = {
    "6*10^7 points": "np.zeros((6 * 10**7, 2))",
    "a broadcast array": "np.broadcast_to(1.0, (4 * 10**7, 2))",
}


@pytest.mark.parametrize("cloud", list(BEFORE_THE_GRAPH))
def test_what_comes_before_the_graph_is_priced_by_name(cloud):
    result = run_python(
        f"""
        pts = {BEFORE_THE_GRAPH[cloud]}
        print(refusal(lambda: kp.compute_persistence(pts)))
        print(0)
        """,
        prelude=prelude(LARGE_CAP),
    )
    message, _ = refused(result)
    assert re.fullmatch(rf"the grid over the points needs {SIZE}, more than the {SIZE} available", message), message


# Source for run_python scripts: what the interpreter has mapped, in bytes.
MAPPED = 'mapped = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize"))'


def r12_cloud(n):
    """n points in R^12 at full radius, max_dim 1, with no cap yet; `mapped`
    is what the interpreter has mapped."""
    return f"""
        import resource
        import numpy as np
        import kavil_persist as kp
        from math import inf
        pts = np.random.default_rng(4).random(({n}, 12))
        o = kp.PersistenceOptions()
        o.max_radius = inf
        o.max_dim = 1
        {MAPPED}
        """


def test_a_reduction_that_outgrows_what_is_left_names_the_reduction():
    """2500 points in R^12 at full radius: the graph and the tables priced
    before the reduction fit in 250 MiB more than the interpreter holds; the
    coboundaries it keeps and its column records do not, and are refused as
    they grow, not by the allocator's bare std::bad_alloc."""
    result = run_python(
        r12_cloud(2500)
        + """
        cap = mapped + (250 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        try:
            kp.compute_persistence(pts, o)
            print("computed")
        except kp.PersistenceMemoryError as e:
            print(e)
        """
    )
    assert re.fullmatch(
        rf"the reduction of dimensions 1 and up needs over {SIZE}, more than the {SIZE} available",
        result.stdout.strip(),
    ), result.stdout + result.stderr


def test_a_graph_priced_near_the_limit_is_judged_by_what_is_left():
    """11800 points at full radius need 1.9 GB: below the limit, above what
    the interpreter leaves of it.  Refused at once, where it used to be
    accepted and to fail as a bare std::bad_alloc after growing by 1 GiB.
    The limit is set 1.75 GiB above what the interpreter has mapped, which
    depends on the threads its libraries started (about 100 MiB on one core,
    380 MiB on eight)."""
    result = run_python(
        f"""
        {MAPPED}
        cap = mapped + (7 << 28)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        before = peak()
        print(refusal(lambda: kp.compute_persistence(np.random.default_rng(8).random((11800, 3)), options(inf, 1))))
        print(peak() - before)
        """,
        prelude=prelude(2 * LARGE_CAP),
    )
    message, growth = refused(result)
    assert re.fullmatch(rf"the radius graph needs 1\.9 GB, more than the {SIZE} available", message), message
    assert growth < LARGE_CAP // 10


def test_a_cloud_that_fits_under_the_limit_still_computes():
    source = "np.random.default_rng(9).random((200000, 2))"
    result = run_python(
        f"""
        pts = {source}
        print(refusal(lambda: print(repr(kp.compute_persistence(pts, options(0.005, 1))["pairs"]))))
        """,
        prelude=prelude(LARGE_CAP),
    )
    lines = result.stdout.splitlines()
    assert lines[-1:] == ["computed"], result.stderr
    assert lines[0] == repr(kp.compute_persistence(eval(source), _options(0.005, 1))["pairs"])


def test_under_any_tight_cap_a_failure_names_its_stage():
    """1500 points in R^12 at full radius under caps from 40 to 200 MiB above
    what the interpreter holds: every request is priced against what the cap
    leaves, but what is not priced (the heap's own rounding, Python's
    objects) may still leave the heap to refuse what the guard let through;
    either way the error names the stage and what it needed, or what the
    reduction had been priced at when the heap refused more, never the
    allocator's bare std::bad_alloc."""
    result = run_python(
        r12_cloud(1500)
        + """
        for extra in (40, 80, 120, 160, 200):
            cap = mapped + (extra << 20)
            resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
            try:
                kp.compute_persistence(pts, o)
                print("computed")
            except kp.PersistenceMemoryError as e:
                print(e)
        """
    )
    stage = r"(?:the grid over the points|the radius graph|the reduction of dimensions 1 and up)"
    lines = result.stdout.split("\n")[:-1]
    assert len(lines) == 5, result.stdout + result.stderr
    for line in lines:
        assert line == "computed" or re.fullmatch(
            rf"{stage} needs (?:over )?{SIZE}, (?:more than the {SIZE} available|which could not be allocated)", line
        ) or re.fullmatch(rf"the reduction of dimensions 1 and up had been priced at {SIZE} when the heap refused more",
                          line), line
    assert lines[-1] == "computed", lines


# update_persistence under a cap set this many MiB above what the interpreter
# has mapped, and what it is refused for: its events (a simplex whose length
# alone passes any memory), then a million vertices from a generator, which
# grow the process by 514 MiB unlimited.  Measured, the complex is refused
# under caps of 100 to 220 MiB, the reduction under 240 to 460, the pairs'
# tuples under 480 to 540 (the heap keeps much of what the reduction freed),
# and the call computes from 560.
VERTICES = "(('add', [v]) for v in range(10**6))"
EVENT_PRICES = [
    pytest.param(64, "[('add', [0]), ('add', range(10**12))]", "MemoryError", "the simplex events",
                 id="a simplex of 10^12 vertices"),
    pytest.param(160, VERTICES, "PersistenceMemoryError", "the simplicial complex", id="the complex"),
    pytest.param(350, VERTICES, "PersistenceMemoryError", "the boundary reduction", id="the reduction"),
    pytest.param(510, VERTICES, "MemoryError", "the persistence result", id="the pairs"),
]


@pytest.mark.parametrize("extra, events, kind, subject", EVENT_PRICES)
def test_update_persistence_names_the_stage_it_was_refused_at(extra, events, kind, subject):
    """The events' refusal is a MemoryError as a conversion's is; the
    complex's and the reduction's are PersistenceMemoryError."""
    result = run_python(
        f"""
        import resource
        import kavil_persist as kp
        {MAPPED}
        cap = mapped + ({extra} << 20)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        try:
            kp.update_persistence({events})
            print("computed")
        except MemoryError as e:
            print(type(e).__name__, isinstance(e, RuntimeError), e, sep="|")
        """
    )
    fields = result.stdout.strip().split("|")
    assert fields[:2] == [kind, str(kind == "PersistenceMemoryError")], result.stdout + result.stderr
    message = fields[2]
    assert needs(subject).fullmatch(message), message
