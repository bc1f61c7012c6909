"""Large calls in a memory control group, as a container's limit reaches them.

A fresh interpreter imports the modules and is then moved into a new group
with a 1 GiB limit, the only process in it.  There a reservation beyond the
limit succeeds and the kernel kills the process once the pages are touched,
so every copy must be priced before it is made: loads that do not fit are
refused by name and the process lives.  File cache the group holds, even
cache read more than once (active), is the kernel's to reclaim and leaves
room for a result beside it.  Where no group can be made the tests skip.
"""
import json
import os
import subprocess

import pytest
from conftest import RUN_CALL, memory_group, needs, run_python, sparse_npy

MB = 10**6
LIMIT = 1 << 30

PRELUDE = RUN_CALL + """
import numpy as np
import kavil_geom as kg
from kavil_annex import npy

def distances(n):
    # The matrix of n points in R^3, one row checked against NumPy.
    points = np.random.default_rng(n).normal(size=(n, 3))
    matrix = kg.DistanceMatrixComputerD().compute(points, n, 3)
    assert matrix.shape == (n, n)
    assert np.allclose(matrix[n // 2], np.linalg.norm(points - points[n // 2], axis=1))
"""


def outcomes(result, rows):
    """{row: [type, message, VmPeak growth, VmHWM growth]} from the child's RUN_CALL lines."""
    assert result.returncode == 0, result.stderr  # alive: not killed by the kernel
    lines = result.stdout.splitlines()
    assert len(lines) == len(rows), result.stdout + result.stderr
    return {row: json.loads(line) for row, line in zip(rows, lines)}


def test_loads_beyond_the_limit_are_refused_by_name_and_a_result_that_fits_computes(tmp_path):
    big = tmp_path / "big.npy"
    sparse_npy(big, "<f8", 250_000_000, 2000 * MB)  # 2.0 GB of float64, on no disk
    head = sparse_npy(tmp_path / "head.npy", "<f8", 50_000_000, 0)  # the header of 400 MB
    rows = ["load_npy_to_numpy", "load_npy", "load_npy_from_memory", "600 MB result"]
    code = f"""
        BIG = {str(big)!r}
        HEAD = {head!r}

        def from_memory():
            # 400 MB that convert within the limit; their copy beside them does not fit.
            buffer = bytearray(len(HEAD) + 400 * 10**6)
            buffer[:len(HEAD)] = HEAD
            npy.load_npy_from_memory(buffer)

        run(lambda: npy.load_npy_to_numpy(BIG))
        run(lambda: npy.load_npy(BIG))
        run(from_memory)
        run(lambda: distances(8660))  # 8660^2 float64: 600.0 MB
    """
    with memory_group(LIMIT) as group:
        got = outcomes(group.run(code, PRELUDE), rows)
        assert group.oom_kills() in (0, None)
    for row, subject, size in [("load_npy_to_numpy", "the NumPy array", "2.0 GB"),
                               ("load_npy", "the NPY data", "2.0 GB"),
                               ("load_npy_from_memory", "copying the NPY data", "400.0 MB")]:
        kind, message, peak, _ = got[row]
        assert kind == "MemoryError", (row, message)
        assert needs(subject).fullmatch(message) and f" needs {size}, " in message, (row, message)
        if row != "load_npy_from_memory":
            assert peak < 16, (row, peak)  # nothing was even reserved
    assert got["600 MB result"][:2] == ["returned", ""], got["600 MB result"]


def file_system_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", str(path)], capture_output=True, text=True).stdout.strip()


# Clean file cache of `tens` times 10 MB at `path`, read again so that it is
# active, as data read more than once are.
CLEAN_CACHE = """
import os

def clean_cache(path, tens):
    chunk = bytearray(10 * 10**6)
    with open(path, "wb") as f:
        for _ in range(tens):
            f.write(chunk)
        f.flush()
        os.fsync(f.fileno())  # clean pages, which the kernel drops without writing
    for _ in range(3):
        with open(path, "rb", buffering=0) as f:
            while f.readinto(chunk):
                pass
"""


