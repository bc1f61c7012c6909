"""AnomalyDetectionManager and AnomalyReport: the shared detectors, the
combined run over one batch, the summary and the alert lines."""
import math

import pytest

from conftest import PRINT_MEMORY_ERRORS, run_python
from kavil_annex import anomaly

Manager = anomaly.AnomalyDetectionManager


@pytest.fixture(autouse=True)
def manager():
    """The process-wide manager with fresh default detectors of every kind."""
    m = Manager.instance()
    m.set_betti_detector_config(anomaly.ChangeConfig())
    m.set_drift_detector_config(anomaly.DriftConfig())
    m.set_market_detector_config(anomaly.MarketConfig())
    m.set_pvalue_config(anomaly.PValueConfig())
    m.set_regime_config(anomaly.RegimeConfig())
    return m


def summary(b, d, m, r, score):
    return (f"Anomaly Report\n  Betti changes: {b}\n  Drift points: {d}\n  Market anomalies: {m}\n"
            f"  Regime changes: {r}\n  Overall score: {score}")


def report_with(score=0.0, betti=0, drift=0, market=0, regime=0):
    r = anomaly.AnomalyReport()
    r.overall_anomaly_score = score
    r.betti_changes = [anomaly.ChangePoint() for _ in range(betti)]
    r.drift_points = [anomaly.DriftPoint() for _ in range(drift)]
    r.market_anomalies = [anomaly.AnomalyEvent() for _ in range(market)]
    r.regime_changes = [anomaly.RegimeChange() for _ in range(regime)]
    return r


def test_one_manager_reached_through_instance(manager):
    assert Manager.instance() is manager
    with pytest.raises(TypeError):
        Manager()


