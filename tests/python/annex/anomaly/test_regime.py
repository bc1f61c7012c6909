"""RegimeChangeDetector and its records, against hand-computed answers, an
independent float32 Lloyd loop with a literal run walk, and numpy.bincount."""
import math

import numpy as np
import pytest

from conftest import PRINT_MEMORY_ERRORS, run_python
from kavil_annex import anomaly

F32 = np.float32


def config(**fields):
    cfg = anomaly.RegimeConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def detector(**fields):
    return anomaly.RegimeChangeDetector(config(**fields))


def regime_tuple(r):
    return (r.regime_id, r.characteristic_features, r.stability_score, r.start_timestamp_ns, r.end_timestamp_ns,
            r.duration_points, r.description)


def change_tuple(c):
    return (c.timestamp_ns, c.from_regime_id, c.to_regime_id, c.change_confidence, c.transition_features,
            c.change_description)


DEFAULT_CHANGE = (0, 0, 0, 0.0, [], "")


def ordered_sum(values):
    total = 0.0
    for v in values:
        total += v
    return total


# ---- an independent version: float32 Lloyd loop and the run walk -----------


def nearest(X, C):
    """Labels and squared distances, in float64 summed position by position."""
    diff = X[:, None, :].astype(np.float64) - C[None, :, :].astype(np.float64)
    d = np.zeros(diff.shape[:2])
    for p in range(X.shape[1]):
        d = d + diff[:, :, p] ** 2
    return d.argmin(axis=1), d.min(axis=1)


