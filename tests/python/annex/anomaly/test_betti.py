"""BettiChangeDetector and its records, against hand-computed answers and
independent references (SciPy's two-sample KS statistic, NumPy fits)."""
import math
import random

import numpy as np
import pytest
from scipy import stats

from conftest import run_python
from kavil_annex import anomaly


def detector(**fields):
    cfg = anomaly.ChangeConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return anomaly.BettiChangeDetector(cfg)


def ks_p_value(a, b):
    d = stats.ks_2samp(a, b).statistic
    lam = math.sqrt(len(a) * len(b) / (len(a) + len(b))) * d
    return 2 * math.exp(-2 * lam * lam)


def distance(a, b):
    chi = sum((x - y) ** 2 / y for x, y in zip(a, b) if y > 0)
    d = stats.ks_2samp(a, b).statistic if a and b else 0.0
    return max(chi, d)


# ---- records -------------------------------------------------------------


def test_record_fields_are_read_write_and_lists_are_copies():
    cp = anomaly.ChangePoint()
    cp.betti_before = [1, 2.5]
    cp.betti_before.append(9.0)
    assert cp.betti_before == [1.0, 2.5]
    cp.change_type, cp.timestamp_ns, cp.window_index = "x", -5, 3
    assert (cp.change_type, cp.timestamp_ns, cp.window_index) == ("x", -5, 3)
    with pytest.raises(TypeError):
        cp.change_type = b"statistical"
    with pytest.raises(TypeError):
        cp.window_index = -1
    trend = anomaly.TrendInfo()
    with pytest.raises(TypeError):
        trend.trend_direction = b"up"
    profile = anomaly.PersistenceProfile()
    profile.birth_histogram = [3, 4]
    assert profile.birth_histogram == [3, 4]
    with pytest.raises(TypeError):
        profile.death_histogram = [-1]


# ---- p-value and distance --------------------------------------------------


@pytest.mark.parametrize(
    "a, b, p_value, dist",
    [
        ([1.0], [2.0], 2 * math.exp(-1), 1.0),
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 2.0, 0.0),  # not clamped
        ([], [1.0], 1.0, 0.0),
        ([1.0], [], 1.0, 0.0),
        ([2.0, 0.0], [1.0, 0.0], 2 * math.exp(-0.5), 1.0),  # D = 0.5; zero position skipped in chi
        ([5.0, 1.0, 1.0], [1.0, -2.0], None, 16.0),  # chi pairs by position; seq2 <= 0 skipped
    ],
)
def test_known_p_values_and_distances(a, b, p_value, dist):
    d = detector()
    if p_value is not None:
        assert d.compute_p_value(a, b) == pytest.approx(p_value, rel=1e-12)
    assert d.compute_statistical_distance(a, b) == pytest.approx(dist, rel=1e-12)


@pytest.mark.parametrize("seed", range(6))
def test_p_value_and_distance_match_scipy_ks(seed):
    rng = random.Random(seed)
    a = [float(rng.randint(0, 6)) for _ in range(rng.randint(1, 40))]
    b = [float(rng.randint(0, 6)) for _ in range(rng.randint(1, 40))]
    d = detector()
    # D is built from repeated 1/n additions: equal up to rounding.
    assert d.compute_p_value(a, b) == pytest.approx(ks_p_value(a, b), rel=1e-9, abs=1e-12)
    assert d.compute_statistical_distance(a, b) == pytest.approx(distance(a, b), rel=1e-9, abs=1e-12)


