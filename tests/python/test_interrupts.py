"""Ctrl-C stops every long call outside persistence's Vietoris-Rips path too.

Each case sends SIGINT, as a terminal does, to a fresh interpreter a moment
after a call has started on an input that keeps it busy for several seconds,
expects KeyboardInterrupt soon after (the bound is generous: answers come in
hundredths of a second), and then checks that the same object computes a
small input right, against NumPy.  The OpenMP calls run a team of two threads
on one core, so that the call lasts as long on any machine and the team's
first thread, the only one that asks for signals, shares the core with the
other one.  A handler of the program's own that returns lets the call finish
with its normal result.
"""
import signal
import textwrap

import pytest

from conftest import INTERRUPT_WAIT as WAIT, ONE_CORE, ONE_CORE_SETUP, interrupted, load_probe

ANSWER_BOUND = 2.0  # seconds from the signal to KeyboardInterrupt: each call would run several more

# References on small inputs, and the team on one core.
CHECKS = ONE_CORE_SETUP + """
rng = np.random.default_rng(0)
S = np.random.default_rng(1).random((9, 4))
T = np.random.default_rng(2).random((5, 4))

def dists(a, b):
    return np.sqrt(((a[:, None, :].astype(np.float64) - b[None, :, :]) ** 2).sum(-1))

def close(d, ref):
    return np.allclose(d, ref, rtol=1e-5, atol=1e-6)

def knn_ok(d, i, queries, reference, k, self_search):
    full = dists(queries, reference)
    if self_search:
        np.fill_diagonal(full, np.inf)
    order = np.argsort(full, axis=1, kind="stable")[:, :k]
    return np.array_equal(i, order) and close(d, np.take_along_axis(full, order, 1))

def mapper_ok(result, points, resolution=10, overlap=0.25):
    # Nodes: one per (point, interval) membership of the first coordinate;
    # edges: the pairs of nodes sharing a point.
    v = points[:, 0]
    lo, hi = v.min(), v.max()
    size = (hi - lo) / v.dtype.type(resolution)
    ov = size * v.dtype.type(overlap)
    k = np.arange(resolution, dtype=v.dtype)
    start, end = (k * size + lo) - ov, ((k + 1) * size + lo) + ov
    held = ((start[None, :] <= v[:, None]) & (v[:, None] <= end[None, :])).sum(1)
    meta = result.metadata
    return meta["n_nodes"] == held.sum() and meta["n_edges"] == (held * (held - 1) // 2).sum()

def betti_ok(curve, d):
    xs = np.array([x for x, _ in curve])
    counts = np.array([c for _, c in curve])
    alive = (d[:, 0][None, :] <= xs[:, None]).sum(1) - (d[:, 1][None, :] <= xs[:, None]).sum(1)
    return np.array_equal(xs, np.unique(d.astype(np.float64))) and np.array_equal(counts, alive)
"""

POINTS_F = "x = rng.random((5000, 8000), dtype=np.float32)\ns = S.astype(np.float32); t = T.astype(np.float32)"
POINTS_D = "x = rng.random((4000, 8000))\ns, t = S, T"
N_F, N_D = "5000", "4000"

# A long distance-matrix call, and the same computer's answer on S.
def distance_case(points, n, make):
    return (f"{points}\nc = {make}", f"c.compute(x, {n}, 8000)", "print(close(c.compute(s, 9, 4), dists(s, s)))")


def distance_pairwise_case(points, n, make):
    return (f"{points}\nc = {make}", f"c.compute_pairwise(x, {n}, x, {n}, 8000)",
            "print(close(c.compute_pairwise(s, 9, t, 5, 4), dists(s, t)))")


def knn_case(points, n, make):
    return (f"{points}\nc = {make}", f"c.compute(x, {n}, 8000)",
            "print(knn_ok(*c.compute(s, 9, 4).to_numpy(), s, s, 5, True))")


def knn_query_case(points, n, make):
    return (f"{points}\nc = {make}", f"c.compute_query(x, {n}, x[:2000], 2000, 8000)",
            "print(knn_ok(*c.compute_query(t, 5, s, 9, 4).to_numpy(), s, t, 5, False))")


def mapper_case(dtype, make):
    return (f"x = rng.random((15_000_000, 3), dtype=np.{dtype})\nm = {make}", "m.compute(x, 15_000_000, 3)",
            f"print(mapper_ok(m.compute(S.astype(np.{dtype}), 9, 4), S.astype(np.{dtype})))")


