"""kavil_annex.anomaly: registration order, holders and the shared list conversion."""
import pytest

from error_helpers import PRINT_MEMORY_ERRORS, run_python
from kavil_annex import anomaly

# Every class of the submodule, in registration order.
ORDER = [
    "PersistenceProfile", "ChangeConfig", "ChangePoint", "TrendInfo", "BettiChangeDetector",
    "DriftConfig", "DriftPoint", "LifetimeDriftDetector",
    "MarketConfig", "AnomalyEvent", "MarketAnomalyDetector",
    "PValueConfig", "OnlinePValueCalculator",
    "RegimeConfig", "Regime", "RegimeChange", "HMMModel", "RegimeChangeDetector",
    "AnomalyReport", "AnomalyDetectionManager",
]


def test_classes_are_registered_in_order():
    registered = [name for name in vars(anomaly) if not name.startswith("_")]
    assert registered == ORDER
    assert anomaly.__doc__ == "Topological anomaly and drift detection"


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
