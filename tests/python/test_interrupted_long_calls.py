"""Ctrl-C stops the sheaf builds, the detectors' batch scans, the framed
serialization and the NPY loads and conversions, and leaves every object as
it was.

As in test_interrupts.py, SIGINT comes from this process, as a terminal sends
it, to a fresh interpreter a moment after the call has started on an input
that keeps it busy for a second or more on one core; the call must raise
KeyboardInterrupt.  No bound is put on how soon: what is checked is that the
interpreter goes on, that the object the call worked on is as it was, and
that a small call right after computes the known answer.
"""
import pytest

from conftest import INTERRUPT_WAIT as WAIT, ONE_CORE, ONE_CORE_SETUP, interrupted, sparse_npy

SETUP = ONE_CORE_SETUP + """
rng = np.random.default_rng(0)
from kavil_annex.sheaf import parallel as par
from kavil_annex import anomaly as an, npy, serialization as ser
"""

BUILDER = """
def builder(n, d):
    config = par.ParallelSheafConfig()
    config.num_stalks, config.stalk_dimension = n, d
    return par.ParallelSheafBuilder(config)
"""

# Values of the stalks 0 to 2 of dimension 4, by the builder's formula.
FIRST_STALKS = "[[0.774, 0.015, 0.964, 0.653], [0.861, 0.548, 0.135, 0.734], [0.644, 0.709, 0.254, 0.719]]"

# The builder's first stalks, one stalk of dimension 4 laid out from scratch.
SMALL_BUILD = f"""
small = builder(3, 4)
small.build()
ok = np.allclose([s.data for s in small.get_stalks()], {FIRST_STALKS}, rtol=0, atol=1e-7)
"""

ENGINE = """
engine = ka.sheaf.SheafEngine()
engine.build_sheaf([ka.sheaf.Point()] * 3, [1, 2, 3])
points = [ka.sheaf.Point()] * 2_000_000
"""

# A market series whose every window holds an infinite price: each point's
# price test is an exact pass over its window (and scores 0).
MARKET = """
n = 5_000_000
prices = rng.random(n)
prices[::64] = np.inf
d = an.MarketAnomalyDetector(an.MarketConfig())
d.update_normal_behavior([10.0, 12.0], [1.0, 2.0], [[0.5]])
series = (np.arange(n), prices, rng.random(n, dtype=np.float32), np.full((n, 1), 0.5, np.float32))
"""

# 2^28 float64 values, 2 GiB of zeros that take no disk; the small file,
# NumPy's own.
def npy_setup(tmp_path):
    big, small = tmp_path / "big.npy", tmp_path / "small.npy"
    sparse_npy(big, "<f8", 1 << 28, 1 << 31)
    return f"""
big, small = {str(big)!r}, {str(small)!r}
np.save(small, np.arange(6.0).reshape(2, 3))
"""


SMALL_LOAD = "print(np.array_equal(npy.load_npy_to_numpy(small), np.arange(6.0).reshape(2, 3)))"

# id: (setup, call, after); setup may be a function of tmp_path.
CASES = {
    # A builder that never finished a build has no stalks.
    "ParallelSheafBuilder.build": (
        BUILDER + "b = builder(1_000_000, 64)",
        "b.build()",
        SMALL_BUILD + "print(b.get_stalks() == [] and ok)"),
    "benchmark_parallel_sheaf": (
        BUILDER,
        "par.benchmark_parallel_sheaf(2_000_000, 64, 0)",
        SMALL_BUILD + "r = par.benchmark_parallel_sheaf(3, 4, 0)\n"
        "print((r.num_stalks, r.stalk_dim, r.num_threads) == (3, 4, 0) and ok)"),
    # The engine keeps its layout of six values.
    "SheafEngine.build_sheaf": (
        ENGINE,
        "engine.build_sheaf(points, [64] * len(points))",
        "print(engine.compute_cohomology([1.0, 2.0, 3.0, 4.0, 5.0, 6.0]).cohomology == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])"),
    # The baseline is the one given: the volume 1.5 lies at z = 0 against [1, 2].
    "MarketAnomalyDetector.detect_anomalies": (
        MARKET,
        "len(d.detect_anomalies(*series))",
        "event = d.detect_single_anomaly(0, 11.0, 1.5, [0.5])\n"
        "print(event.anomaly_type == 'none' and d.detect_price_anomaly(7.0, [10.0, 12.0]).anomaly_score == 0.5)"),
    "BettiChangeDetector.detect_changes": (
        "x = rng.random((1_000_000, 3))\nd = an.BettiChangeDetector(an.ChangeConfig())",
        "len(d.detect_changes(x, [0, 1]))",
        "print(np.isclose(d.compute_p_value([1.0], [2.0]), 2 * np.exp(-1.0), rtol=1e-15, atol=0))"),
    # The known two-regime case: [0] four times, then [1] four times.
    "RegimeChangeDetector.detect_regime_changes": (
        "f = rng.random((5_000_000, 4), dtype=np.float32)\nd = an.RegimeChangeDetector(an.RegimeConfig())\n"
        "c = an.RegimeConfig()\nc.min_regime_duration, c.num_regimes = 3, 2",
        "len(d.detect_regime_changes(f, np.arange(len(f))))",
        "[change] = an.RegimeChangeDetector(c).detect_regime_changes([[0.0]] * 4 + [[1.0]] * 4, list(range(10, 18)))\n"
        "print((change.timestamp_ns, change.from_regime_id, change.to_regime_id, change.change_confidence)"
        " == (14, 0, 1, 1.0))"),
    "FlatBuffersSerializer.serialize": (
        "payload = b'\\x01' * (1 << 30)\ns = ser.FlatBuffersSerializer()",
        "len(s.serialize(payload, ser.SerializationContext()))",
        "print(s.serialize(b'abc', ser.SerializationContext()).hex() == '314c4246' '00000001' '03000000' '616263')"),
    "load_npy": (npy_setup, "npy.load_npy(big).header.shape", SMALL_LOAD),
    "load_npy_to_numpy": (npy_setup, "npy.load_npy_to_numpy(big).shape", SMALL_LOAD),
    # The file's bytes mapped, as a buffer.
    "load_npy_from_memory": (
        lambda tmp_path: npy_setup(tmp_path) + "raw = np.memmap(big, np.uint8, 'r')",
        "npy.load_npy_from_memory(raw).header.shape",
        "raw = np.memmap(small, np.uint8, 'r')\n"
        "print(npy.load_npy_from_memory(raw).to_numpy().tolist() == np.load(small).tolist())"),
    # The array read before keeps its bytes.
    "NpyArray.to_numpy": (
        lambda tmp_path: npy_setup(tmp_path) + "a = npy.load_npy(big)",
        "a.to_numpy().shape",
        "print(len(a.data) == 1 << 31 and a.header.shape == [1 << 28])"),
    "NpyArray.data": (
        lambda tmp_path: npy_setup(tmp_path) + "a = npy.load_npy(big)",
        "len(a.data)",
        "print(a.to_numpy().shape == (1 << 28,) and npy.load_npy(small).header.shape == [2, 3])"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_sigint_raises_keyboard_interrupt_and_leaves_the_object_as_it_was(name, tmp_path):
    setup, call, after = CASES[name]
    if callable(setup):
        setup = setup(tmp_path)
    lines, err, _ = interrupted(SETUP + setup, call, after, WAIT, ONE_CORE)
    assert lines[0] == "KeyboardInterrupt", err
    assert lines[1:] == ["True"], err