def conv_case(dtype, make, config):
    # The layer's weights are its own: its answer on a small input is taken
    # before the long call.
    setup = f"""
    config = {config}()
    config.in_channels, config.out_channels, config.kernel_size = 16, 32, 15
    layer = {make}(config)
    n = 1_000_000
    diagram = rng.random((n, 3), dtype=np.{dtype})
    features = rng.random((1, 16, n), dtype=np.{dtype})
    small_diagram = diagram[:7].copy()
    small_features = rng.random((1, 16, 7), dtype=np.{dtype})
    before = layer.forward(small_diagram, small_features, 1, 7)
    """
    return (textwrap.dedent(setup), "layer.forward(diagram, features, 1, n)",
            "print(np.array_equal(layer.forward(small_diagram, small_features, 1, 7), before))")


def annex_distance_case(points, name):
    return (points, f"alg.{name}(x)", f"print(close(alg.{name}(s), dists(s, s)))")


def annex_knn_case(points, name):
    return (points, f"alg.{name}(x, 3)", f"print(knn_ok(*alg.{name}(s, 3), s, s, 3, True))")


DIAGRAM = "b = rng.random({n}); d = np.column_stack([b, b + rng.uniform(1e-3, 1.0, {n})]).astype(np.{dtype})"


def landscape_case(dtype):
    suffix = "f" + dtype[5:]
    # Of one pair (0, 1) on 100 points: the tent min(x, 1 - x).
    return (DIAGRAM.format(n=100_000, dtype=dtype), f"alg.compute_landscape_{suffix}(d, 5, 1e-4)",
            f"row = alg.compute_landscape_{suffix}(np.array([[0.0, 1.0]], np.{dtype}), 2, 0.01).landscape_levels[0]\n"
            "x = np.arange(100) / 99\n"
            "print(close(row, np.minimum(x, 1 - x)))")


def image_case(dtype):
    suffix = "f" + dtype[5:]
    # Pairs (0, 1) and (1, 3) on pixels (0, 0) and (2, 2) of three; the
    # second one's window reaches row and column 1.
    after = (f"im = np.array(alg.compute_persistence_image_{suffix}(np.array([[0, 1], [1, 3]], np.{dtype}), 3, 0.1).image)\n"
             "ref = np.zeros((3, 3)); ref[0, 0] = ref[2, 2] = 1.0\n"
             "ref[1, 2] = ref[2, 1] = np.exp(-50.0); ref[1, 1] = np.exp(-100.0)\n"
             "print(np.allclose(im, ref, rtol=1e-12, atol=0))")
    return (DIAGRAM.format(n=200_000, dtype=dtype), f"alg.compute_persistence_image_{suffix}(d, 512, 60.0)", after)


def betti_case(dtype):
    suffix = "f" + dtype[5:]
    return (DIAGRAM.format(n=10_000_000, dtype=dtype) + f"\nsmall = S[:, :2].astype(np.{dtype}); small[:, 1] += 1",
            f"alg.compute_betti_curve_{suffix}(d)",
            f"print(betti_ok(alg.compute_betti_curve_{suffix}(small), small))")


