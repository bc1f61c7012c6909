"""MarketAnomalyDetector and its records, against hand-computed answers, the
normal distribution of SciPy and a literal Python version of the rules."""
import math
import random
import zlib

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view
from scipy import stats

from conftest import PRINT_REFUSAL, run_python
from kavil_annex import anomaly

F32 = np.float32


def config(**fields):
    cfg = anomaly.MarketConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def detector(**fields):
    return anomaly.MarketAnomalyDetector(config(**fields))


def event_tuple(e):
    return (e.timestamp_ns, e.anomaly_type, e.anomaly_score, e.p_value, e.description,
            e.contributing_factors, e.is_critical)


# ---- a literal version of the rules, for irregular inputs ---------------------


def ordered_sum(values):
    """Left to right (the built-in sum compensates)."""
    total = 0.0
    for v in values:
        total += v
    return total


def z_of(current, history):
    """Missing ticks (NaN) are left out; a missing current tick is not tested."""
    history = [v for v in history if not math.isnan(v)]
    if not history or math.isnan(current):
        return 0.0
    mean = ordered_sum(history) / len(history)
    var = ordered_sum((v - mean) * (v - mean) for v in history) / len(history)
    return (current - mean) / math.sqrt(var) if var > 0 else 0.0


def distance_of(current, history):
    """Each coordinate's mean over the history values it has that are not
    NaN (shorter vectors count as 0); NaN coordinates of the current vector
    and coordinates without a value are left out."""
    if not history:
        return 0.0
    squares, used = 0.0, 0
    for i, c in enumerate(current):
        values = [h[i] for h in history if len(h) > i and not math.isnan(h[i])]
        count = len(history) - sum(1 for h in history if len(h) > i and math.isnan(h[i]))
        if math.isnan(c) or count == 0:
            continue
        diff = c - ordered_sum(values) / count
        squares += diff * diff
        used += 1
    return math.sqrt(squares) / math.sqrt(used + 1e-10)


def single_reference(cfg, prices, volumes, features, price, volume, feature):
    """(score, factors, critical) of one observation, or None when nothing scores."""
    scores, factors = [], []
    volume = float(F32(volume))
    feature = [float(F32(x)) for x in feature]
    if cfg.enable_price_analysis and prices:
        z = z_of(price, prices)
        scores.append(max(0.0, (abs(z) - 2) * 0.25))
        factors.append(abs(z))
    if cfg.enable_volume_analysis and volumes:
        z = z_of(volume, volumes)
        scores.append(max(0.0, (abs(z) - 2) * 0.25))
        factors.append(abs(z))
    if cfg.enable_topology_analysis and features:
        t = cfg.topology_anomaly_threshold
        d = distance_of(feature, features)
        scores.append(max(0.0, (d - t) / (t + 1e-10)))
        factors.append(d)
    kept = [(s, f) for s, f in zip(scores, factors) if s > 0]
    if not kept:
        return None
    s = [k[0] for k in kept]
    return (sum(s) + max(0.0, max(s))) / 2, [k[1] for k in kept], max(s) > 0.8


def series_reference(cfg, timestamps, prices, volumes, features):
    w = min(len(timestamps), cfg.lookback_window)
    hp, hv, hf = list(prices[:w]), [float(F32(v)) for v in volumes[:w]], [list(map(float, map(F32, f))) for f in features[:w]]
    out = []
    for j in range(w, len(timestamps)):
        r = single_reference(cfg, hp, hv, hf, prices[j], volumes[j], features[j])
        if r is not None:
            out.append((timestamps[j], *r))
        hp.append(prices[j])
        hv.append(float(F32(volumes[j])))
        hf.append([float(F32(x)) for x in features[j]])
        hp, hv, hf = hp[-cfg.lookback_window:], hv[-cfg.lookback_window:], hf[-cfg.lookback_window:]
    return out


