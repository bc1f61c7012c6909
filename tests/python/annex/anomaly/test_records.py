"""kavil_annex.anomaly: record defaults, holders and the shared list conversion."""
import pytest

from conftest import PRINT_MEMORY_ERRORS, run_python
from kavil_annex import anomaly

# Every record's fields in the order they are bound, with their defaults.
RECORD_DEFAULTS = [
    (anomaly.PersistenceProfile, dict(
        num_bins=0, total_pairs=0, birth_mean=0.0, death_mean=0.0, persistence_mean=0.0,
        birth_variance=0.0, death_variance=0.0, persistence_variance=0.0,
        birth_histogram=[], death_histogram=[], persistence_histogram=[])),
    (anomaly.ChangeConfig, dict(
        significance_level=0.05, min_window_size=100, max_window_size=1000,
        enable_trend_detection=True, min_change_threshold=0.1)),
    (anomaly.ChangePoint, dict(
        timestamp_ns=0, window_index=0, betti_before=[], betti_after=[], change_magnitude=0.0,
        p_value=0.0, change_type="")),
    (anomaly.TrendInfo, dict(is_trending=False, trend_slope=0.0, trend_strength=0.0, trend_direction="")),
    (anomaly.DriftConfig, dict(
        drift_threshold=0.1, reference_window_size=500, detection_window_size=100,
        enable_adaptive_threshold=True, distance_metric="wasserstein", wasserstein_order=2.0)),
    (anomaly.DriftPoint, dict(
        timestamp_ns=0, drift_score=0.0, p_value=0.0, reference_lifetimes=[], current_lifetimes=[],
        distance_value=0.0, is_drift_detected=False)),
    (anomaly.MarketConfig, dict(
        price_change_threshold=0.02, volume_spike_threshold=3.0, topology_anomaly_threshold=0.15,
        lookback_window=100, enable_volume_analysis=True, enable_price_analysis=True,
        enable_topology_analysis=True)),
    (anomaly.AnomalyEvent, dict(
        timestamp_ns=0, anomaly_type="", anomaly_score=0.0, p_value=0.0, description="",
        contributing_factors=[], is_critical=False)),
    (anomaly.PValueConfig, dict(significance_level=0.05, min_samples=30, enable_fdr_control=True, fdr_rate=0.1)),
    (anomaly.RegimeConfig, dict(
        regime_change_threshold=0.2, min_regime_duration=50, enable_hmm_detection=True, num_regimes=3,
        transition_probability=0.01)),
    (anomaly.Regime, dict(
        regime_id=0, characteristic_features=[], stability_score=0.0, start_timestamp_ns=0, end_timestamp_ns=0,
        duration_points=0, description="")),
    (anomaly.RegimeChange, dict(
        timestamp_ns=0, from_regime_id=0, to_regime_id=0, change_confidence=0.0, transition_features=[],
        change_description="")),
    (anomaly.HMMModel, dict(
        emission_means=[], emission_covariances=[], transition_matrix=[], initial_probabilities=[])),
    (anomaly.AnomalyReport, dict(
        betti_changes=[], drift_points=[], market_anomalies=[], regime_changes=[], overall_anomaly_score=0.0,
        summary_report="")),
]


@pytest.mark.parametrize("cls, defaults", RECORD_DEFAULTS, ids=[cls.__name__ for cls, _ in RECORD_DEFAULTS])
def test_record_defaults(cls, defaults):
    record = cls()
    assert {k: getattr(record, k) for k in defaults} == defaults
    assert [k for k in vars(cls) if not k.startswith("_")] == list(defaults)


@pytest.mark.parametrize(
    "cls, config",
    [
        (anomaly.BettiChangeDetector, anomaly.ChangeConfig),
        (anomaly.LifetimeDriftDetector, anomaly.DriftConfig),
        (anomaly.MarketAnomalyDetector, anomaly.MarketConfig),
        (anomaly.OnlinePValueCalculator, anomaly.PValueConfig),
        (anomaly.RegimeChangeDetector, anomaly.RegimeConfig),
    ],
)
def test_detectors_require_their_config(cls, config):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(None)
    cls(config=config())