CASES = {
    "kavil_geom.pairwise_distances": (POINTS_F, "kg.pairwise_distances(x, 5000, 8000)",
                                      "print(close(kg.pairwise_distances(s, 9, 4), dists(s, s)))"),
    "kavil_geom.knn": (POINTS_F, "kg.knn(x, 5000, 8000, 3)", "print(knn_ok(*kg.knn(s, 9, 4, 3), s, s, 3, True))"),
    "DistanceMatrixComputerF.compute": distance_case(POINTS_F, N_F, "kg.DistanceMatrixComputerF()"),
    "DistanceMatrixComputerF.compute_pairwise": distance_pairwise_case(POINTS_F, N_F, "kg.DistanceMatrixComputerF()"),
    "DistanceMatrixComputerD.compute": distance_case(POINTS_D, N_D, "kg.DistanceMatrixComputerD()"),
    "DistanceMatrixComputerD.compute_pairwise": distance_pairwise_case(POINTS_D, N_D, "kg.DistanceMatrixComputerD()"),
    "KNNComputerF.compute": knn_case(POINTS_F, N_F, "kg.KNNComputerF()"),
    "KNNComputerF.compute_query": knn_query_case(POINTS_F, N_F, "kg.KNNComputerF()"),
    "KNNComputerD.compute": knn_case(POINTS_D, N_D, "kg.KNNComputerD()"),
    "KNNComputerD.compute_query": knn_query_case(POINTS_D, N_D, "kg.KNNComputerD()"),
    "MapperAlgorithmF.compute": mapper_case("float32", "kg.MapperAlgorithmF()"),
    "MapperAlgorithmD.compute": mapper_case("float64", "kg.MapperAlgorithmD()"),
    # Searching 4.3 million nodes takes a quarter of a second, and making
    # their lists a second: the signal comes while the lists are made.  On
    # ten points (i, 0) the four edges join disjoint pairs of neighbouring
    # nodes, and every other node is a component of its own.
    "MapperAlgorithmD.connected_components": (
        "x = rng.random((3_000_000, 3))\ngraph = kg.MapperAlgorithmD().compute(x, 3_000_000, 3).graph\ndel x\n"
        "small = kg.MapperAlgorithmD().compute(np.array([[i, 0.0] for i in range(10)]), 10, 2).graph",
        "kg.MapperAlgorithmD.connected_components(graph)",
        "pairs = {(e.source, e.target) for e in small.edges}\n"
        "want = [[s, s + 1] if (s, s + 1) in pairs else [s] for s in range(14) if (s - 1, s) not in pairs]\n"
        "print(len(pairs) == 4 and kg.MapperAlgorithmD.connected_components(small) == want)"),
    "DiagramConv1DF.forward": conv_case("float32", "kg.DiagramConv1DF", "kg.DiagramConvConfigDiagramConv1DF"),
    "DiagramConv1DD.forward": conv_case("float64", "kg.DiagramConv1DD", "kg.DiagramConvConfigDiagramConv1DD"),
    "pairwise_distances_f32": annex_distance_case(POINTS_F, "pairwise_distances_f32"),
    "pairwise_distances_f64": annex_distance_case(POINTS_D, "pairwise_distances_f64"),
    "knn_f32": annex_knn_case(POINTS_F, "knn_f32"),
    "knn_f64": annex_knn_case(POINTS_D, "knn_f64"),
    "compute_landscape_f32": landscape_case("float32"),
    "compute_landscape_f64": landscape_case("float64"),
    "compute_persistence_image_f32": image_case("float32"),
    "compute_persistence_image_f64": image_case("float64"),
    "compute_betti_curve_f32": betti_case("float32"),
    "compute_betti_curve_f64": betti_case("float64"),
    # The sort writes the rows back only once it is done: the array is as it was.
    "filtration.sort_pairs_by_birth": (
        "p = rng.random((10_000_000, 2)); p0 = p.copy(); q = S[:, :2].copy(); q_sorted = q[np.argsort(q[:, 0])]",
        "ka.filtration.sort_pairs_by_birth(p)",
        "print(np.array_equal(p, p0), np.array_equal(ka.filtration.sort_pairs_by_birth(q), q_sorted))"),
    # Each detection raises the detector's adaptive threshold (from 0.1 to
    # several units within a few windows): an interrupted call leaves it where
    # it was, so a score of 1/3 still counts as drift after it.
    "LifetimeDriftDetector.detect_drift": (
        "rows = rng.exponential(size=(200_000, 10)).astype(np.float32)\n"
        "detector = ka.anomaly.LifetimeDriftDetector(ka.anomaly.DriftConfig())",
        "detector.detect_drift(rows, list(range(200_000)))",
        "print(detector.detect_single_drift([1, 2, 3], [1, 2, 3.5], 0).is_drift_detected)"),
    "kavil_persist.update_persistence": (
        "import itertools\n"
        "events = [('add', [v]) for v in range(700)]\n"
        "events += [('add', list(e)) for e in itertools.combinations(range(700), 2)]\n"
        "events += [('add', list(t)) for t in itertools.combinations(range(150), 3)]\n"
        "hollow = [('add', [0]), ('add', [1]), ('add', [2]), ('add', [0, 1]), ('add', [0, 2]), ('add', [1, 2])]",
        "kp.update_persistence(events)", "print(kp.update_persistence(hollow)['betti_numbers'] == [1, 1])"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_sigint_raises_keyboard_interrupt_and_the_object_computes_after(name):
    setup, call, after = CASES[name]
    lines, err, latency = interrupted(CHECKS + setup, call, after, WAIT, ONE_CORE)
    assert lines[0] == "KeyboardInterrupt", err
    assert latency < ANSWER_BOUND, latency
    assert lines[1:] == ["True"] or lines[1:] == ["True True"], err


def test_a_handler_that_returns_lets_the_call_finish():
    """The handler runs once the entry point has unwound through the status
    layer, and the call starts again: the matrix is the one it would have
    been."""
    setup = textwrap.dedent("""
    calls = []
    signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
    x = rng.random((2500, 4000), dtype=np.float32)
    """)
    call = "(matrix := alg.pairwise_distances_f32(x)).shape"
    after = "print(calls == [signal.SIGINT], np.array_equal(matrix, alg.pairwise_distances_f32(x)))"
    lines, err, _ = interrupted(CHECKS + setup, call, after, 0.2, ONE_CORE)
    assert lines[0].startswith("returned"), err
    assert lines[1:] == ["True True"], err


# Conversions of arguments that never end: iterators written in C (map, zip,
# itertools) run no bytecode between their items, so only the conversion
# itself can answer Ctrl-C; generators answer in their own code.  Each runs
# under an address-space cap 2 GiB above what the interpreter maps, far more
# than a second of conversion holds, so a conversion that ignored the signal
# would end in MemoryError rather than eat the machine.
ENDLESS = """
import itertools, operator, resource

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) << 10

def endless(item):
    while True:
        yield item

pvalues = ka.anomaly.OnlinePValueCalculator(ka.anomaly.PValueConfig())
drift = ka.anomaly.LifetimeDriftDetector(ka.anomaly.DriftConfig())
manager = ka.anomaly.AnomalyDetectionManager.instance()
graph = kg.MapperAlgorithmD().compute(np.array([[i, 0.0] for i in range(10)]), 10, 2).graph
edge = graph.edges[0]
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (2 << 30), resource.RLIM_INFINITY))
"""

# Small calls on the same objects afterwards, with answers worked by hand:
# Bonferroni multiplies by the count and caps at 1; the drift detector's
# threshold is untouched, so a score of 1/3 counts as drift; send_alerts
# answers True for one alert; the graph keeps its four edges.
PVALUES_AFTER = "print(pvalues.bonferroni_correction([0.01, 0.2, 0.5]) == [0.01 * 3, 0.2 * 3, 1.0])"
DRIFT_AFTER = "print(drift.detect_single_drift([1, 2, 3], [1, 2, 3.5], 0).is_drift_detected)"
ALERTS_AFTER = "print(manager.send_alerts(['x']))"
EDGES_AFTER = "print(graph.n_edges() == 4)"

ENDLESS_CASES = {
    "numbers from map": ("pvalues.bonferroni_correction(map(float, itertools.count()))", PVALUES_AFTER),
    "numbers from a generator": ("pvalues.bonferroni_correction(endless(0.5))", PVALUES_AFTER),
    "rows from zip": ("drift.detect_drift(zip(itertools.count(), itertools.count()), [0])", DRIFT_AFTER),
    "rows from a generator": ("drift.detect_drift(endless([1.0, 2.0]), [0])", DRIFT_AFTER),
    "a row from map": ("drift.detect_drift([map(float, itertools.count())], [0])", DRIFT_AFTER),
    # str() asks for signals itself, str.lower does not.
    "strings from map": ("manager.send_alerts(map(str, itertools.count()))", ALERTS_AFTER),
    "strings from a silent map": ("manager.send_alerts(map(str.lower, itertools.repeat('x')))", ALERTS_AFTER),
    "strings from a generator": ("manager.send_alerts(endless('x'))", ALERTS_AFTER),
    "records from map": ("setattr(graph, 'edges', map(operator.itemgetter(0), zip(itertools.repeat(edge))))",
                         EDGES_AFTER),
}


@pytest.mark.parametrize("name", list(ENDLESS_CASES))
def test_sigint_stops_the_conversion_of_an_endless_argument(name):
    call, after = ENDLESS_CASES[name]
    lines, err, latency = interrupted(ENDLESS, call, after, 0.5)
    assert lines[0] == "KeyboardInterrupt", err
    assert latency < ANSWER_BOUND, latency
    assert lines[1:] == ["True"], err


@pytest.fixture
def sigint_handler():
    """Installs a SIGINT handler for the test and puts the previous one back."""
    previous = signal.getsignal(signal.SIGINT)
    yield lambda handler: signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGINT, previous)


def test_an_unanswered_interrupt_runs_the_handler_and_raises_keyboard_interrupt(sigint_handler):
    """The net under every module's calls: an Interrupted that reaches the
    binding layer outside answeringSignals (the probe module throws one
    bare) runs Python's handler, and never becomes RuntimeError "Caught an
    unknown exception!"."""
    probe = load_probe()
    sigint_handler(signal.default_int_handler)
    with pytest.raises(KeyboardInterrupt):
        probe.raise_interrupted()
    # The handler's own exception is the outcome; one that returns cannot
    # have the call run again from here, so the call still ends.
    calls = []

    def refuse(signum, frame):
        calls.append(signum)
        raise ValueError("handled")

    sigint_handler(refuse)
    with pytest.raises(ValueError, match="^handled$"):
        probe.raise_interrupted()
    sigint_handler(lambda signum, frame: calls.append(signum))
    with pytest.raises(KeyboardInterrupt):
        probe.raise_interrupted()
    assert calls == [signal.SIGINT, signal.SIGINT]
    # Other exceptions keep their translation.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        probe.numbers_f64("text")


# detect_all_anomalies with drift windows of 200 over 6,000 rows of 50
# lifetimes: its drift stage polls for about a second.  Its report is
# compared with a twin's, made by the same manager with a fresh drift
# detector before the signal (the market stage replaces its baseline on
# every call, and the other stages keep nothing from these inputs).
MANAGER = """
rows = rng.exponential(size=(6000, 50)).astype(np.float32)
manager = ka.anomaly.AnomalyDetectionManager.instance()
config = ka.anomaly.DriftConfig()
config.reference_window_size = config.detection_window_size = 200

def detect():
    return manager.detect_all_anomalies([0], [1.0], [1.0], [], rows, [[0.2]])

def summary(report):
    return (report.summary_report, report.overall_anomaly_score,
            [(d.timestamp_ns, d.drift_score) for d in report.drift_points])

def fresh_report():
    manager.set_drift_detector_config(config)
    return summary(detect())

twin = fresh_report()
manager.set_drift_detector_config(config)
"""


def test_sigint_during_the_anomaly_managers_report_raises_keyboard_interrupt():
    lines, err, latency = interrupted(CHECKS + MANAGER, "detect()", "print(fresh_report() == twin)", WAIT, ONE_CORE)
    assert lines[0] == "KeyboardInterrupt", err
    assert latency < ANSWER_BOUND, latency
    assert lines[1:] == ["True"], err


def test_a_handler_that_returns_gives_the_anomaly_managers_full_report():
    setup = MANAGER + "calls = []\nsignal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))\n"
    lines, err, latency = interrupted(CHECKS + setup, "summary(detect()) == twin", "print(calls == [signal.SIGINT])",
                                      WAIT, ONE_CORE)
    assert latency is not None, "the report was done before the signal"
    assert lines == ["returned True", "True"], err


# A call that a returning handler runs again holds nothing of its first
# attempt: under an address-space cap that leaves room for one 200 MB
# distance matrix but not for two, the rerun still gets its matrix.  Three
# rows are checked against NumPy rather than holding a second matrix.
HELD_ONCE = """
import resource
n, dim = 7071, 2048
x = rng.random((n, dim), dtype=np.float32)
kg.pairwise_distances(x[:64], 64, dim)  # the team's threads, started before the cap
calls = []
signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) << 10

rows = [0, n // 2, n - 1]
reference = dists(x[rows], x)

def right(d):
    return d.shape == (n, n) and close(d[rows], reference)

resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + 300 * 2**20, resource.RLIM_INFINITY))
"""


@pytest.mark.parametrize("call", [
    "kg.pairwise_distances(x, n, dim)",
    "kg.DistanceMatrixComputerF().compute_pairwise(x, n, x, n, dim)",
])
def test_a_rerun_after_a_returning_handler_needs_the_result_once(call):
    lines, err, latency = interrupted(CHECKS + HELD_ONCE, f"right({call})", "print(calls == [signal.SIGINT])",
                                      WAIT, ONE_CORE)
    assert latency is not None, "the call was done before the signal"
    assert lines == ["returned True", "True"], err
