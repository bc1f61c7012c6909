"""Anomaly detection: kavil_annex.anomaly.

Benjamini-Hochberg: OnlinePValueCalculator.benjamini_hochberg_fdr against
scipy.stats.false_discovery_control(method="bh") on 10^5 and 10^6 p-values,
both handed the same Python list (SciPy converts it to an array, kavil to a
vector, and each returns its own container).  The answers must agree to rtol
1e-15 before a time is reported; target ratio kavil/SciPy at most 1.0.

Betti change detection has no peer that gives the same answer, so only its
throughput is reported: the batch scan (detect_changes, windows of 100) and
the online detector (update_and_detect with the default windows).

Wasserstein: LifetimeDriftDetector.compute_sliced_wasserstein_distance (the
mean gap of the sorted samples) against scipy.stats.wasserstein_distance on
equal-size samples of float32 values, 10^5 and 10^6, both handed the same
Python lists; the distances must agree to rtol 1e-12.  Target ratio at most 1.0.

The batch drift scan (detect_drift with the default windows of 500 and 100
vectors) has no peer either; its throughput is reported after the Wasserstein
timing.

Market anomalies: MarketAnomalyDetector.detect_anomalies on 10^5 observations
with 8 topological features and the default 100-point baseline, against the
same rules vectorised in NumPy (rolling z-scores over sliding_window_view,
rolling feature means and the topology distance), both handed the same Python
lists.  The flagged indices must be equal and the combined scores agree to
rtol 1e-9.  Target ratio at most 1.0.

Regimes: RegimeChangeDetector.detect_regimes on 10^4 and 10^5 float32
vectors of 8 features in three separated planted regimes, against
sklearn.cluster.KMeans(init=<the same start rows>, n_init=1, max_iter=10,
tol=0, algorithm="lloyd") followed by a NumPy run-length pass (runs of at
least 50 points, the first point's run labelled 0, and their column means),
both handed the same Python lists.  The regimes (ids, starts, lengths) must
be equal and the means agree to rtol 1e-12.  Target ratio at most 1.0.

The anomaly manager's detect_all_anomalies on 10^3 and 10^4 observations (3
Betti numbers, 50 lifetimes and 8 features each, default detectors) has no
peer: each size runs in a fresh process that reports the time of each
detector, the number of drift points and the peak resident memory, with
the peak before the run (libraries and input lists) beside it (every
drift point holds copies of its reference and window, so 10^5 observations
would need about 12 GB by design).  Last, 10^4 calls of the regime
detector's update_and_detect, each of which reruns the detection over the
whole history (quadratic by design): time only.
"""
import gc
import json
import random
import statistics
import subprocess
import sys
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from scipy.stats import false_discovery_control, wasserstein_distance
from sklearn.cluster import KMeans

from kavil_annex import anomaly
from _timing import median_seconds

RUNS = 7


def p_values(n, seed):
    """Mostly uniform nulls, a tenth strong signals, some repeated values."""
    rng = random.Random(seed)
    p = [rng.random() for _ in range(n)]
    for i in range(0, n, 10):
        p[i] = rng.random() * 1e-6
    for i in range(5, n, 50):
        p[i] = p[i - 5]
    return p


def median_of_runs(call):
    """The result of the last of RUNS calls, and the median seconds a call took."""
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - t0)
    return result, statistics.median(times)


def report(n, ours, theirs):
    flag = "" if ours <= theirs else "  (above 1.0)"
    print(f"{n:>9}{ours * 1e3:>11.1f}{theirs * 1e3:>11.1f}{ours / theirs:>8.2f}{flag}")


def bench_fdr():
    calc = anomaly.OnlinePValueCalculator(anomaly.PValueConfig())
    print(f"Benjamini-Hochberg, median of {RUNS} runs")
    print(f"{'n':>9}{'kavil ms':>11}{'scipy ms':>11}{'ratio':>8}")
    for n in (10**5, 10**6):
        p = p_values(n, n)
        ours = calc.benjamini_hochberg_fdr(p)
        theirs = false_discovery_control(p, method="bh")
        np.testing.assert_allclose(ours, theirs, rtol=1e-15, atol=0)
        k, s = median_seconds(
            lambda: calc.benjamini_hochberg_fdr(p), lambda: false_discovery_control(p, method="bh"), RUNS
        )
        report(n, k, s)


