"""LifetimeDriftDetector and its records, against hand-computed answers and
independent references (SciPy's Wasserstein distance, a float32 histogram
written here, a literal merge walk)."""
import math
import random

import numpy as np
import pytest
from scipy import stats

from conftest import PRINT_REFUSAL, needs, run_calls, run_python
from kavil_annex import anomaly

F32 = np.float32


def detector(**fields):
    cfg = anomaly.DriftConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return anomaly.LifetimeDriftDetector(cfg)


def f32(values):
    return [float(F32(v)) for v in values]


def emd_reference(a, b):
    """The merge walk as first described: an exhausted sample reads as the
    largest finite double (finite inputs only)."""
    a, b = sorted(f32(a)), sorted(f32(b))
    if not a and not b:
        return 0.0
    big = 1.7976931348623157e308
    i = j = 0
    f1 = f2 = emd = 0.0
    while i < len(a) or j < len(b):
        x = a[i] if i < len(a) else big
        y = b[j] if j < len(b) else big
        if x <= y:
            f1 += 1 / len(a)
            i += 1
        if y <= x:
            f2 += 1 / len(b)
            j += 1
        emd += abs(f1 - f2)
    return emd


def histogram_reference(values, bins=50):
    """Counts in float32 arithmetic, as the detector bins each value."""
    x = [F32(v) for v in values]
    lo, hi = min(x), max(x)
    width = F32(hi - lo)
    if width <= 0:
        width = F32(1)
    counts = [0] * bins
    for v in x:
        t = ((v - lo) / width) * F32(bins)
        counts[min(int(t), bins - 1)] += 1
    return counts


def kl_reference(a, b):
    if not a or not b:
        return 0.0
    h1, h2 = histogram_reference(a), histogram_reference(b)
    kl = 0.0
    for c1, c2 in zip(h1, h2):
        p, q = c1 / len(a) + 1e-10, c2 / len(b) + 1e-10
        kl += p * math.log(p / q)
    return kl


# ---- records -------------------------------------------------------------


def test_record_fields_are_read_write_and_lists_are_copies():
    cfg = anomaly.DriftConfig()
    cfg.distance_metric, cfg.wasserstein_order, cfg.reference_window_size = "emd", 1.0, 7
    assert (cfg.distance_metric, cfg.wasserstein_order, cfg.reference_window_size) == ("emd", 1.0, 7)
    with pytest.raises(TypeError):
        cfg.distance_metric = b"emd"
    with pytest.raises(TypeError):
        cfg.detection_window_size = -1
    dp = anomaly.DriftPoint()
    dp.current_lifetimes = [0.1, 2]
    dp.current_lifetimes.append(5.0)
    assert dp.current_lifetimes == [float(F32(0.1)), 2.0]  # stored as float32


# ---- distances -------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, emd",
    [
        ([1, 2, 3], [1, 2, 3], 0.0),
        ([0], [1], 1.0),
        ([0], [1000], 1.0),  # unweighted: only the interleaving counts
        ([0], [0.001], 1.0),
        ([], [], 0.0),
        ([], [5, 6], 1.5),  # (k + 1) / 2
        ([7, 8, 9], [], 2.0),
        ([1, 1, 2], [1, 3], 1 / 6 + 1 / 6 + 1 / 2),  # equal values pass one of each
    ],
)
def test_emd_known_answers(a, b, emd):
    assert detector().compute_emd_distance(a, b) == pytest.approx(emd, abs=1e-15)
    assert emd_reference(a, b) == pytest.approx(emd, abs=1e-15)


@pytest.mark.parametrize("seed", range(5))
def test_emd_matches_the_literal_walk(seed):
    rng = random.Random(seed)
    a = [rng.choice([0.5, 1.0, 2.25, rng.uniform(-3, 3)]) for _ in range(rng.randint(0, 60))]
    b = [rng.choice([0.5, 1.0, rng.uniform(-3, 3)]) for _ in range(rng.randint(1, 60))]
    assert detector().compute_emd_distance(a, b) == emd_reference(a, b)


@pytest.mark.parametrize(
    "a, b, expected",
    [([1, 2], [2, 4, 100], 1.5), ([], [1.0], 0.0), ([1.0], [], 0.0), ([3, 1], [1, 3], 0.0)],
)
def test_sliced_wasserstein_known_answers(a, b, expected):
    d = detector()
    assert d.compute_sliced_wasserstein_distance(a, b) == expected
    assert d.compute_sliced_wasserstein_distance(a, b, num_projections=-5) == expected