@pytest.fixture
def cache_file(tmp_path):
    """A path on a disk file system for a clean cache, removed after the test."""
    if file_system_type(tmp_path) in ("tmpfs", "ramfs", ""):
        pytest.skip(f"{tmp_path} is not on a disk file system: its cache would be shared memory")
    cache = tmp_path / "cache.bin"
    yield cache
    if cache.exists():
        os.remove(cache)


def test_file_cache_read_again_leaves_room_for_a_result_beside_it(cache_file):
    code = f"""
        clean_cache({str(cache_file)!r}, 50)
        print("cached", flush=True)
        sys.stdin.readline()
        run(lambda: distances(10000))  # 800.0 MB
    """
    with memory_group(LIMIT) as group:
        child = group.start(code, PRELUDE + CLEAN_CACHE)
        assert child.stdout.readline() == "cached\n", child.stderr.read()
        stat = group.stat()
        if stat["active_file"] < 400 * MB:
            pytest.skip(f"the group's file cache did not become active when read again: {stat}")
        # Without the active cache counted, what the group leaves is less than the result.
        assert LIMIT - (group.usage() - stat["inactive_file"]) < 800 * MB, stat
        got = outcomes(group.finish(child, "go\n"), ["800 MB result"])
        assert group.oom_kills() in (0, None)
    assert got["800 MB result"][:2] == ["returned", ""], got["800 MB result"]


def test_a_stream_of_simplex_events_beyond_the_limit_is_refused_by_name():
    """The 2-skeleton of 160 vertices (683,000 events from a generator, about
    380 MB unlimited) in a 256 MiB group: the events, the complex and its
    reduction are priced as they grow, so the call is refused by name and
    the process lives."""
    prelude = RUN_CALL + "import itertools\nimport kavil_persist as kp\n"
    code = """
        def skeleton(n):
            for k in (1, 2, 3):
                for simplex in itertools.combinations(range(n), k):
                    yield ("add", list(simplex))

        run(lambda: kp.update_persistence(skeleton(160)))
    """
    with memory_group(256 << 20) as group:
        got = outcomes(group.run(code, prelude), ["skeleton"])
        assert group.oom_kills() in (0, None)
    assert not os.path.exists(group.path)
    kind, message, _, _ = got["skeleton"]
    named = {"MemoryError": needs("the simplex events"),
             "PersistenceMemoryError": needs("the simplicial complex", "the boundary reduction")}
    assert kind in named and named[kind].fullmatch(message), (kind, message)


def test_bytes_where_a_bytearray_is_taken_is_refused_without_quoting_them():
    # The binding layer's TypeError would quote 150 MB of bytes as 600 MB of
    # text, more than the group holds; it describes them instead.
    code = """
        data = b"\\x01" * (150 * 10**6)  # touched, so the group holds it
        run(lambda: npy.load_npy_from_memory(data))
    """
    with memory_group(256 << 20) as group:
        got = outcomes(group.run(code, PRELUDE), ["bytes"])
        assert group.oom_kills() in (0, None)
    assert not os.path.exists(group.path)
    kind, message, _, growth = got["bytes"]
    assert kind == "TypeError", message
    assert message.startswith("load_npy_from_memory(): incompatible function arguments"), message
    assert "\nInvoked with: <bytes of 150000000 bytes>\n" in message, message
    assert growth < 16, growth


