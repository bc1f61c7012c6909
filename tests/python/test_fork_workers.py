"""Forked workers: a child of a process that has run parallel loops computes
the same results, on one thread, instead of waiting for the parent's team."""
import pytest

from conftest import WAIT_FOR_CHILD, run_python

# Each call is large enough that the parent starts a team of several threads
# for it (up to eleven: the team grows with the square root of the work).
CALLS = {
    "distances": "kavil_geom.pairwise_distances(x, 4000, 64)",
    "knn": "b''.join(a.tobytes() for a in kavil_geom.knn(x, 4000, 64, 5))",
    "manhattan": "kavil_geom.DistanceMatrixComputerF(manhattan).compute(x, 4000, 64)",
}

PRELUDE = """
import numpy as np
import kavil_annex, kavil_geom, kavil_persist

manhattan = kavil_geom.DistanceConfigDistanceMatrixComputerF()
manhattan.metric = kavil_geom.DistanceMetricDistanceMatrixComputerF.MANHATTAN
x = np.random.default_rng(7).random((4000, 64), dtype=np.float32)

def compute():
    out = {call}
    return out if isinstance(out, bytes) else out.tobytes()
"""


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_forked_child_computes_what_the_parent_computed(call):
    out = run_python(
        PRELUDE.format(call=call)
        + """
expected = compute()
pid = os.fork()
if pid == 0:
    os._exit(0 if compute() == expected else 3)
print(wait_for_child(pid, 60))
""",
        prelude=WAIT_FOR_CHILD,
        timeout=180,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_fork_pool_workers_compute_what_the_parent_computed(call):
    out = run_python(
        PRELUDE.format(call=call)
        + """
import multiprocessing

def task(_):
    return compute()

expected = compute()
with multiprocessing.get_context("fork").Pool(2) as pool:
    results = pool.map_async(task, range(4)).get(timeout=60)
print(all(r == expected for r in results))
""",
        prelude=WAIT_FOR_CHILD,
        timeout=180,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


def test_forked_child_runs_on_one_thread():
    # The child's loop runs on its own thread: no thread is created.
    out = run_python(
        PRELUDE.format(call=CALLS["distances"])
        + """
expected = compute()
pid = os.fork()
if pid == 0:
    same = compute() == expected
    threads = len(os.listdir("/proc/self/task"))
    os._exit(0 if same and threads == 1 else 3)
print(wait_for_child(pid, 60))
""",
        prelude=WAIT_FOR_CHILD,
        timeout=180,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"


def test_module_first_imported_in_a_forked_child():
    # The parent runs a team from kavil_geom only; the child imports kavil_annex
    # for the first time and must still know it is not the loading process.
    out = run_python(
        """
import numpy as np
import kavil_geom

x = np.random.default_rng(7).random((4000, 64), dtype=np.float32)
expected = kavil_geom.pairwise_distances(x, 4000, 64).tobytes()
pid = os.fork()
if pid == 0:
    from kavil_annex import algorithms
    same = algorithms.pairwise_distances_f32(x).tobytes() == expected
    os._exit(0 if same else 3)
print(wait_for_child(pid, 60))
""",
        prelude=WAIT_FOR_CHILD,
        timeout=180,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"