@pytest.mark.parametrize("seed, n", [(0, 1), (1, 10), (2, 1000), (3, 20000), (4, 150000)])
def test_sliced_wasserstein_matches_scipy_for_equal_sizes(seed, n):
    rng = np.random.default_rng(seed)
    u = rng.gamma(2.0, 1.5, n).astype(F32)
    v = (rng.normal(3.0, 2.0, n)).astype(F32)
    v[: n // 3] = u[: n // 3]  # shared values
    got = detector().compute_sliced_wasserstein_distance(u.tolist(), v.tolist())
    assert got == pytest.approx(stats.wasserstein_distance(u.astype(float), v.astype(float)), rel=1e-12)


@pytest.mark.parametrize(
    "a, b",
    [
        ([0, 1], [10, 11]),  # each histogram spans its own range
        ([1, 2, 3], [1, 2, 3]),
        ([0, 0, 1], [0, 1, 1]),
        ([5.0], [1.0, 2.0]),
        ([0.1, 0.7, 0.2, 0.9], [1e-3, 3e-3, 2.5e-3]),
        ([], [1.0]),
    ],
)
def test_kl_known_cases_match_the_float32_reference(a, b):
    got = detector().compute_kl_divergence(a, b)
    assert got == pytest.approx(kl_reference(a, b), rel=1e-12, abs=1e-300)
    if a == b or len(a) == len(b) == 2:
        assert got == 0.0


@pytest.mark.parametrize("seed", range(4))
def test_kl_matches_the_float32_reference(seed):
    rng = np.random.default_rng(seed)
    a = rng.gamma(2.0, 1.0, rng.integers(1, 400)).astype(F32).tolist()
    b = rng.exponential(2.0, rng.integers(1, 400)).astype(F32).tolist()
    # Values whose positions sit on bin edges in float32.
    a += [min(a) + (max(a) - min(a)) * k / 50 for k in range(0, 51, 5)]
    assert detector().compute_kl_divergence(a, b) == pytest.approx(kl_reference(a, b), rel=1e-12)


def test_infinite_and_nan_lifetimes_terminate():
    # A walk that loops holds the GIL forever: run it where a timeout can end it.
    result = run_python(
        """
        import math
        from kavil_annex import anomaly
        d = anomaly.LifetimeDriftDetector(anomaly.DriftConfig())
        inf, nan = math.inf, math.nan
        print(d.compute_emd_distance([1.0], [inf]))             # essential class: 1.0
        print(d.compute_emd_distance([inf, inf], [inf]))        # equal, then the rest: 0.5
        print(d.compute_emd_distance([1.0, nan], [1.0, 2.0]))   # NaN after every number: 0.5
        print(d.compute_emd_distance([nan], [nan]))
        print(d.compute_emd_distance([3.4028235e38, 1.0], [3.4028235e38]))
        print(d.compute_sliced_wasserstein_distance([1.0, inf], [2.0, inf]))  # equal infinities: 0
        print(d.compute_kl_divergence([1.0, nan, 2.0], [1.0, 2.0, inf]))
        p = d.detect_single_drift([nan, 0.5], [0.25], 3)      # EMD 1.5, Wasserstein 0.25
        print(p.is_drift_detected, p.drift_score)
        p = d.detect_single_drift([0.5, inf], [inf, 0.25], 3)  # EMD 0.5, Wasserstein 0.125
        print(p.is_drift_detected, p.drift_score)
        cfg = anomaly.DriftConfig()
        cfg.reference_window_size, cfg.detection_window_size = 2, 1
        rows = [[inf], [1.0], [2.0], [nan], [3.0]]
        print([q.drift_score for q in anomaly.LifetimeDriftDetector(cfg).detect_drift(rows, [])])
        """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert [float(x) for x in lines[:5]] == [1.0, 0.5, 0.5, 0.0, 0.5]
    assert float(lines[5]) == 0.5
    assert float(lines[6]) >= 0.0
    assert lines[7] == "True 1.5"
    assert lines[8] == "True 0.5"
    assert lines[9] == "[1.0, 2.0]"


INF = math.inf


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1e300], [1e300], 0.0),  # both past float32's range: equal infinities
        ([INF, 1.0], [2.0, INF], 0.5),
        ([-INF, 0.5], [-INF, 2.5], 1.0),
        ([3.4e38, 1e39], [3.4e38, 1e39], 0.0),
        ([INF], [1.0], INF),
        ([-INF, 0.0], [0.0, INF], INF),  # sorted: -inf against 0, 0 against inf
    ],
)
def test_equal_values_are_no_distance_apart(a, b, expected):
    d = detector()
    assert d.compute_sliced_wasserstein_distance(a, b) == expected
    assert d.compute_sliced_wasserstein_distance(b, a) == expected