def assert_events_match(events, expected):
    assert [e.timestamp_ns for e in events] == [x[0] for x in expected]
    for e, (_, score, factors, critical) in zip(events, expected):
        assert e.anomaly_type == "combined" and e.is_critical == critical
        assert e.anomaly_score == pytest.approx(score, rel=1e-9)
        assert e.p_value == pytest.approx(math.exp(-score), rel=1e-9)
        assert e.contributing_factors == pytest.approx(factors, rel=1e-9)
        assert e.description == f"Combined anomaly (factors: {len(factors)})"


# ---- records ---------------------------------------------------------------


def test_record_fields_are_read_write_and_lists_are_copies():
    e = anomaly.AnomalyEvent()
    e.anomaly_type, e.description, e.timestamp_ns = "price", "x", -3
    e.contributing_factors = [1, 2.5]
    e.contributing_factors.append(3.0)
    assert (e.anomaly_type, e.description, e.timestamp_ns, e.contributing_factors) == ("price", "x", -3, [1.0, 2.5])
    for field in ("anomaly_type", "description"):
        with pytest.raises(TypeError):
            setattr(e, field, b"price")
    with pytest.raises(TypeError):
        anomaly.MarketConfig().lookback_window = -1


# ---- single tests ------------------------------------------------------------


def normal_tail(z):
    return 2 * stats.norm.sf(abs(z))


@pytest.mark.parametrize(
    "current, history, z, critical, prefix",
    [
        (7.0, [10.0, 12.0], -4.0, True, "Critical price spike (z="),
        (5.0, [1.0, 2.0, 3.0], 3 / math.sqrt(2 / 3), True, "Critical price spike (z="),
        (4.0, [0.0, 2.0], 3.0, False, "Price anomaly detected (z="),  # exactly 3: not critical
        (3.0, [0.0, 2.0], 2.0, False, None),  # exactly 2: score 0
        (-0.5, [0.0, 2.0], -1.5, False, None),
        (99.0, [4.0, 4.0, 4.0], 0.0, False, None),  # constant history
        (99.0, [], 0.0, False, None),
    ],
)
def test_price_z_scores(current, history, z, critical, prefix):
    e = detector().detect_price_anomaly(current, history)
    score = max(0.0, (abs(z) - 2) * 0.25)
    assert (e.anomaly_type, e.timestamp_ns, e.is_critical) == ("price", 0, critical)
    assert e.anomaly_score == pytest.approx(score, abs=1e-15)
    assert e.p_value == pytest.approx(normal_tail(z), rel=1e-9, abs=1e-15)
    if prefix is None:
        assert (e.description, e.contributing_factors) == ("No price anomaly", [])
    else:
        assert e.description == f"{prefix}{z:f})"
        assert e.contributing_factors == pytest.approx([abs(z)], rel=1e-15)


def test_price_known_texts():
    d = detector()
    assert d.detect_price_anomaly(7.0, [10.0, 12.0]).description == "Critical price spike (z=-4.000000)"
    e = d.detect_price_anomaly(5.0, [1.0, 2.0, 3.0])
    assert e.description == "Critical price spike (z=3.674235)"
    assert e.anomaly_score == pytest.approx(0.41856, abs=1e-5)
    # z = 2e300 in full: the fixed form is never cut short.
    assert d.detect_price_anomaly(1e300, [0.0, 1.0]).description == f"Critical price spike (z={2e300:f})"


def test_volume_test_widens_float32_values():
    hist = [0.1, 0.3, 0.2]  # not representable: the float32 values count
    h = [float(F32(v)) for v in hist]
    cur = 0.9
    z = z_of(float(F32(cur)), h)
    e = detector().detect_volume_anomaly(cur, hist)
    assert e.anomaly_type == "volume" and e.is_critical
    assert e.contributing_factors == [pytest.approx(abs(z), rel=1e-15)]
    assert e.description == f"Critical volume spike (z={z:f})"
    mild = detector().detect_volume_anomaly(4.0, [0.0, 2.0])
    assert mild.description == "Volume anomaly detected (z=3.000000)" and not mild.is_critical
    assert detector().detect_volume_anomaly(1.0, [2.0, 2.0]).description == "No volume anomaly"


