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
"""
import random
import statistics
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from scipy.stats import false_discovery_control, wasserstein_distance

from kavil_annex import anomaly
from timing import median_seconds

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
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        points = detector.detect_changes(seqs, timestamps)
        times.append(time.perf_counter() - t0)
    positions = n - 2 * w + 1
    t = statistics.median(times)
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
    detector = anomaly.LifetimeDriftDetector(anomaly.DriftConfig())
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        points = detector.detect_drift(rows, [])
        times.append(time.perf_counter() - t0)
    positions = n - 600 + 1
    t = statistics.median(times)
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


def main():
    bench_fdr()
    bench_betti()
    bench_wasserstein()
    bench_drift_scan()
    bench_market()


if __name__ == "__main__":
    main()