def test_identical_samples_past_float32_range_do_not_drift():
    p = detector().detect_single_drift([1e300, 1e300], [1e300, 1e300], 0)
    assert (p.drift_score, p.p_value, p.is_drift_detected) == (0.0, 2.0, False)


# An essential class (death = inf) in the window at 2, then two finite shifts.
ESSENTIAL = [[0.5, 0.7], [0.6, 0.8], [1.0, INF], [9.0, 9.5], [9.5, 10.0]]
SHIFTED = [[0.5, 0.7], [0.6, 0.8], [9.0, 9.5]]


def test_an_infinite_drift_score_leaves_the_threshold_as_it_was():
    d = detector(reference_window_size=2, detection_window_size=1)
    points = d.detect_drift(ESSENTIAL, [])
    # Sorted reference [0.5, 0.6, 0.7, 0.8]: window 3 is (8.5 + 8.9) / 2 = 8.7
    # above the EMD sum of 3, window 4 (9 + 9.4) / 2 = 9.2.  The threshold goes
    # 0.1 -> 0.1 (not to inf) -> 0.485 -> 0.7025.
    assert [p.timestamp_ns for p in points] == [2, 3, 4]
    assert points[0].drift_score == INF
    assert [p.drift_score for p in points[1:]] == pytest.approx([8.7, 9.2], rel=1e-6)
    # Later batches and online calls of the same detector still find drift.
    assert [p.timestamp_ns for p in d.detect_drift(SHIFTED, [])] == [2]
    for t, row in enumerate(SHIFTED):
        detected, _ = d.update_and_detect(row, t)
    assert detected


def test_an_essential_class_does_not_silence_later_manager_reports():
    m = anomaly.AnomalyDetectionManager.instance()
    cfg = anomaly.DriftConfig()
    cfg.reference_window_size, cfg.detection_window_size = 2, 1
    m.set_drift_detector_config(cfg)
    try:
        first = m.detect_all_anomalies([], [], [], [], ESSENTIAL, [])
        # The report's score stays the arithmetic mean of its records.
        assert first.overall_anomaly_score == INF
        second = m.detect_all_anomalies([], [], [], [], SHIFTED, [])
        assert [p.timestamp_ns for p in second.drift_points] == [2]
    finally:
        m.set_drift_detector_config(anomaly.DriftConfig())


# ---- single, batch and online drift -------------------------------------------


def test_single_drift_known_answers():
    d = detector()
    p = d.detect_single_drift([0], [1], 17)
    assert (p.timestamp_ns, p.drift_score, p.distance_value, p.is_drift_detected) == (17, 1.0, 1.0, True)
    assert p.p_value == 2.0  # one value each: both histograms are a single bin
    same = d.detect_single_drift([0.5, 1.5, 4.0], [4.0, 0.5, 1.5], 0)
    assert (same.drift_score, same.p_value, same.is_drift_detected) == (0.0, 2.0, False)
    assert same.reference_lifetimes == [0.5, 1.5, 4.0] and same.current_lifetimes == [4.0, 0.5, 1.5]
    a, b = [0.2, 0.4, 0.4, 3.0], [0.1, 2.0, 2.5]
    p = d.detect_single_drift(a, b, 0)
    assert p.drift_score == max(emd_reference(a, b), d.compute_sliced_wasserstein_distance(a, b))
    assert p.p_value == pytest.approx(2 * math.exp(-kl_reference(a, b)), rel=1e-12)


def test_single_drift_compares_strictly_above_the_threshold():
    assert not detector(drift_threshold=1.0).detect_single_drift([0], [1], 0).is_drift_detected
    assert detector(drift_threshold=0.999).detect_single_drift([0], [1], 0).is_drift_detected