def test_topology_distance():
    d = detector()
    e = d.detect_topology_anomaly([1.0, 1.0], [[0.0, 0.0]])
    dist = math.sqrt(2) / math.sqrt(2 + 1e-10)
    assert e.contributing_factors == [pytest.approx(dist, rel=1e-15)]
    assert e.anomaly_score == pytest.approx((dist - 0.15) / (0.15 + 1e-10), rel=1e-12)
    assert e.p_value == pytest.approx(math.exp(-dist), rel=1e-12)
    assert (e.anomaly_type, e.is_critical, e.description) == ("topology", True, "Critical topological anomaly")

    # Shorter history vectors add nothing where they have no value but still
    # count in the mean; positions past the current length are ignored.
    history = [[1.0, 2.0, 9.0], [3.0], [0.5, 1.0, 7.0, 5.0]]
    current = [2.25, 0.5]
    e = detector(topology_anomaly_threshold=0.5).detect_topology_anomaly(current, history)
    assert e.contributing_factors == [pytest.approx(distance_of(current, history), rel=1e-15)]
    assert (e.is_critical, e.description) == (False, "Topological anomaly detected")  # 0.5 < d <= 0.75

    for current, history in (([5.0], []), ([], [[1.0]]), ([0.5, 0.5], [[0.5, 0.5]] * 3)):
        e = d.detect_topology_anomaly(current, history)
        assert (e.anomaly_score, e.description, e.contributing_factors) == (0.0, "No topology anomaly", [])
        assert e.p_value == 1.0


@pytest.mark.parametrize(
    "scores, score, critical",
    [([0.5, 0.3], 0.65, False), ([0.9], 0.9, True), ([0.1, 0.81, 0.2], 0.96, True), ([-1.0, -2.0], -1.5, False)],
)
def test_combined_score_is_sum_plus_largest_over_two(scores, score, critical):
    names = [f"f{i}" for i in range(len(scores))]
    e = detector().detect_combined_anomaly(scores, names)
    assert e.anomaly_score == pytest.approx(score, rel=1e-15)
    assert e.p_value == pytest.approx(math.exp(-score), rel=1e-15)
    assert (e.anomaly_type, e.is_critical, e.timestamp_ns) == ("combined", critical, 0)
    assert e.description == f"Combined anomaly (factors: {len(scores)})"
    assert e.contributing_factors == scores


def test_combined_without_factors_and_name_types():
    d = detector()
    e = d.detect_combined_anomaly([], [])
    assert (e.anomaly_score, e.p_value, e.description, e.is_critical) == (0.0, 1.0, "No anomaly factors", False)
    assert d.detect_combined_anomaly([0.5], ("x", "y", "z")).anomaly_score == 0.5  # names are not read
    for bad in ([b"x"], ["x", 1], "xy", None):
        with pytest.raises(TypeError):
            d.detect_combined_anomaly([0.5], bad)


# ---- single observations against the baseline ----------------------------------


def test_fresh_detector_sees_no_anomaly():
    e = detector().detect_single_anomaly(123, 1e6, 1e6, [9.0, 9.0])
    assert event_tuple(e) == (123, "none", 0.0, 1.0, "No anomaly detected", [], False)