def lloyd(X, k):
    n = len(X)
    kk = min(k, n)
    C = X[[i * n // kk for i in range(kk)]].copy()
    for _ in range(10):
        labels, _ = nearest(X, C)
        for c in range(kk):
            members = X[labels == c]
            if len(members):
                # cumsum adds in order, in float32
                C[c] = np.cumsum(members, axis=0, dtype=F32)[-1] / F32(len(members))
    return C


def activity(values):
    if not values:
        return "unknown"
    m = ordered_sum(values) / len(values)
    return "low-activity" if m < 0.2 else "moderate" if m < 0.5 else "high-activity" if m < 0.8 else "extreme"


def regimes_reference(rows, timestamps, min_duration, k):
    n = len(rows)
    if n < min_duration or not timestamps or min(k, n) < 2:
        return []
    X = np.asarray(rows, dtype=F32)
    labels, g = nearest(X, lloyd(X, k))
    out = []

    def emit(label, start, length, stability, end):
        means = (np.cumsum(X[start:start + length].astype(np.float64), axis=0)[-1] / length).tolist()
        out.append((label, means, stability, timestamps[start], end, length, activity(means)))

    label, start, length = 0, 0, 1
    for i in range(1, n):
        if labels[i] == label:
            length += 1
            continue
        if length >= min_duration:
            emit(label, start, length, 1.0 - min(1.0, g[i] / (X.shape[1] + 1e-10)), timestamps[i - 1])
        label, start, length = int(labels[i]), i, 1
    if length >= min_duration:
        emit(label, start, length, 1.0, timestamps[-1])
    return out


def confidence(a, b):
    m = min(len(a), len(b))
    if not a or not b:
        return 1.0
    dot = ordered_sum(a[p] * b[p] for p in range(m))
    norms = math.sqrt(ordered_sum(a[p] * a[p] for p in range(m))) * math.sqrt(ordered_sum(b[p] * b[p] for p in range(m)))
    return 1.0 - max(0.0, dot / norms if norms > 0 else 0.0)


def planted_series(seed, n=900, dim=8):
    """Three separated regimes in blocks, with short excursions between them."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.0, 1.0, (3, dim))
    blocks = rng.integers(0, 3, n // 60)
    labels = np.repeat(blocks, 60)
    for i in rng.choice(n, 12, replace=False):
        labels[i:i + 3] = (labels[i] + 1) % 3
    X = centres[labels] + rng.normal(0.0, 0.05, (n, dim))
    return X.astype(F32).tolist(), list(range(10**9, 10**9 + 7 * n, 7))


# ---- records ----------------------------------------------------------------


def test_records_and_defaults():
    c = anomaly.RegimeConfig()
    assert (c.regime_change_threshold, c.min_regime_duration, c.enable_hmm_detection, c.num_regimes,
            c.transition_probability) == (0.2, 50, True, 3, 0.01)
    assert regime_tuple(anomaly.Regime()) == (0, [], 0.0, 0, 0, 0, "")
    assert change_tuple(anomaly.RegimeChange()) == DEFAULT_CHANGE
    m = anomaly.HMMModel()
    assert (m.emission_means, m.emission_covariances, m.transition_matrix, m.initial_probabilities) == ([], [], [], [])
    m.emission_means = [[1, 2.5], (3,)]
    m.initial_probabilities = [0.5]
    assert m.emission_means == [[1.0, 2.5], [3.0]] and m.initial_probabilities == [0.5]
    r = anomaly.Regime()
    r.description = "x"
    with pytest.raises(TypeError):
        r.description = b"x"
    with pytest.raises(TypeError):
        m.transition_matrix = [[1.0], ["a"]]
    assert not hasattr(anomaly.RegimeChangeDetector, "kmeans_centroids")


# ---- regimes and changes ----------------------------------------------------

STEP = [[0]] * 4 + [[1]] * 4
NUDGE = [[0], [0], [0], [2], [3]]
TIE = [[0, 1]] * 3 + [[1, 0]] * 3


@pytest.mark.parametrize(
    "rows, min_duration, k, regimes, change",
    [
        (STEP, 3, 2, [(0, [0.0], 1.0, 10, 13, 4, "low-activity"), (1, [1.0], 1.0, 14, 17, 4, "extreme")],
         (14, 0, 1, 1.0, [], "Regime 0 -> 1")),
        # point 0 keeps label 0 although centroid 1 ([0]) is nearer: a one-point run that vanishes
        (NUDGE, 2, 2, [(1, [0.0], 1.0 - 0.25 / (1 + 1e-10), 11, 12, 2, "low-activity"),
                       (0, [2.5], 1.0, 13, 14, 2, "extreme")], (13, 1, 0, 1.0, [], "Regime 1 -> 0")),
        # centroids 0 and 1 both start at [0, 1] and ties go to 0, so the ids are 0 and 2
        (TIE, 3, 3, [(0, [0.0, 1.0], 1.0, 10, 12, 3, "high-activity"), (2, [1.0, 0.0], 1.0, 13, 15, 3, "high-activity")],
         (13, 0, 2, 1.0, [], "Regime 0 -> 2")),
    ],
    ids=["step", "first-point-vanishes", "tied-seeds"],
)
def test_small_sequences_by_hand(rows, min_duration, k, regimes, change):
    d = detector(min_regime_duration=min_duration, num_regimes=k)
    timestamps = list(range(10, 10 + len(rows)))
    assert [regime_tuple(r) for r in d.detect_regimes(rows, timestamps)] == regimes
    assert [change_tuple(c) for c in d.detect_regime_changes(rows, timestamps)] == [change]
    assert regimes_reference(rows, timestamps, min_duration, k) == regimes


@pytest.mark.parametrize(
    "rows, timestamps, fields",
    [
        (STEP[:2], [1, 2], {"min_regime_duration": 3, "num_regimes": 2}),  # too few vectors
        (STEP, [], {"min_regime_duration": 3, "num_regimes": 2}),          # no timestamps
        (STEP, list(range(8)), {"min_regime_duration": 3, "num_regimes": 1}),
        (STEP, list(range(8)), {"min_regime_duration": 3, "num_regimes": 0}),
        (STEP, list(range(8)), {"min_regime_duration": 5, "num_regimes": 2}),  # every run too short
        ([], [], {"min_regime_duration": 0}),
    ],
)
def test_unusable_input_gives_nothing(rows, timestamps, fields):
    d = detector(**fields)
    assert d.detect_regimes(rows, timestamps) == []
    assert d.detect_regime_changes(rows, timestamps) == []


def test_short_timestamps_are_refused_after_the_early_exits():
    d = detector(min_regime_duration=3, num_regimes=2)
    message = "timestamps must hold at least as many entries as topological_features"
    for call in (d.detect_regimes, d.detect_regime_changes):
        with pytest.raises(ValueError, match=f"^{message}$"):
            call(STEP, list(range(7)))
        assert call(STEP, []) == []  # an empty list is an early exit
        assert call(STEP[:2], [1]) == []  # so are too few vectors
    # extra timestamps stay valid: the last regime ends at the last one
    assert d.detect_regimes(STEP, list(range(10, 30)))[-1].end_timestamp_ns == 29


@pytest.mark.parametrize("seed, k, min_duration", [(1, 3, 30), (2, 3, 10), (3, 5, 20), (4, 2, 30)])
def test_regimes_match_an_independent_lloyd_loop(seed, k, min_duration):
    rows, timestamps = planted_series(seed)
    d = detector(num_regimes=k, min_regime_duration=min_duration)
    got = [regime_tuple(r) for r in d.detect_regimes(rows, timestamps)]
    expected = regimes_reference(rows, timestamps, min_duration, k)
    assert len(expected) >= 3
    assert got == expected
    changes = [change_tuple(c) for c in d.detect_regime_changes(rows, timestamps)]
    assert changes == [
        (b[3], a[0], b[0], confidence(a[1], b[1]), [], f"Regime {a[0]} -> {b[0]}")
        for a, b in zip(expected, expected[1:])
    ]


def test_vectors_of_other_lengths_share_positions():
    # k-means runs over the first vector's length, the classification over
    # the positions a vector shares with a centroid, and each regime's means
    # over the length of its own first vector (a shorter vector counts in
    # the divisor).
    rows = [[0.0, 0.0]] * 3 + [[1.0, 1.0, 9.0]] + [[1.0]] * 2 + [[1.0, 1.0, 9.0]]
    d = detector(min_regime_duration=2, num_regimes=2)
    regimes = d.detect_regimes(rows, list(range(7)))
    assert [(r.regime_id, r.characteristic_features, r.duration_points) for r in regimes] == [
        (0, [0.0, 0.0], 3), (1, [1.0, 0.5, 4.5], 4)]
    assert d.extract_regime_features([[1, 2], [3]]) == [2.0, 1.0]
    assert d.extract_regime_features([[], [3]]) == []
    assert d.extract_regime_features([]) == []


@pytest.mark.parametrize(
    "values, text",
    [([], "unknown"), ([0.1], "low-activity"), ([0.2], "moderate"), ([0.5], "high-activity"), ([0.8], "extreme"),
     ([0.3, 0.9], "high-activity"), ([float("nan")], "extreme"), ([-5.0], "low-activity")],
)
def test_characterize_regime(values, text):
    assert detector().characterize_regime(values) == text


def test_update_and_detect_reruns_the_batch_on_the_whole_history():
    rows = [[0.1, 0.9]] * 12 + [[0.9, 0.1]] * 6 + [[0.1, 0.9]] * 2 + [[0.5, 0.5]] * 10
    d = detector(min_regime_duration=5, num_regimes=3, regime_change_threshold=0.5)
    batch = detector(min_regime_duration=5, num_regimes=3)
    results = []
    for i, row in enumerate(rows):
        detected, change = d.update_and_detect(row, 100 + i)
        n = i + 1
        history, times = rows[:n], list(range(100, 100 + n))
        changes = batch.detect_regime_changes(history, times) if n >= 10 else []
        if changes:
            last = change_tuple(changes[-1])
            assert (detected, change_tuple(change)) == (last[3] >= 0.5, last)
        else:
            assert (detected, change_tuple(change)) == (False, DEFAULT_CHANGE)
        results.append(detected)
    assert any(results) and not all(results)


def test_update_and_detect_reports_nothing_before_two_durations():
    d = detector(min_regime_duration=2, num_regimes=2)
    stream = [[0], [0], [0], [5], [5]]
    out = [d.update_and_detect(row, 100 + i) for i, row in enumerate(stream)]
    assert [(flag, change_tuple(c)) for flag, c in out[:4]] == [(False, DEFAULT_CHANGE)] * 4
    assert change_tuple(out[4][1]) == (103, 1, 0, 1.0, [], "Regime 1 -> 0") and out[4][0] is True


# ---- HMM --------------------------------------------------------------------


def test_train_hmm_by_hand():
    rows, labels = [[0], [2], [4], [6]], [0, 0, 1, 1]
    m = detector(num_regimes=2).train_hmm(rows, labels)
    assert (m.emission_means, m.transition_matrix, m.initial_probabilities, m.emission_covariances) == (
        [[1.0], [5.0]], [[0.5, 0.5], [0.0, 1.0]], [0.5, 0.5], [])
    m3 = detector().train_hmm(rows, labels)
    assert m3.emission_means == [[1.0], [5.0], [0.0]]
    assert m3.transition_matrix == [[0.5, 0.5, 0.0], [0.0, 1.0, 0.0], [1 / 3, 1 / 3, 1 / 3]]
    assert m3.initial_probabilities == [0.5, 0.5, 0.0]
    assert detector(num_regimes=3).train_hmm([[1], [2]], [-1, 5]).emission_means == [[1.0], [0.0], [2.0]]
    assert detector(num_regimes=2).train_hmm([[1], [2]], [-1, 5]).emission_means == [[0.0], [1.5]]


@pytest.mark.parametrize("rows, labels", [([[0]] * 3, [0, 1]), ([], []), ([[1.0]], []), ([], [0])])
def test_train_hmm_on_empty_or_mismatched_input_is_empty(rows, labels):
    for k in (3, 0):
        m = detector(num_regimes=k).train_hmm(rows, labels)
        assert (m.emission_means, m.emission_covariances, m.transition_matrix, m.initial_probabilities) == (
            [], [], [], [])


def test_train_hmm_refuses_zero_regimes():
    with pytest.raises(ValueError, match="^num_regimes must be at least 1 for training$"):
        detector(num_regimes=0).train_hmm([[1.0]], [0])


@pytest.mark.parametrize("k", [1, 4, 7])
def test_train_hmm_counts_match_bincount(k):
    rng = np.random.default_rng(k)
    n, dim = 500, 5
    X = rng.normal(0.0, 1.0, (n, dim)).astype(F32)
    labels = rng.integers(-9, 12, n).astype(np.int32)
    m = detector(num_regimes=k).train_hmm(X.tolist(), labels.tolist())

    r = (labels.astype(np.int64).view(np.uint64) % np.uint64(k)).astype(np.int64)
    counts = np.bincount(r, minlength=k)
    sums = np.stack([np.bincount(r, weights=X[:, p].astype(np.float64), minlength=k) for p in range(dim)], axis=1)
    means = np.where(counts[:, None] > 0, sums / np.maximum(counts, 1)[:, None], 0.0)
    transitions = np.bincount(r[:-1] * k + r[1:], minlength=k * k).reshape(k, k).astype(np.float64)
    row_sums = transitions.sum(axis=1, keepdims=True)
    transitions = np.where(row_sums > 0, transitions / np.where(row_sums > 0, row_sums, 1), 1.0 / k)

    np.testing.assert_array_equal(np.array(m.emission_means), means)
    np.testing.assert_array_equal(np.array(m.transition_matrix), transitions)
    np.testing.assert_array_equal(np.array(m.initial_probabilities), counts / n)
    assert m.emission_covariances == []


def test_predict_regimes_hmm():
    d = detector(num_regimes=2)
    model = d.train_hmm([[0], [2], [4], [6]], [0, 0, 1, 1])
    # 3.0 ties between 1 and 5; the empty vector is at distance 0 from both
    assert d.predict_regimes_hmm(model, [[0.9], [5.5], [3.0], []]) == [0, 1, 0, 0]
    assert d.predict_regimes_hmm(anomaly.HMMModel(), [[1.0]]) == []
    assert d.predict_regimes_hmm(model, []) == []
    # positions present in both only; NaN distances count as the farthest
    model.emission_means = [[float("nan")], [10.0, 0.0], [0.0, 5.0, 7.0]]
    assert d.predict_regimes_hmm(model, [[9.0], [1.0, 4.0], [0.0, 5.0, 7.0, 1.0]]) == [1, 2, 2]
    with pytest.raises(TypeError):
        d.predict_regimes_hmm(None, [[1.0]])


def test_predictions_recover_the_training_labels():
    rows, _ = planted_series(5, n=600)
    d = detector(num_regimes=3, min_regime_duration=1)
    X = np.asarray(rows, dtype=F32)
    labels, _ = nearest(X, lloyd(X, 3))
    model = d.train_hmm(rows, labels.astype(np.int32).tolist())
    assert d.predict_regimes_hmm(model, rows) == labels.tolist()


# ---- hostile sizes ----------------------------------------------------------


def test_huge_sizes_raise_memory_error():
    # A regression is the OOM killer, so a subprocess.
    result = run_python(
        """
        from kavil_annex import anomaly
        def regime(**fields):
            cfg = anomaly.RegimeConfig()
            for k, v in fields.items():
                setattr(cfg, k, v)
            return anomaly.RegimeChangeDetector(cfg)
        model = anomaly.HMMModel()
        calls = [
            lambda: setattr(model, "emission_means", [[1.0] * 10**6] * 10**7),
            lambda: regime(num_regimes=2**40).train_hmm([[1.0]], [0]),
            lambda: regime(num_regimes=2**62).train_hmm([[1.0]], [0]),
            lambda: regime(num_regimes=2**20).train_hmm([[0.0] * 2**20], [0]),
            lambda: regime().detect_regimes([[1.0] * 10**6] * 10**7, [0]),
            lambda: regime(num_regimes=2**16, min_regime_duration=1).detect_regimes(
                [[0.0] * 2**20] + [[]] * 2**16, list(range(2**16 + 1))),
        ]
        print_memory_errors(calls)
        """,
        prelude=PRINT_MEMORY_ERRORS,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError"] * 6