def scan_reference(seqs, timestamps, r, d, threshold, adaptive):
    """The batch scan written out, scoring each window with a fresh detector."""
    scorer = detector(drift_threshold=-math.inf)
    reference = [x for row in seqs[:r] for x in row]
    out, current_threshold = [], threshold
    for i in range(r, len(seqs) - d + 1):
        current = [x for row in seqs[i:i + d] for x in row]
        p = scorer.detect_single_drift(reference, current, 0)
        if p.drift_score > current_threshold:
            out.append((timestamps[i] if i < len(timestamps) else i, p.drift_score, p.p_value, current))
            if adaptive:
                current_threshold = (p.drift_score * 0.5) * threshold + current_threshold * 0.5
    return out, current_threshold


@pytest.mark.parametrize("seed, r, d, adaptive", [(0, 5, 3, True), (1, 4, 1, False), (2, 1, 6, True)])
def test_batch_matches_a_reference_scan(seed, r, d, adaptive):
    rng = random.Random(seed)
    seqs = [[rng.choice([0.25, 0.5, 1.0, 4.0]) * rng.random() for _ in range(rng.randint(0, 4))] for _ in range(30)]
    seqs = [f32(row) for row in seqs]
    timestamps = list(range(100, 120))
    det = detector(reference_window_size=r, detection_window_size=d, drift_threshold=0.3,
                   enable_adaptive_threshold=adaptive)
    got = det.detect_drift(seqs, timestamps)
    expected, _ = scan_reference(seqs, timestamps, r, d, 0.3, adaptive)
    assert [(p.timestamp_ns, p.drift_score, p.p_value, p.current_lifetimes) for p in got] == expected
    assert all(p.is_drift_detected and p.distance_value == p.drift_score for p in got)
    assert all(p.reference_lifetimes == [x for row in seqs[:r] for x in row] for p in got)


def test_batch_positions_and_timestamps():
    rows = [[1.0, 2.0]] * 500 + [[50.0]] * 100
    d = detector()
    assert d.detect_drift(rows[:599], []) == []
    points = d.detect_drift(rows, [])
    assert [p.timestamp_ns for p in points] == [500]  # one position, numbered by itself
    assert len(points[0].reference_lifetimes) == 1000 and len(points[0].current_lifetimes) == 100


# Samples that differ only in their top value: an unweighted EMD of 1/n.
QUARTER = ([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.5])
THIRD = ([0.0, 1.0, 2.0], [0.0, 1.0, 2.5])


def test_a_detection_of_four_moves_the_threshold_to_a_quarter():
    d = detector(reference_window_size=1, detection_window_size=1)
    assert d.detect_single_drift(*QUARTER, 0).is_drift_detected  # 0.25 > 0.1
    assert [p.drift_score for p in d.detect_drift([[0.0], [4.0]], [])] == [4.0]
    assert d.detect_single_drift(*QUARTER, 0).drift_score == 0.25
    assert not d.detect_single_drift(*QUARTER, 0).is_drift_detected  # not above 0.25
    assert d.detect_single_drift(*THIRD, 0).is_drift_detected


@pytest.mark.parametrize("r, d", [(2**64 - 1, 1), (1, 2**64 - 1), (2**64 - 1, 2**64 - 1), (3, 2**64 - 2)])
def test_huge_windows_find_nothing(r, d):
    det = detector(reference_window_size=r, detection_window_size=d, drift_threshold=-1.0)
    assert det.detect_drift([[1.0], [2.0], [3.0]], [0, 1, 2]) == []
    for t in range(4):
        detected, p = det.update_and_detect([float(t)], t)
        assert not detected and p.timestamp_ns == 0 and p.current_lifetimes == []


def test_online_reference_from_the_oldest_entries():
    d = detector(reference_window_size=2, detection_window_size=1)
    for t, row in enumerate([[1.0], [2.0]]):
        detected, p = d.update_and_detect(row, t)
        assert not detected and (p.timestamp_ns, p.drift_score, p.reference_lifetimes) == (0, 0.0, [])
    detected, p = d.update_and_detect([7.0], 2)
    assert detected and (p.reference_lifetimes, p.current_lifetimes, p.timestamp_ns) == ([1.0, 2.0], [7.0], 2)
    assert p.drift_score == 6.0
    # The online path reads the threshold but never moves it (a batch
    # detection of 6 would have raised it to 0.35).
    assert d.detect_single_drift(*QUARTER, 0).is_drift_detected
    d.update_reference_distribution([7.0])
    detected, p = d.update_and_detect([7.0], 3)
    assert not detected and p.reference_lifetimes == [7.0] and p.drift_score == 0.0
    d.reset_reference()
    detected, p = d.update_and_detect([1.5], 4)
    assert detected and p.reference_lifetimes == [1.0, 2.0] and p.current_lifetimes == [1.5]