def test_single_anomaly_folds_the_scoring_tests():
    d = detector()
    d.update_normal_behavior([10.0, 12.0], [5.0, 5.0], [[0.0, 0.0]] * 2)
    # Price alone: |z| = 4 scores 0.5; combined (0.5 + 0.5) / 2, not critical.
    e = d.detect_single_anomaly(7, 7.0, 5.0, [0.0, 0.0])
    assert event_tuple(e) == (7, "combined", 0.5, math.exp(-0.5), "Combined anomaly (factors: 1)", [4.0], False)
    # Price and topology: factors in test order, the largest score decides criticality.
    e = d.detect_single_anomaly(8, 7.0, 5.0, [1.0, 1.0])
    dist = math.sqrt(2) / math.sqrt(2 + 1e-10)
    topo = (dist - 0.15) / (0.15 + 1e-10)
    assert e.contributing_factors == [4.0, pytest.approx(dist, rel=1e-15)]
    assert e.anomaly_score == pytest.approx((0.5 + topo + topo) / 2, rel=1e-15)
    assert e.is_critical and e.description == "Combined anomaly (factors: 2)"
    # A disabled test does not run.
    off = anomaly.MarketAnomalyDetector(config(enable_price_analysis=False, enable_topology_analysis=False))
    off.update_normal_behavior([10.0, 12.0], [5.0, 5.0], [[0.0, 0.0]] * 2)
    assert off.detect_single_anomaly(7, 7.0, 5.0, [1.0, 1.0]).anomaly_type == "none"


def test_update_and_detect_tests_before_it_appends():
    d = detector(lookback_window=2)
    detected, e = d.update_and_detect(1, 10.0, 1.0, [0.0])
    assert not detected and e.anomaly_type == "none" and e.timestamp_ns == 1
    detected, e = d.update_and_detect(2, 12.0, 1.0, [0.0])  # one-entry baseline: constant
    assert not detected
    detected, e = d.update_and_detect(3, 7.0, 1.0, [0.0])  # against [10, 12]: z = -4
    assert detected and e.contributing_factors == [4.0] and e.timestamp_ns == 3
    detected, e = d.update_and_detect(4, 7.0, 1.0, [0.0])  # against [12, 7]: z = -1
    assert not detected


def test_baseline_replacement_keeps_the_latest_entries():
    d = detector(lookback_window=3)
    d.update_normal_behavior([100.0, 1.0, 2.0, 3.0], [5.0], [])
    # The price baseline is [1, 2, 3]: 5 is z = 3.674...; volume 5 against [5] is constant.
    e = d.detect_single_anomaly(0, 5.0, 5.0, [1.0])
    assert e.contributing_factors == [pytest.approx(3 / math.sqrt(2 / 3), rel=1e-15)]
    d.reset_normal_behavior()
    assert d.detect_single_anomaly(0, 5.0, 5.0, [1.0]).anomaly_type == "none"


# ---- series ---------------------------------------------------------------------


def test_series_tests_each_point_against_the_points_before_it():
    rng = np.random.default_rng(5)
    n = 150
    ts = list(range(1000, 1000 + n))
    prices = (100 + rng.normal(0, 1, n)).tolist()
    volumes = rng.lognormal(3, 0.2, n).astype(F32).tolist()
    features = (0.5 + rng.normal(0, 0.05, (n, 3))).astype(F32).tolist()
    prices[120] += 8.0
    features[130] = [2.0, 2.0, 2.0]
    d = detector()
    events = d.detect_anomalies(ts, prices, volumes, features)
    expected = series_reference(anomaly.MarketConfig(), ts, prices, volumes, features)
    assert_events_match(events, expected)
    assert {1120, 1130} <= {e.timestamp_ns for e in events} <= set(ts[100:])


@pytest.mark.parametrize("seed, lookback", [(0, 1), (1, 3), (2, 7)])
def test_series_matches_the_literal_rules_on_irregular_input(seed, lookback):
    rng = random.Random(seed)
    n = 40
    ts = [rng.randint(-10**12, 10**12) for _ in range(n)]
    prices = [rng.choice([1.0, 2.0, rng.gauss(0, 3)]) for _ in range(n + 3)]
    volumes = [rng.choice([5.0, rng.expovariate(0.1)]) for _ in range(n)]
    features = [[rng.gauss(0, 1) for _ in range(rng.randint(0, 4))] for _ in range(n + 1)]
    cfg = config(lookback_window=lookback, topology_anomaly_threshold=0.4)
    events = anomaly.MarketAnomalyDetector(cfg).detect_anomalies(ts, prices, volumes, features)
    expected = series_reference(cfg, ts, prices, volumes, features)
    assert len(expected) > 5
    assert_events_match(events, expected)