def bench_betti():
    rng = np.random.default_rng(0)
    n, dims, w = 10_000, 3, 100
    seqs = (rng.poisson(3.0, size=(n, dims)) + (np.arange(n)[:, None] >= n // 2) * 2).astype(float).tolist()
    timestamps = list(range(n))
    cfg = anomaly.ChangeConfig()
    cfg.min_window_size = w
    cfg.min_change_threshold = 1.5  # the KS term alone reaches 1 by chance with 3 dimensions
    detector = anomaly.BettiChangeDetector(cfg)
    points, t = median_of_runs(lambda: detector.detect_changes(seqs, timestamps))
    positions = n - 2 * w + 1
    print(f"\nBetti batch scan: {n} vectors of {dims}, windows of {w}, {positions} positions, "
          f"{len(points)} change points")
    print(f"  median {t * 1e3:.1f} ms: {positions / t:,.0f} positions/s, {n / t:,.0f} vectors/s")

    calls = 5000
    online = anomaly.BettiChangeDetector(anomaly.ChangeConfig())
    t0 = time.perf_counter()
    for i in range(calls):
        online.update_and_detect(seqs[i], i)
    t = time.perf_counter() - t0
    print(f"Betti online: {calls} calls with the default windows (up to 1000 each) in {t * 1e3:.1f} ms: "
          f"{calls / t:,.0f} calls/s")


def bench_wasserstein():
    detector = anomaly.LifetimeDriftDetector(anomaly.DriftConfig())
    rng = np.random.default_rng(1)
    print(f"\nWasserstein W1 of equal-size samples, median of {RUNS} runs")
    print(f"{'n':>9}{'kavil ms':>11}{'scipy ms':>11}{'ratio':>8}")
    for n in (10**5, 10**6):
        # Lifetimes of two nearby shapes, many of them repeated.
        u = rng.gamma(2.0, 1.0, n).astype(np.float32)
        v = rng.gamma(2.2, 1.05, n).astype(np.float32)
        v[::7] = u[::7]
        ul, vl = u.tolist(), v.tolist()
        ours = detector.compute_sliced_wasserstein_distance(ul, vl)
        theirs = wasserstein_distance(ul, vl)
        np.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=0)
        k, s = median_seconds(
            lambda: detector.compute_sliced_wasserstein_distance(ul, vl), lambda: wasserstein_distance(ul, vl), RUNS
        )
        report(n, k, s)


def bench_drift_scan():
    rng = np.random.default_rng(3)
    n, size = 2000, 50
    rows = rng.gamma(2.0, 1.0, (n, size)).astype(np.float32).tolist()
    # A fresh detector each run: the scan moves its detector's threshold.
    points, t = median_of_runs(lambda: anomaly.LifetimeDriftDetector(anomaly.DriftConfig()).detect_drift(rows, []))
    positions = n - 600 + 1
    print(f"\nDrift batch scan: {n} vectors of {size} lifetimes, {positions} positions, {len(points)} drift points")
    print(f"  median {t * 1e3:.1f} ms: {positions / t:,.0f} positions/s")


def market_series(n, dims, seed):
    """A steady market with rare price spikes and feature jumps."""
    rng = np.random.default_rng(seed)
    prices = 100.0 + rng.normal(0.0, 1.0, n)
    volumes = rng.lognormal(10.0, 0.3, n).astype(np.float32)
    features = (np.linspace(0.2, 1.0, dims) + rng.normal(0.0, 0.02, (n, dims))).astype(np.float32)
    spikes = rng.choice(n, n // 100, replace=False)
    prices[spikes] += rng.choice([-6.0, 6.0], spikes.size)
    features[spikes[::2]] += 0.5
    return list(range(0, n * 1000, 1000)), prices.tolist(), volumes.tolist(), features.tolist()


def numpy_market_rules(prices, volumes, features, window=100, threshold=0.15):
    """detect_anomalies vectorised: indices of the flagged points and their combined scores."""
    p = np.asarray(prices, dtype=np.float64)
    v = np.asarray(volumes, dtype=np.float32).astype(np.float64)
    f = np.asarray(features, dtype=np.float32).astype(np.float64)

    def z_scores(x):
        windows = sliding_window_view(x, window)[:-1]  # the points before each tested one
        mean, var = windows.mean(axis=1), windows.var(axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(var > 0, (x[window:] - mean) / np.sqrt(var), 0.0)

    means = sliding_window_view(f, window, axis=0)[:-1].mean(axis=-1)
    d = np.sqrt(((f[window:] - means) ** 2).sum(axis=1)) / np.sqrt(f.shape[1] + 1e-10)
    scores = np.stack([
        np.maximum(0.0, (np.abs(z_scores(p)) - 2.0) * 0.25),
        np.maximum(0.0, (np.abs(z_scores(v)) - 2.0) * 0.25),
        np.maximum(0.0, (d - threshold) / (threshold + 1e-10)),
    ])
    flagged = np.flatnonzero((scores > 0).any(axis=0))
    kept = scores[:, flagged]
    return flagged + window, (kept.sum(axis=0) + kept.max(axis=0)) / 2


def bench_market():
    n, dims = 10**5, 8
    timestamps, prices, volumes, features = market_series(n, dims, 2)
    detector = anomaly.MarketAnomalyDetector(anomaly.MarketConfig())
    events = detector.detect_anomalies(timestamps, prices, volumes, features)
    flagged, scores = numpy_market_rules(prices, volumes, features)
    assert [e.timestamp_ns // 1000 for e in events] == flagged.tolist()
    np.testing.assert_allclose([e.anomaly_score for e in events], scores, rtol=1e-9, atol=0)
    k, s = median_seconds(
        lambda: detector.detect_anomalies(timestamps, prices, volumes, features),
        lambda: numpy_market_rules(prices, volumes, features),
        RUNS,
    )
    print(f"\nMarket anomalies: {n} observations, {dims} features, {len(events)} flagged; median of {RUNS} runs")
    print(f"{'n':>9}{'kavil ms':>11}{'numpy ms':>11}{'ratio':>8}")
    report(n, k, s)


def planted_regimes(n, dims, seed):
    """Three separated centres visited in blocks of 500 to 3000 points."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.0, 3.0, (3, dims))
    labels, current = [], 0
    while len(labels) < n:
        labels += [current] * int(rng.integers(500, 3000))
        current = (current + 1 + int(rng.integers(0, 2))) % 3
    features = centres[np.array(labels[:n])] + rng.normal(0.0, 0.1, (n, dims))
    return features.astype(np.float32).tolist(), list(range(0, n * 1000, 1000))


def sklearn_regimes(features, k=3, min_duration=50):
    """detect_regimes from scikit-learn's Lloyd iterations and NumPy runs:
    (ids, starts, lengths, column means) of the runs long enough to count."""
    x = np.asarray(features, dtype=np.float32)
    n = len(x)
    start_rows = x[[i * n // k for i in range(k)]]
    labels = KMeans(n_clusters=k, init=start_rows, n_init=1, max_iter=10, tol=0, algorithm="lloyd").fit(x).labels_
    labels = labels.copy()
    labels[0] = 0  # the first point is not classified
    starts = np.concatenate([[0], np.flatnonzero(np.diff(labels)) + 1])
    lengths = np.diff(np.append(starts, n))
    keep = lengths >= min_duration
    means = np.add.reduceat(x.astype(np.float64), starts, axis=0)[keep] / lengths[keep, None]
    return labels[starts[keep]], starts[keep], lengths[keep], means


def bench_regimes():
    detector = anomaly.RegimeChangeDetector(anomaly.RegimeConfig())
    print(f"\nRegimes: 8 float32 features, three planted regimes; median of {RUNS} runs")
    print(f"{'n':>9}{'kavil ms':>11}{'sklearn ms':>11}{'ratio':>8}")
    for n in (10**4, 10**5):
        features, timestamps = planted_regimes(n, 8, n)
        ours = detector.detect_regimes(features, timestamps)
        ids, starts, lengths, means = sklearn_regimes(features)
        assert [(r.regime_id, r.start_timestamp_ns // 1000, r.duration_points) for r in ours] == list(
            zip(ids.tolist(), starts.tolist(), lengths.tolist()))
        np.testing.assert_allclose([r.characteristic_features for r in ours], means, rtol=1e-12, atol=0)
        k, s = median_seconds(
            lambda: detector.detect_regimes(features, timestamps), lambda: sklearn_regimes(features), RUNS
        )
        report(n, k, s)


def manager_batch(n, seed):
    """n observations: prices, volumes, 3 Betti numbers, 50 lifetimes and 8
    features each, the features in planted regimes."""
    rng = np.random.default_rng(seed)
    timestamps, prices, volumes, _ = market_series(n, 8, seed)
    features, _ = planted_regimes(n, 8, seed)
    betti = rng.poisson([1.0, 3.0, 0.5], (n, 3)).astype(float).tolist()
    lifetimes = rng.gamma(2.0, 1.0, (n, 50)).astype(np.float32).tolist()
    return timestamps, prices, volumes, betti, lifetimes, features


def peak_resident_mb():
    """This process's peak resident memory (VmHWM: unlike ru_maxrss, it does
    not carry over the forking parent's peak across exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def manager_run(n):
    """One size in this process: prints a JSON line (run by bench_manager)."""
    timestamps, prices, volumes, betti, lifetimes, features = manager_batch(n, 4)
    # The input lists hold ~10^6 objects: kept out of the collector's sweeps,
    # which would otherwise land in whichever call happens to trigger one.
    gc.collect()
    gc.freeze()
    manager = anomaly.AnomalyDetectionManager.instance()
    rss_before = peak_resident_mb()
    runs = 3
    times = {"betti": [], "drift": [], "market": [], "regime": [], "all": []}
    for _ in range(runs):
        # Fresh detectors: the drift scan moves its detector's threshold.
        manager.set_drift_detector_config(anomaly.DriftConfig())
        for name, call in (
            ("betti", lambda: manager.get_betti_detector().detect_changes(betti, timestamps)),
            ("drift", lambda: manager.get_drift_detector().detect_drift(lifetimes, timestamps)),
            ("market", lambda: manager.get_market_detector().detect_anomalies(timestamps, prices, volumes, features)),
            ("regime", lambda: manager.get_regime_detector().detect_regime_changes(features, timestamps)),
        ):
            t0 = time.perf_counter()
            result = call()
            times[name].append(time.perf_counter() - t0)
            del result
        manager.set_drift_detector_config(anomaly.DriftConfig())
        t0 = time.perf_counter()
        report = manager.detect_all_anomalies(timestamps, prices, volumes, betti, lifetimes, features)
        times["all"].append(time.perf_counter() - t0)
        # From the summary: reading a list field copies every record.
        counts = [int(line.rsplit(" ", 1)[1]) for line in report.summary_report.splitlines()[1:5]]
        del report
    print(json.dumps({
        "ms": {k: statistics.median(v) * 1e3 for k, v in times.items()},
        "counts": counts,
        "rss_before_mb": rss_before,
        "rss_peak_mb": peak_resident_mb(),
    }))


def bench_manager():
    print("\nAnomaly manager: detect_all_anomalies with the default detectors, median of 3 runs, one process per size")
    print(f"{'n':>7}{'betti ms':>10}{'drift ms':>10}{'market ms':>11}{'regime ms':>11}{'all ms':>9}"
          f"{'drift pts':>11}{'before MB':>11}{'peak MB':>9}")
    for n in (10**3, 10**4):
        out = subprocess.run([sys.executable, __file__, "manager", str(n)], capture_output=True, text=True, check=True)
        r = json.loads(out.stdout)
        ms = r["ms"]
        print(f"{n:>7}{ms['betti']:>10.1f}{ms['drift']:>10.1f}{ms['market']:>11.1f}{ms['regime']:>11.1f}"
              f"{ms['all']:>9.1f}{r['counts'][1]:>11}{r['rss_before_mb']:>11.0f}{r['rss_peak_mb']:>9.0f}")
        print(f"{'':>7}found: {r['counts'][0]} Betti changes, {r['counts'][2]} market anomalies, "
              f"{r['counts'][3]} regime changes")


def bench_regime_updates():
    calls = 10**4
    features, timestamps = planted_regimes(calls, 8, 5)
    detector = anomaly.RegimeChangeDetector(anomaly.RegimeConfig())
    t0 = time.perf_counter()
    detected = sum(detector.update_and_detect(features[i], timestamps[i])[0] for i in range(calls))
    t = time.perf_counter() - t0
    print(f"\nRegime online: {calls} update_and_detect calls (each reruns the whole history) in {t:.2f} s, "
          f"{detected} reported a change")


def main():
    bench_fdr()
    bench_betti()
    bench_wasserstein()
    bench_drift_scan()
    bench_market()
    bench_regimes()
    bench_manager()
    bench_regime_updates()


if __name__ == "__main__":
    if sys.argv[1:2] == ["manager"]:
        manager_run(int(sys.argv[2]))
    else:
        main()
