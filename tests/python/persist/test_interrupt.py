"""Ctrl-C stops a long persistence computation (and an endless list intake):
SIGINT, sent to a fresh interpreter while it computes, raises
KeyboardInterrupt there, and the module computes as before afterwards.  A handler of the caller's own that
returns lets the computation finish with the result it would have had."""
import pytest

from conftest import interrupted

STABILITY = "kp.PH5PH6Engine().run_stability_test([[0.0, 0.0], [0.5, 0.0]], 1, 10**9)"

# Eight coordinates, the grid's cells over the three widest: every pair is
# measured and the edges are counted on several threads for seconds, few of
# them edges.
COUNT_SETUP = """
pts = np.random.default_rng(5).random((300000, 8)) * [3, 3, 3, 2.9, 2.9, 2.9, 2.9, 2.9]
o = kp.PersistenceOptions()
o.max_dim = 0
"""

# 25000 points in R^12 at radius 0.7: the graph's build measures pairs on
# the calling thread for seconds.
BUILD_SETUP = """
pts = np.random.default_rng(7).random((25000, 12))
o = kp.PersistenceOptions()
o.max_radius = 0.7
o.max_dim = 1
"""

# Dimension 1 of 3000 points in R^12 at full radius takes seconds after a
# graph built in a fraction of one.
REDUCTION_SETUP = """
pts = np.random.default_rng(7).random((3000, 12))
o = kp.PersistenceOptions()
o.max_radius = float("inf")
o.max_dim = 1
"""

# A refused row leaves the iterable drained, as tuple() would, which for an
# endless one is for ever: Ctrl-C stops it.
ENDLESS_SETUP = """
import itertools
import kavil_annex as ka
model = ka.anomaly.HMMModel()
rows = (row for row in itertools.chain([[1.0]], itertools.repeat("x")))
"""

CALLS = {
    "run_stability_test": ("", STABILITY, 0.5),
    "an endless iterator drained": (ENDLESS_SETUP, "setattr(model, 'emission_means', rows)", 0.5),
    "the count of edges": (COUNT_SETUP, "kp.compute_persistence(pts, o)", 1.0),
    "the graph's build": (BUILD_SETUP, "kp.compute_persistence(pts, o)", 1.5),
    "the reduction": (REDUCTION_SETUP, "kp.compute_persistence(pts, o)", 1.5),
}

# Afterwards the module computes, the engine's checks included.
AFTER = """
square = [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]
print(kp.compute_persistence(square)["betti_numbers"], kp.PH5PH6Engine().run_stability_test(square, 1, 3))
"""


@pytest.mark.parametrize("name", list(CALLS))
def test_sigint_raises_keyboard_interrupt(name):
    setup, call, wait = CALLS[name]
    lines, err, _ = interrupted(setup, call, AFTER, wait)
    assert lines == ["KeyboardInterrupt", "[1, 1] True"], err


def test_a_handler_that_returns_lets_the_computation_finish():
    """The handler runs once the computation has unwound (no Python code runs
    inside it), and the computation starts again: the stability test of a
    few thousand runs still answers True."""
    setup = """
    calls = []
    signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
    engine = kp.PH5PH6Engine()
    """
    call = "engine.run_stability_test(np.random.default_rng(1).random((150, 2)), 1, 1500)"
    after = "print(calls == [signal.SIGINT])"
    lines, err, _ = interrupted(setup, call, after, 0.3)
    assert lines == ["returned True", "True"], err


def test_an_ignored_sigint_changes_nothing():
    setup = """
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    engine = kp.PH5PH6Engine()
    """
    call = "engine.run_stability_test(np.random.default_rng(1).random((150, 2)), 1, 1500)"
    lines, err, _ = interrupted(setup, call, "", 0.3)
    assert lines == ["returned True"], err