def test_series_no_longer_than_the_lookback_becomes_the_baseline():
    d = detector(lookback_window=5)
    assert d.detect_anomalies([0, 1, 2], [10.0, 12.0, 11.0], [1.0] * 3, [[0.0]] * 3) == []
    probe = d.detect_single_anomaly(9, 7.0, 1.0, [0.0])
    z = z_of(7.0, [10.0, 12.0, 11.0])
    assert probe.contributing_factors == [pytest.approx(abs(z), rel=1e-15)]
    # An empty series empties the baseline.
    assert d.detect_anomalies([], [], [], []) == []
    assert d.detect_single_anomaly(9, 7.0, 1.0, [0.0]).anomaly_type == "none"


def test_zero_lookback_never_detects():
    d = detector(lookback_window=0)
    assert d.detect_anomalies([0, 1, 2], [1.0, 1e9, -1e9], [1.0, 1e9, 0.0], [[0.0], [9.0], [0.0]]) == []
    for t, price in enumerate([1.0, 1e9, -1e9]):
        detected, e = d.update_and_detect(t, price, price, [price])
        assert not detected and (e.anomaly_type, e.timestamp_ns) == ("none", t)


@pytest.mark.parametrize(
    "lengths, message",
    [
        ((2, 3, 3), "prices must hold at least as many entries as timestamps"),
        ((2, 2, 2), "prices must hold at least as many entries as timestamps"),
        ((3, 2, 2), "volumes must hold at least as many entries as timestamps"),
        ((3, 3, 2), "topological_features must hold at least as many entries as timestamps"),
    ],
)
def test_short_value_lists_are_refused_with_the_baseline_kept(lengths, message):
    d = detector()
    d.update_normal_behavior([10.0, 12.0], [1.0, 1.0], [[0.0], [0.0]])
    np_, nv, nf = lengths
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.detect_anomalies([0, 1, 2], [1.0] * np_, [1.0] * nv, [[0.0]] * nf)
    assert d.detect_single_anomaly(0, 7.0, 1.0, [0.0]).contributing_factors == [4.0]