def test_online_windows_concatenate_the_latest_entries():
    d = detector(reference_window_size=1, detection_window_size=2, drift_threshold=100.0)
    rows = [[0.5], [], [1.0, 2.0], [3.0]]
    outs = [d.update_and_detect(row, t) for t, row in enumerate(rows)]
    assert [o[1].current_lifetimes for o in outs] == [[], [], [1.0, 2.0], [1.0, 2.0, 3.0]]
    assert outs[3][1].drift_score == emd_reference([0.5], [1.0, 2.0, 3.0])


def test_oversized_drift_result_raises_memory_error():
    # Every point carries the 2 MB reference: 1000 positions would need 2 GB.
    # Under a 1 GiB address-space limit that must be a MemoryError, not a kill.
    result = run_python(
        """
        import resource
        from kavil_annex import anomaly
        cfg = anomaly.DriftConfig()
        cfg.reference_window_size, cfg.detection_window_size = 500, 1
        d = anomaly.LifetimeDriftDetector(cfg)
        row = [float(i % 97) for i in range(1000)]
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        limit = used + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            d.detect_drift([row] * 1500, [])
        except MemoryError:
            print("MemoryError")
        print(len(d.detect_drift([row] * 503, [])))
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "3"]


# The online history is never trimmed: fed until the memory runs out, a call
# is refused in words that name what it was building.
ONLINE_UNDER_A_CAP = """
import resource
import numpy as np
from kavil_annex import anomaly

def feed(size, r, d):
    cfg = anomaly.DriftConfig()
    cfg.reference_window_size, cfg.detection_window_size = r, d
    detector = anomaly.LifetimeDriftDetector(cfg)
    row = np.ones(size, dtype=np.float32)
    for t in range(10**7):
        detector.update_and_detect(row, t)

used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), used + (1 << 30)))
"""
ONLINE_STEPS = ("the lifetime history", "the drift window", "the drift point", "sorting the values",
                "converting the numbers")


ONLINE_ROWS = [
    # No reference is ever complete: only the history grows.
    ("history", "feed(30_000_000, 10**9, 1)", ("the lifetime history", "converting the numbers")),
    ("large windows", "feed(1_000_000, 200, 100)", ONLINE_STEPS),
    ("many entries", "feed(100_000, 3000, 3000)", ONLINE_STEPS),
]


@pytest.mark.parametrize("name, call, subjects", ONLINE_ROWS, ids=[row[0] for row in ONLINE_ROWS])
def test_online_memory_errors_name_what_was_needed(name, call, subjects):
    kind, message, _, _ = run_calls([(name, call)], ONLINE_UNDER_A_CAP, timeout=120)[name]
    assert kind == "MemoryError", message
    assert needs(*subjects).fullmatch(message), message


# A call refused once it has appended its entry takes the entry back out:
# retried without the cap, it and the next call answer as they do on a twin
# that never saw the refusal (the entry once in the window, not twice).  The
# reference of two 8.5-million-value entries, 68 MB, is large enough for the
# guard to weigh it against what the cap leaves.
def test_a_refused_online_call_retried_counts_its_entry_once():
    result = run_python(
        """
        import numpy as np
        from kavil_annex import anomaly

        def run(refuse):
            cfg = anomaly.DriftConfig()
            cfg.reference_window_size = cfg.detection_window_size = 2
            d = anomaly.LifetimeDriftDetector(cfg)
            for size, value in ((8_500_000, 1.0), (8_500_000, 2.0), (10, 3.0)):
                d.update_and_detect(np.full(size, value, np.float32), 0)
            batch = np.full(10, 4.0, np.float32)
            if refuse:
                print_refusal(lambda: d.update_and_detect(batch, 4), 50 << 20)
            seen = []
            for t, values in ((4, batch), (5, np.full(3, 9.0, np.float32))):
                detected, p = d.update_and_detect(values, t)
                seen.append((detected, p.timestamp_ns, p.drift_score, p.p_value, p.current_lifetimes))
            return seen

        refused = run(True)
        twin = run(False)
        print(refused == twin, refused[0][4] == [3.0] * 10 + [4.0] * 10)
        """,
        timeout=120,
        prelude=PRINT_REFUSAL,
    )
    assert result.returncode == 0, result.stderr
    message, outcome = result.stdout.splitlines()
    assert needs("the drift window").fullmatch(message), message
    assert outcome == "True True"