def detector():
    return anomaly.BettiChangeDetector(anomaly.ChangeConfig())


class Number:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


@pytest.mark.parametrize(
    "seq",
    [[1.0, 2, 3.5], (1.0, 2, 3.5), (x for x in [1.0, 2, 3.5]), [True, 2, 3.5], [1.0, Number(2.0), 3.5]],
    ids=["list", "tuple", "generator", "bool", "__float__"],
)
def test_number_lists_convert_like_any_sequence(seq):
    import numpy as np

    trend = detector().analyze_trend(seq)
    assert trend.trend_slope == pytest.approx(1.25)
    assert detector().analyze_trend(np.array([1.0, 2.0, 3.5])).trend_slope == pytest.approx(1.25)
    assert detector().analyze_trend(np.array([1, 2, 3], dtype=np.int32)).trend_slope == 1.0


@pytest.mark.parametrize("bad", [["1.0"], [1.0, None], "123", b"12", 5, [[1.0]], {"a": 1.0}])
def test_unconvertible_lists_raise_type_error(bad):
    with pytest.raises(TypeError):
        detector().analyze_trend(bad)


def test_a_failed_conversion_leaves_the_history_unchanged():
    cfg = anomaly.ChangeConfig()
    cfg.min_window_size = cfg.max_window_size = 1
    cfg.min_change_threshold = 0.0
    d = anomaly.BettiChangeDetector(cfg)
    assert d.update_and_detect([1.0], 0)[0] is False
    for bad in (["x"], [1.0, object()]):
        with pytest.raises(TypeError):
            d.update_and_detect(bad, 1)
    with pytest.raises(TypeError):
        d.update_and_detect([1.0], 2**63)
    detected, cp = d.update_and_detect([3.0], 3)
    assert detected and cp.betti_before == [1.0] and cp.betti_after == [3.0]


def test_row_lists_convert_rows_of_any_sequence():
    import numpy as np

    cfg = anomaly.ChangeConfig()
    cfg.min_window_size = 1
    cfg.min_change_threshold = 0.0
    d = anomaly.BettiChangeDetector(cfg)
    rows = (np.array([1.0, 2.0]), (3, 4), (x for x in [5.0]))
    points = d.detect_changes(rows, [10, 20, 30])
    assert [(p.timestamp_ns, p.betti_before, p.betti_after) for p in points] == [
        (20, [1.0, 2.0], [3.0, 4.0]),
        (30, [3.0, 4.0], [5.0]),
    ]
    with pytest.raises(TypeError):
        d.detect_changes([[1.0], ["x"]], [0, 1])
    with pytest.raises(TypeError):
        d.detect_changes([[1.0], 2.0], [0, 1])
    for bad_timestamps in ([0, 1.5], [0, 2**63], ["0", 1]):
        with pytest.raises(TypeError):
            d.detect_changes([[1.0], [2.0]], bad_timestamps)
    assert len(d.detect_changes([[1.0], [2.0]], range(2))) == 1


def test_huge_inputs_raise_memory_error_before_copying():
    # Aliased rows cost Python 80 MB but would be 80 TB of doubles; a range is
    # a sequence of any length.  A regression is the OOM killer, so a subprocess.
    result = run_python(
        """
        from kavil_annex import anomaly
        d = anomaly.BettiChangeDetector(anomaly.ChangeConfig())
        calls = [
            lambda: d.detect_changes([[1.0] * 10**6] * 10**7, [0, 1]),
            lambda: d.detect_changes([range(10**18)], [0, 1]),
            lambda: d.detect_single_change(range(10**15), [1.0], 0),
            lambda: d.detect_changes([[1.0]], range(2**61)),
            lambda: anomaly.OnlinePValueCalculator(anomaly.PValueConfig()).benjamini_hochberg_fdr(range(2**62)),
        ]
        print_memory_errors(calls)
        """,
        prelude=PRINT_MEMORY_ERRORS,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError"] * 5