@pytest.mark.parametrize("limit, before_join, after_join, n, size", [
    # The group already holds most of its limit: the 40 MB result is priced
    # against what is left, not against the 64 MiB limit.
    pytest.param(64 << 20, "", "held = np.ones(45 * 10**6 // 8)", 2236, "40.0 MB", id="group nearly full"),
    # A guarded call before the join read the machine's memory; once that
    # reading is old (10 ms), the group joined since counts.
    pytest.param(32 << 20, "distances(3)", "time.sleep(0.05)", 2500, "50.0 MB", id="group joined after a call"),
])
def test_a_result_below_64_mib_is_priced_against_what_the_group_leaves(limit, before_join, after_join, n, size):
    code = f"""
        import time
        {after_join}
        run(lambda: distances({n}))
    """
    with memory_group(limit) as group:
        got = outcomes(group.run(code, PRELUDE + before_join + "\n"), ["result"])
        assert group.oom_kills() in (0, None)
    kind, message, _, _ = got["result"]
    assert kind == "MemoryError", message
    assert needs("allocating the result").fullmatch(message) and f" needs {size}, " in message, message


# Dimensions 1 and up on clouds whose rows outgrow a small group beside the
# radius graph and the edge order: sorted lists taken up front (the first) or
# once bits were refused as they grew (the second).  Refused by name, or the
# pairs of a run without a limit.
PERSISTENCE = """
import hashlib
import kavil_persist as kp

def persistence(shape, radius):
    points = np.random.default_rng(0).normal(size=shape)
    options = kp.PersistenceOptions()
    options.max_radius = radius
    options.max_dim = 2
    pairs = kp.compute_persistence(points, options)["pairs"]
    print(len(pairs), hashlib.sha256(repr(pairs).encode()).hexdigest(), flush=True)
"""
STAGES = ("the grid over the points", "the radius graph", "the reduction of dimensions 1 and up")


@pytest.mark.parametrize("shape, radius, limit_mib", [
    pytest.param((12000, 6), 1.163276, 60, id="12000 points in R^6 at 60 MiB"),
    pytest.param((10000, 5), 1.004227, 70, id="10000 points in R^5 at 70 MiB"),
])
def test_persistence_in_a_small_group_is_refused_by_name_or_computes_the_unlimited_pairs(
        monkeypatch, shape, radius, limit_mib):
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    code = f"run(lambda: persistence({shape}, {radius}))"
    with memory_group(limit_mib << 20) as group:
        result = group.run(code, PRELUDE + PERSISTENCE, timeout=300)
        assert group.oom_kills() in (0, None)
    assert result.returncode == 0, result.stderr  # alive: not killed by the kernel
    *pairs, outcome = result.stdout.splitlines()
    kind, message, _, _ = json.loads(outcome)
    if kind == "returned":
        unlimited = run_python(f"persistence({shape}, {radius})", timeout=300, prelude=PRELUDE + PERSISTENCE)
        assert pairs == unlimited.stdout.splitlines(), unlimited.stderr
    else:
        assert kind == "PersistenceMemoryError", message
        assert needs(*STAGES).fullmatch(message), message


def test_clean_cache_beside_mapped_shared_memory_leaves_room_for_a_result(cache_file):
    code = f"""
        import mmap
        clean_cache({str(cache_file)!r}, 40)
        shared = mmap.mmap(-1, 250 * 10**6)  # anonymous shared memory, mapped
        for at in range(0, len(shared), mmap.PAGESIZE):
            shared[at] = 1
        print("cached", flush=True)
        sys.stdin.readline()
        run(lambda: distances(9354))  # 700.0 MB
    """
    with memory_group(LIMIT) as group:
        child = group.start(code, PRELUDE + CLEAN_CACHE)
        assert child.stdout.readline() == "cached\n", child.stderr.read()
        stat = group.stat()
        cached = stat["active_file"] + stat["inactive_file"]
        if stat["shmem"] < 250 * MB or stat["file_mapped"] < 250 * MB or cached < 400 * MB:
            pytest.skip(f"the group's memory.stat does not show the cache and the mapped shared memory: {stat}")
        # With the mapped shared memory taken off the cache, what the
        # group leaves is less than the result.
        assert LIMIT - (group.usage() - (cached - stat["file_mapped"])) < 700 * MB, stat
        got = outcomes(group.finish(child, "go\n"), ["700 MB result"])
        assert group.oom_kills() in (0, None)
    assert got["700 MB result"][:2] == ["returned", ""], got["700 MB result"]