def test_a_fresh_manager_creates_default_detectors_on_first_use():
    # Nothing is created before a getter asks, in a new process.
    result = run_python(
        """
        from kavil_annex import anomaly
        m = anomaly.AnomalyDetectionManager.instance()
        betti = m.get_betti_detector()
        # the default ChangeConfig: windows of 100, threshold 0.1
        seqs = [[1.0]] * 100 + [[3.0]] * 100
        print(len(betti.detect_changes(seqs, [0, 1])), type(m.get_regime_detector()).__name__,
              type(m.get_pvalue_calculator()).__name__)
        report = m.detect_all_anomalies([], [], [], [], [], [])
        print(repr(report.summary_report))
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "1 RegimeChangeDetector OnlinePValueCalculator"
    assert lines[1] == repr(summary(0, 0, 0, 0, "0.000000"))


@pytest.mark.parametrize(
    "getter, setter, cls, config",
    [
        ("get_betti_detector", "set_betti_detector_config", anomaly.BettiChangeDetector, anomaly.ChangeConfig),
        ("get_drift_detector", "set_drift_detector_config", anomaly.LifetimeDriftDetector, anomaly.DriftConfig),
        ("get_market_detector", "set_market_detector_config", anomaly.MarketAnomalyDetector, anomaly.MarketConfig),
        ("get_pvalue_calculator", "set_pvalue_config", anomaly.OnlinePValueCalculator, anomaly.PValueConfig),
        ("get_regime_detector", "set_regime_config", anomaly.RegimeChangeDetector, anomaly.RegimeConfig),
    ],
)
def test_getters_share_and_setters_replace(manager, getter, setter, cls, config):
    first = getattr(manager, getter)()
    assert isinstance(first, cls)
    assert getattr(manager, getter)() is first
    getattr(manager, setter)(config())
    second = getattr(manager, getter)()
    assert isinstance(second, cls) and second is not first
    with pytest.raises(TypeError):
        getattr(manager, setter)(None)


def test_a_replaced_detector_keeps_its_own_state(manager):
    cfg = anomaly.DriftConfig()
    cfg.reference_window_size = cfg.detection_window_size = 1
    manager.set_drift_detector_config(cfg)
    raised = manager.get_drift_detector()
    # one detection of score 10 moves its threshold from 0.1 to 0.55
    assert [p.drift_score for p in raised.detect_drift([[0.0], [10.0]], [])] == [10.0]
    manager.set_drift_detector_config(cfg)
    fresh = manager.get_drift_detector()
    assert fresh is not raised and manager.get_drift_detector() is fresh
    # [0, 1] against [0, 1.3] scores 0.5: above the fresh threshold, below the raised one
    assert fresh.detect_single_drift([0.0, 1.0], [0.0, 1.3], 0).is_drift_detected
    assert not raised.detect_single_drift([0.0, 1.0], [0.0, 1.3], 0).is_drift_detected


def test_empty_batch_gives_an_empty_report(manager):
    report = manager.detect_all_anomalies([], [], [], [], [], [])
    assert (report.betti_changes, report.drift_points, report.market_anomalies, report.regime_changes) == (
        [], [], [], [])
    assert report.overall_anomaly_score == 0.0
    assert report.summary_report == summary(0, 0, 0, 0, "0.000000")
    assert manager.generate_alerts(report) == []


def planted_batch(n=400):
    """Piecewise-constant features with one change at 200, prices alternating
    around 100.5 with one spike at 300, steady volumes, constant Betti
    numbers and lifetimes that shift with the features."""
    timestamps = [1000 * i for i in range(n)]
    prices = [100.0 + (i % 2) for i in range(n)]
    prices[300] = 110.0
    volumes = [1000.0 + 100.0 * (i % 2) for i in range(n)]
    betti = [[1.0, 2.0, 0.0]] * n
    lifetimes = [[1.0, 2.0]] * 200 + [[1.5, 2.5]] * (n - 200)
    # a and b are orthogonal (confidence 1.0) but close: no topology anomaly
    features = [[0.1, 0.0, 0.0]] * 200 + [[0.0, 0.1, 0.0]] * (n - 200)
    return timestamps, prices, volumes, betti, lifetimes, features


def test_detect_all_anomalies_on_a_planted_batch(manager):
    drift_config = anomaly.DriftConfig()
    drift_config.reference_window_size = drift_config.detection_window_size = 100
    manager.set_drift_detector_config(drift_config)
    report = manager.detect_all_anomalies(*planted_batch())

    assert report.betti_changes == []
    # the change at 200: from centroid 0 to centroid 2 (seeds rows 0, 133 and 266)
    assert [(c.timestamp_ns, c.from_regime_id, c.to_regime_id, c.change_confidence, c.change_description)
            for c in report.regime_changes] == [(200_000, 0, 2, 1.0, "Regime 0 -> 2")]
    # the spike: mean 100.5, deviation 0.5, z = 19, score (19 - 2) / 4 = 4.25
    [spike] = report.market_anomalies
    assert (spike.timestamp_ns, spike.anomaly_type, spike.anomaly_score, spike.contributing_factors,
            spike.is_critical, spike.description) == (300_000, "combined", 4.25, [19.0], True,
                                                      "Combined anomaly (factors: 1)")
    assert spike.p_value == pytest.approx(math.exp(-4.25))
    # the lifetimes shift at 200: windows starting 101 .. 300 overlap it
    assert report.drift_points and all(101_000 <= p.timestamp_ns <= 300_000 for p in report.drift_points)

    scores = ([p.drift_score for p in report.drift_points] + [4.25] + [1.0])
    assert report.overall_anomaly_score == pytest.approx(math.fsum(scores) / len(scores), rel=1e-15)
    assert report.summary_report == summary(0, len(report.drift_points), 1, 1,
                                            f"{report.overall_anomaly_score:f}")
    assert manager.generate_alerts(report)[1:] == [
        f"Lifetime drift detected: {len(report.drift_points)}", "Market anomalies detected: 1",
        "Regime changes detected: 1"]


def test_a_getter_shares_the_detector_the_batch_uses(manager):
    market = manager.get_market_detector()
    market.update_normal_behavior([1.0, 2.0], [1.0, 1.0], [[0.0]])
    timestamps, prices, volumes, betti, lifetimes, features = planted_batch()
    manager.detect_all_anomalies(timestamps, prices, volumes, betti, lifetimes, features)
    # the batch replaced the baseline of that same detector by the last 100 points
    assert market.detect_price_anomaly(110.0, prices[300:400]).anomaly_score == market.detect_single_anomaly(
        0, 110.0, 1050.0, [0.0, 0.1, 0.0]).anomaly_score


@pytest.mark.parametrize(
    "lengths, message",
    [
        ((4, 3, 4, 4), "prices must hold at least as many entries as timestamps"),
        ((4, 4, 4, 3), "topological_features must hold at least as many entries as timestamps"),
        ((3, 4, 4, 4), "timestamps must hold at least as many entries as topological_features"),
    ],
)
def test_inconsistent_lengths_raise_value_error(manager, lengths, message):
    cfg = anomaly.RegimeConfig()
    cfg.min_regime_duration = 1
    manager.set_regime_config(cfg)
    n_t, n_p, n_v, n_f = lengths
    with pytest.raises(ValueError, match=f"^{message}$"):
        manager.detect_all_anomalies(list(range(n_t)), [1.0] * n_p, [1.0] * n_v, [], [],
                                     [[0.0], [1.0], [0.0], [1.0]][:n_f])


@pytest.mark.parametrize(
    "report, alerts",
    [
        (report_with(0.6), ["HIGH: Overall anomaly score 0.600000"]),
        (report_with(0.25), ["MEDIUM: Overall anomaly score 0.250000"]),
        (report_with(0.2), []),
        # 0.5 is not above 0.5 but above 0.2: three alerts
        (report_with(0.5, betti=2, drift=1), ["MEDIUM: Overall anomaly score 0.500000", "Betti changes detected: 2",
                                              "Lifetime drift detected: 1"]),
        (report_with(float("nan"), market=3, regime=12), ["Market anomalies detected: 3",
                                                         "Regime changes detected: 12"]),
        (report_with(1e300), [f"HIGH: Overall anomaly score {1e300:f}"]),  # all 301 digits, as C's %f
    ],
    ids=["high", "medium", "none", "medium-with-lists", "nan", "huge"],
)
def test_alerts(manager, report, alerts):
    assert manager.generate_alerts(report) == alerts


def test_send_alerts_writes_lines_to_standard_error(manager, capfd):
    assert manager.send_alerts([]) is False
    assert capfd.readouterr() == ("", "")
    assert manager.send_alerts(["x"]) is True
    assert manager.send_alerts(["HIGH: é", ""]) is True
    out, err = capfd.readouterr()
    assert (out, err) == ("", "[kavil::anomaly] x\n[kavil::anomaly] HIGH: é\n[kavil::anomaly] \n")
    for bad in ([b"x"], "x", [1], None):
        with pytest.raises(TypeError):
            manager.send_alerts(bad)


def test_report_fields_and_copies():
    r = anomaly.AnomalyReport()
    assert (r.betti_changes, r.drift_points, r.market_anomalies, r.regime_changes, r.overall_anomaly_score,
            r.summary_report) == ([], [], [], [], 0.0, "")
    change = anomaly.RegimeChange()
    change.change_confidence = 0.75
    r.regime_changes = (change,)
    # a record read from a list is a copy: changing it leaves the report alone
    r.regime_changes[0].change_confidence = 0.1
    assert r.regime_changes[0].change_confidence == 0.75
    # assigning a whole list does change it
    changes = r.regime_changes
    changes[0].change_confidence = 0.1
    r.regime_changes = changes
    assert r.regime_changes[0].change_confidence == 0.1
    change.change_confidence = 0.3
    assert r.regime_changes[0].change_confidence == 0.1
    r.summary_report = "s"
    with pytest.raises(TypeError):
        r.summary_report = b"s"
    for field, bad in [("betti_changes", [anomaly.DriftPoint()]), ("drift_points", [1]), ("market_anomalies", "ab"),
                       ("regime_changes", None)]:
        with pytest.raises(TypeError):
            setattr(r, field, bad)
    assert r.regime_changes[0].change_confidence == 0.1


def test_huge_inputs_raise_memory_error():
    result = run_python(
        """
        from kavil_annex import anomaly
        m = anomaly.AnomalyDetectionManager.instance()
        r = anomaly.AnomalyReport()
        cp = anomaly.ChangePoint()
        cp.betti_before = [0.0] * 10**6
        calls = [
            lambda: setattr(r, "betti_changes", [cp] * 10**7),
            lambda: m.detect_all_anomalies([0], [0.0], [0.0], [[1.0] * 10**6] * 10**7, [], []),
            lambda: m.send_alerts(["x" * 10**6] * 10**7),
        ]
        print_memory_errors(calls)
        print(len(r.betti_changes))
        """,
        prelude=PRINT_MEMORY_ERRORS,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError"] * 3 + ["0"]