def test_nan_and_infinity_terminate():
    # A walk that loops holds the GIL forever: run it where a timeout can end it.
    result = run_python(
        """
        import math
        from kavil_annex import anomaly
        d = anomaly.BettiChangeDetector(anomaly.ChangeConfig())
        nan, inf = math.nan, math.inf
        print(d.compute_p_value([nan, 1.0], [1.0, nan]))          # same multiset: D = 0
        print(d.compute_p_value([nan, nan], [0.0, 1.0]))          # NaN after every number: D = 1
        print(d.compute_p_value([inf, -inf, nan], [inf, nan, -inf]))
        print(d.compute_statistical_distance([nan, 2.0], [1.0, 1.0]))   # chi NaN: D = 1
        print(d.compute_statistical_distance([inf, 1.0], [1.0, 1.0]))   # chi inf
        print(d.analyze_trend([1.0, nan, 3.0]).trend_direction)
        cfg = anomaly.ChangeConfig()
        cfg.min_window_size, cfg.min_change_threshold = 2, 0.0
        print(len(anomaly.BettiChangeDetector(cfg).detect_changes([[nan]] * 4 + [[inf]] * 4, [0, 1])))
        """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split()
    assert float(lines[0]) == 2.0
    assert float(lines[1]) == pytest.approx(2 * math.exp(-2))
    assert float(lines[2]) == 2.0
    assert float(lines[3]) == 1.0
    assert lines[4] == "inf"
    assert lines[5] == "stable"
    assert lines[6] == "5"


# ---- batch detection ------------------------------------------------------


def test_batch_needs_two_timestamps_and_two_windows():
    seqs = [[float(i % 3)] for i in range(300)]
    d = detector(min_change_threshold=0.0)
    assert d.detect_changes(seqs, [7]) == []
    assert d.detect_changes(seqs[:199], [0, 1]) == []
    points = d.detect_changes(seqs, [0, 1])
    # Positions 100 ... 200, each carrying its position as timestamp.
    assert [p.timestamp_ns for p in points] == list(range(100, 201))
    assert {(p.window_index, p.change_type) for p in points} == {(0, "statistical")}


@pytest.mark.parametrize("w", [0, 2**64 - 1, 2**63, 151])
def test_batch_window_too_large_or_zero_gives_nothing(w):
    seqs = [[1.0]] * 300
    assert detector(min_window_size=w, min_change_threshold=0.0).detect_changes(seqs, [0, 1]) == []


def test_constant_stream_has_no_change_points():
    seqs = [[3.0, 1.0]] * 400
    assert detector().detect_changes(seqs, list(range(400))) == []
    d = detector()
    assert not any(d.update_and_detect([3.0, 1.0], t)[0] for t in range(400))


@pytest.mark.parametrize("seed, w, threshold", [(1, 3, 0.0), (2, 5, 0.3), (3, 1, 0.5)])
def test_batch_matches_a_reference_scan(seed, w, threshold):
    rng = np.random.default_rng(seed)
    n, dims = 40, 3
    seqs = rng.integers(0, 5, size=(n, dims)).astype(float)
    timestamps = list(range(1000, 1000 + n - 5))  # the last positions fall back to their index
    got = detector(min_window_size=w, min_change_threshold=threshold).detect_changes(seqs.tolist(), timestamps)
    expected = []
    for i in range(w, n - w + 1):
        before, after = seqs[i - w:i].mean(axis=0), seqs[i:i + w].mean(axis=0)
        magnitude = distance(before.tolist(), after.tolist())
        if magnitude >= threshold:
            ts = timestamps[i] if i < len(timestamps) else i
            expected.append((ts, before.tolist(), after.tolist(), magnitude, ks_p_value(before, after)))
    assert len(got) == len(expected) > 0
    for p, (ts, before, after, magnitude, p_value) in zip(got, expected):
        assert (p.timestamp_ns, p.betti_before, p.betti_after) == (ts, before, after)
        assert p.change_magnitude == pytest.approx(magnitude, rel=1e-9, abs=1e-12)
        assert p.p_value == pytest.approx(p_value, rel=1e-9)


def window_mean(rows, first, w):
    """The window's mean in the scan's own order: as long as its first row,
    each coordinate summed over the rows that have it, row by row."""
    mean = [0.0] * len(rows[first])
    for row in rows[first:first + w]:
        for k in range(min(len(mean), len(row))):
            mean[k] += row[k]
    return [v / w for v in mean]


def scan_cases():
    rng = np.random.default_rng(8)
    n, dims = 300, 3
    counts = rng.poisson([1.0, 3.0, 0.5], (n, dims)) + (np.arange(n)[:, None] >= 150) * 2
    ragged = [row[:int(k)] for row, k in zip(counts.astype(float).tolist(), rng.integers(0, 5, n))]
    nonfinite = counts.astype(float)
    nonfinite[[40, 41, 170], [0, 2, 1]] = [math.nan, math.inf, math.nan]
    return {
        "integers": counts.astype(float).tolist(),
        "halves": (counts / 2.0).tolist(),  # exact sums too
        "tenths": (counts / 10.0).tolist(),  # sums round: each window summed afresh
        "past 2**52 in total": (counts * 2.0**48).tolist(),
        "ragged": ragged,
        "missing and infinite": nonfinite.tolist(),
    }


@pytest.mark.parametrize("name", list(scan_cases()))
def test_batch_scan_is_bit_identical_to_single_changes(name):
    rows = scan_cases()[name]
    w, threshold = 20, 0.4
    d = detector(min_window_size=w, min_change_threshold=threshold)
    got = [(p.timestamp_ns, p.betti_before, p.betti_after, p.change_magnitude, p.p_value)
           for p in d.detect_changes(rows, [0, 1])]
    expected = []
    for i in range(w, len(rows) - w + 1):
        cp = d.detect_single_change(window_mean(rows, i - w, w), window_mean(rows, i, w), i)
        if cp.change_magnitude >= threshold:
            expected.append((i, cp.betti_before, cp.betti_after, cp.change_magnitude, cp.p_value))
    assert len(expected) > 10
    assert repr(got) == repr(expected)  # NaN compares by its text


def test_single_change_is_always_evaluated():
    cp = detector(min_change_threshold=100.0).detect_single_change([1.0, 2.0], [3.0, 5.0], timestamp_ns=-7)
    assert (cp.timestamp_ns, cp.window_index, cp.change_type) == (-7, 0, "statistical")
    assert cp.betti_before == [1.0, 2.0] and cp.betti_after == [3.0, 5.0]
    assert cp.change_magnitude == pytest.approx(4 / 3 + 9 / 5)
    assert cp.p_value == pytest.approx(2 * math.exp(-2))


# ---- online detection -----------------------------------------------------


def test_online_with_defaults():
    d = detector()
    for t in range(199):
        detected, cp = d.update_and_detect([1.0, 2.0] if t < 100 else [3.0, 5.0], t)
        assert detected is False and cp.change_type == "" and cp.betti_before == []
    detected, cp = d.update_and_detect([3.0, 5.0], 199)  # entries 0-99 against 100-199
    assert detected is True
    assert (cp.betti_before, cp.betti_after, cp.timestamp_ns) == ([1.0, 2.0], [3.0, 5.0], 199)


def test_online_window_follows_half_the_history_up_to_its_cap():
    d = detector()
    seen = {}
    for j in range(2002):
        _, cp = d.update_and_detect([float(j)], j)
        if j + 1 in (2000, 2001, 2002):
            seen[j + 1] = (cp.betti_before, cp.betti_after)
    assert seen[2000] == ([499.5], [1499.5])
    assert seen[2001] == ([500.5], [1500.5])  # the oldest entry is left out when n is odd
    assert seen[2002] == ([501.5], [1501.5])  # w capped at 1000


def test_online_small_windows():
    d = detector(min_window_size=2, max_window_size=3, min_change_threshold=0.0)
    results = [d.update_and_detect([float(v)], v) for v in range(1, 8)]
    assert [r[0] for r in results] == [False, False, False, True, True, True, True]
    assert (results[3][1].betti_before, results[3][1].betti_after) == ([1.5], [3.5])
    assert (results[6][1].betti_before, results[6][1].betti_after) == ([3.0], [6.0])


def test_threshold_zero_reports_every_position():
    assert len(detector(min_change_threshold=0.0).detect_changes([[1.0]] * 250, [0, 1])) == 51
    d = detector(min_window_size=1, max_window_size=1, min_change_threshold=0.0)
    assert [d.update_and_detect([1.0], t)[0] for t in range(5)] == [False, True, True, True, True]


# ---- trend ----------------------------------------------------------------


@pytest.mark.parametrize(
    "seq, trending, slope, strength, direction",
    [
        ([1, 2, 3], True, 1.0, 1.0, "increasing"),
        ([3, 2, 1], True, -1.0, 1.0, "decreasing"),
        ([5], False, 0.0, 0.0, "stable"),
        ([], False, 0.0, 0.0, "stable"),
        ([4, 4, 4], False, 0.0, 0.0, "stable"),
        ([0, 1, 0, 1], False, 0.2, 1 / math.sqrt(5), "stable"),
    ],
)
def test_trend_table(seq, trending, slope, strength, direction):
    t = detector().analyze_trend(seq)
    assert (t.is_trending, t.trend_direction) == (trending, direction)
    assert t.trend_slope == pytest.approx(slope, abs=1e-15)
    assert t.trend_strength == pytest.approx(strength, abs=1e-15)


@pytest.mark.parametrize("seed", range(4))
def test_trend_matches_numpy_fit(seed):
    rng = np.random.default_rng(seed)
    y = rng.normal(size=30) + rng.normal() * np.arange(30) * 0.1
    t = detector().analyze_trend(y.tolist())
    x = np.arange(30.0)
    strength = abs(np.corrcoef(x, y)[0, 1])
    assert t.trend_slope == pytest.approx(np.polyfit(x, y, 1)[0], rel=1e-9)
    assert t.trend_strength == pytest.approx(strength, rel=1e-9)
    assert t.is_trending == (strength > 0.5)


# ---- trend of extreme magnitudes -------------------------------------------------


def trend_reference(y):
    """(slope, strength) from the least-squares sums in the detector's order."""
    n = len(y)
    x_mean = (n - 1) / 2
    total = 0.0
    for v in y:
        total += v
    y_mean = total / n
    sxx = syy = sxy = 0.0
    for i, v in enumerate(y):
        dx, dy = i - x_mean, v - y_mean
        sxx += dx * dx
        syy += dy * dy
        sxy += dy * dx
    return sxy / sxx, abs(sxy / math.sqrt(syy * sxx))


@pytest.mark.parametrize(
    "seq, slope, direction",
    [
        ([1e200, 2e200, 3e200], 1e200, "increasing"),  # squares overflow
        ([3e-170, 2e-170, 1e-170], -1e-170, "decreasing"),  # squares underflow
        ([1e-320, 2e-320, 3e-320], 1e-320, "increasing"),  # subnormal values
        ([-1.5e308, 0.0, 1.5e308], 1.5e308, "increasing"),  # the sum of squares overflows
        ([1e150] * 500 + [2e150] * 500, None, "increasing"),  # syy * sxx overflows
    ],
)
def test_trend_of_extreme_magnitudes(seq, slope, direction):
    t = detector().analyze_trend(seq)
    assert (t.is_trending, t.trend_direction) == (True, direction)
    if slope is not None:
        assert t.trend_slope == pytest.approx(slope, rel=1e-15)
        assert t.trend_strength == pytest.approx(1.0, rel=1e-15)


@pytest.mark.parametrize("k", [-1000, -600, 600, 1000])
def test_trend_is_that_of_a_power_of_two_rescaled_copy(k):
    rng = np.random.default_rng(k % 97)
    y = (1.0 + rng.random(25) + 0.1 * np.arange(25)).tolist()
    base = detector().analyze_trend(y)
    scaled = detector().analyze_trend([math.ldexp(v, k) for v in y])
    assert scaled.trend_slope == math.ldexp(base.trend_slope, k)
    assert (scaled.trend_strength, scaled.trend_direction) == (base.trend_strength, base.trend_direction)


@pytest.mark.parametrize("scale", [1.0, 1e-100, 1e100, 1e150])
def test_trend_in_range_is_the_plain_arithmetic(scale):
    rng = np.random.default_rng(3)
    y = (scale * (rng.normal(size=40) + 0.05 * np.arange(40))).tolist()
    t = detector().analyze_trend(y)
    assert (t.trend_slope, t.trend_strength) == trend_reference(y)