def numpy_rules(prices, volumes, features, window, t):
    """The series rules vectorised: rolling z-scores and feature means."""
    def z(x):
        win = sliding_window_view(x, window)[:-1]
        mean, var = win.mean(axis=1), win.var(axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(var > 0, (x[window:] - mean) / np.sqrt(var), 0.0)
    f = np.asarray(features, dtype=F32).astype(float)
    m = sliding_window_view(f, window, axis=0)[:-1].mean(axis=-1)
    d = np.sqrt(((f[window:] - m) ** 2).sum(axis=1)) / np.sqrt(f.shape[1] + 1e-10)
    zp, zv = z(np.asarray(prices)), z(np.asarray(volumes, dtype=F32).astype(float))
    scores = np.stack([np.maximum(0, (abs(zp) - 2) * 0.25), np.maximum(0, (abs(zv) - 2) * 0.25),
                       np.maximum(0, (d - t) / (t + 1e-10))])
    flagged = np.flatnonzero((scores > 0).any(axis=0))
    s = scores[:, flagged]
    return flagged + window, (s.sum(axis=0) + s.max(axis=0)) / 2


def test_series_matches_the_vectorised_rules():
    rng = np.random.default_rng(11)
    n, window = 3000, 50
    prices = (100 + rng.normal(0, 1, n)).tolist()
    volumes = rng.lognormal(8, 0.3, n).astype(F32).tolist()
    features = (np.linspace(0.1, 1, 8) + rng.normal(0, 0.05, (n, 8))).astype(F32).tolist()
    events = detector(lookback_window=window).detect_anomalies(list(range(n)), prices, volumes, features)
    flagged, scores = numpy_rules(prices, volumes, features, window, 0.15)
    assert [e.timestamp_ns for e in events] == flagged.tolist()
    np.testing.assert_allclose([e.anomaly_score for e in events], scores, rtol=1e-9, atol=1e-12)


def test_huge_name_lists_raise_memory_error_before_copying():
    # A hundred-megabyte name repeated a million times costs Python 8 MB of
    # pointers but would be 10^14 bytes of copies.  A regression is the OOM
    # killer, so a subprocess.
    result = run_python(
        """
        from kavil_annex import anomaly
        d = anomaly.MarketAnomalyDetector(anomaly.MarketConfig())
        try:
            d.detect_combined_anomaly([1.0], ["x" * 10**8] * 10**6)
        except MemoryError:
            print("MemoryError")
        print(d.detect_combined_anomaly([1.0], ["x" * 10**6] * 3).anomaly_score)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "1.0"]


# ---- missing ticks -------------------------------------------------------------

NAN = math.nan


@pytest.mark.parametrize(
    "method, current, history, z",
    [
        ("detect_price_anomaly", 7.0, [10.0, NAN, 12.0], -4.0),
        ("detect_price_anomaly", 4.0, [NAN, 0.0, NAN, 2.0, NAN], 3.0),
        ("detect_price_anomaly", NAN, [10.0, 12.0], 0.0),  # a missing current tick is not an anomaly
        ("detect_price_anomaly", 5.0, [NAN, NAN], 0.0),  # no value left: as an empty history
        ("detect_price_anomaly", 5.0, [NAN, 4.0], 0.0),  # one value left: constant
        ("detect_volume_anomaly", 7.0, [NAN, 10.0, 12.0, NAN], -4.0),
        ("detect_volume_anomaly", NAN, [10.0, 12.0], 0.0),
    ],
)
def test_missing_ticks_are_left_out_of_the_z_score(method, current, history, z):
    e = getattr(detector(), method)(current, history)
    assert e.anomaly_score == max(0.0, (abs(z) - 2) * 0.25)
    assert e.contributing_factors == ([abs(z)] if abs(z) > 2 else [])
    assert e.p_value == (1.0 if z == 0 else pytest.approx(normal_tail(z), rel=1e-9))


def test_an_infinite_current_price_still_scores():
    e = detector().detect_price_anomaly(math.inf, [10.0, NAN, 12.0])
    assert (e.anomaly_score, e.is_critical, e.description) == (math.inf, True, "Critical price spike (z=inf)")


@pytest.mark.parametrize(
    "current, history, d",
    [
        ([1.0, NAN], [[0.0, 0.0], [NAN, 5.0]], 1 / math.sqrt(1 + 1e-10)),
        ([1.0, 1.0], [[NAN, 0.0], [NAN, 0.0]], 1 / math.sqrt(1 + 1e-10)),  # coordinate 0 has no value
        # coordinate 0: mean of [1, 2] (the NaN left out); coordinate 1: the short vector counts as 0
        ([3.0, 0.0], [[1.0, 0.0], [NAN, 0.0], [2.0]], 1.5 / math.sqrt(2 + 1e-10)),
        ([NAN, NAN], [[0.0, 0.0]], 0.0),
    ],
)
def test_missing_features_are_left_out_coordinate_by_coordinate(current, history, d):
    e = detector().detect_topology_anomaly(current, history)
    assert d == distance_of(current, history)
    assert e.p_value == pytest.approx(math.exp(-d), rel=1e-15)
    assert e.contributing_factors == ([pytest.approx(d, rel=1e-15)] if d > 0.15 else [])


def spiked(where, missing):
    """400 steady ticks with spikes of |z| about 99 and 10 at 160 and 240 in
    one input, and a missing tick at 150 in that input when `missing`."""
    rng = np.random.default_rng(7)
    n = 400
    noise = rng.normal(0.0, 0.01, n)
    prices, volumes, features = [100.0] * n, [1000.0] * n, [[0.5, 0.5] for _ in range(n)]
    if where == "prices":
        prices = (100.0 + noise).tolist()
        prices[160] += 0.99
        prices[240] += 1.0  # the spike at 160 widens this window's deviation to about 0.1
        if missing:
            prices[150] = NAN
    elif where == "volumes":
        volumes = (1000.0 + 100 * noise).astype(F32).tolist()
        volumes[160] += 99.0
        volumes[240] += 100.0
        if missing:
            volumes[150] = NAN
    else:
        features = [[0.5 + x, 0.5] for x in noise.astype(F32).tolist()]
        features[160][0] += 1.0
        features[240][0] += 0.3
        if missing:
            features[150][0] = NAN
    return list(range(n)), prices, volumes, features


@pytest.mark.parametrize("where", ["prices", "volumes", "features"])
@pytest.mark.parametrize("missing", [False, True])
def test_a_missing_tick_does_not_switch_a_test_off(where, missing):
    series = spiked(where, missing)
    events = detector().detect_anomalies(*series)
    stamps = {e.timestamp_ns for e in events}
    assert {160, 240} <= stamps and 150 not in stamps
    assert_events_match(events, series_reference(anomaly.MarketConfig(), *series))
    # The standalone tests see the same windows.
    ts, prices, volumes, features = series
    d = detector()
    for j in (160, 240):
        probes = [d.detect_price_anomaly(prices[j], prices[j - 100:j]),
                  d.detect_volume_anomaly(volumes[j], volumes[j - 100:j]),
                  d.detect_topology_anomaly(features[j], features[j - 100:j])]
        assert sum(p.anomaly_score > 0 for p in probes) == 1


# ---- the series scan computes every reported point exactly -------------------------


def scan_by_updates(cfg, ts, prices, volumes, features):
    """detect_anomalies as its rules define it: prime, then update_and_detect."""
    d = anomaly.MarketAnomalyDetector(cfg)
    w = min(len(ts), cfg.lookback_window)
    d.update_normal_behavior(prices[:w], volumes[:w], features[:w])
    out = []
    for j in range(w, len(ts)):
        detected, e = d.update_and_detect(ts[j], prices[j], volumes[j], features[j])
        if detected:
            out.append(event_tuple(e))
    return out, d


def on_the_boundaries(prices, w, rng):
    """Every third price put at |z| = 2 or 3 (give or take an ulp) of its
    window, as the per-window arithmetic computes it."""
    for j in range(w, len(prices), 3):
        window = prices[j - w:j]
        mean = ordered_sum(window) / w
        sd = math.sqrt(ordered_sum((x - mean) * (x - mean) for x in window) / w)
        x = mean + rng.choice([2.0, -2.0, 3.0]) * sd
        prices[j] = x + rng.choice([-1, 0, 0, 1]) * math.ulp(x)


SCAN_CASES = {
    # name: (lookback, price level, price scale, topology threshold)
    "noise": (100, 100.0, 1.0, 0.15),
    "short window": (3, 100.0, 1.0, 0.15),
    "ill-conditioned": (100, 1e8, 1e-6, 0.15),
    "tiny": (50, 1e-200, 1e-210, 0.15),
    "huge": (50, 1e200, 1e190, 0.15),
    "long window": (700, 0.0, 1.0, 0.05),
    "threshold 0": (20, 100.0, 1.0, 0.0),
    "threshold just below 0": (20, 100.0, 1.0, -1e-11),
}


@pytest.mark.parametrize("name", list(SCAN_CASES) + ["boundaries", "missing and infinite", "constant runs",
                                                     "ragged features"])
def test_series_scan_is_bit_identical_to_update_and_detect(name):
    lookback, level, scale, t = SCAN_CASES.get(name, (100, 100.0, 1.0, 0.15))
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    prng = random.Random(name)
    n = 2500
    prices = (level + scale * rng.standard_normal(n)).tolist()
    volumes = rng.lognormal(5.0, 0.3, n).astype(F32)
    features = (0.5 + 0.05 * rng.standard_normal((n, 4))).astype(F32)
    for i in rng.integers(0, n, 30):
        prices[i] += scale * prng.choice([-8.0, 8.0, 3.0])
        features[i] += F32(prng.choice([0.1, 0.3]))
    if name == "boundaries":
        on_the_boundaries(prices, lookback, prng)
    if name == "missing and infinite":
        for i in rng.integers(0, n, 12):
            prices[i] = prng.choice([NAN, math.inf, -math.inf])
            volumes[rng.integers(0, n)] = prng.choice([NAN, math.inf])
            features[rng.integers(0, n), rng.integers(0, 4)] = prng.choice([NAN, math.inf])
    if name == "constant runs":
        for start in range(0, n - 300, 600):
            prices[start:start + 250] = [0.1] * 250
            volumes[start + 100:start + 350] = 3.0
            features[start + 50:start + 300] = 0.25
    features = features.tolist()
    if name == "ragged features":
        features = [row[:prng.randint(0, 5)] + ([1.0] if prng.random() < 0.05 else []) for row in features]
    cfg = config(lookback_window=lookback, topology_anomaly_threshold=t)
    args = (list(range(n)), prices, volumes.tolist(), features)
    d = anomaly.MarketAnomalyDetector(cfg)
    got = [event_tuple(e) for e in d.detect_anomalies(*args)]
    expected, online = scan_by_updates(cfg, *args)
    assert len(expected) > 20
    assert got == expected
    # Both leave the last `lookback` points as the baseline.
    probe = (0, 101.0, 150.0, [0.5, 0.5, 0.5, 0.5])
    assert event_tuple(d.detect_single_anomaly(*probe)) == event_tuple(online.detect_single_anomaly(*probe))


def test_an_update_refused_for_its_history_leaves_the_detector_as_it_was():
    # A baseline of 2^21 points fills each history's storage, so the next
    # point grows all three; under a cap the feature history's new block (48
    # bytes a point: 101 MB) does not fit where the price and volume ones (34
    # and 17 MB) do.  A refused point must be in none of them: a twin that
    # never saw it scores the next points alike.  A regression is the OOM
    # killer, so a subprocess.
    result = run_python(
        """
        import numpy as np
        from kavil_annex import anomaly

        n = 1 << 21
        rng = np.random.default_rng(3)
        prices, volumes = 100 + rng.normal(0, 1, n), np.ones(n, np.float32)
        features = np.zeros((n, 1), np.float32)

        def run(refuse):
            cfg = anomaly.MarketConfig()
            cfg.lookback_window = n
            d = anomaly.MarketAnomalyDetector(cfg)
            d.update_normal_behavior(prices, volumes, features)
            if refuse:
                print_refusal(lambda: d.update_and_detect(0, 1000.0, 1.0, [0.0]), 60 << 20)
            seen = []
            for t in (1, 2, 3):
                detected, e = d.update_and_detect(t, 100.0 + t, 1.0, [0.0])
                seen.append((detected, e.anomaly_score, list(e.contributing_factors)))
            return seen

        refused = run(True)
        print(refused == run(False))
        """,
        timeout=120,
        prelude=PRINT_REFUSAL,
    )
    assert result.returncode == 0, result.stderr
    message, same = result.stdout.splitlines()
    assert message.startswith("the feature history needs "), message
    assert same == "True"
