"""Anomaly detection: kavil_annex.anomaly.

Benjamini-Hochberg: OnlinePValueCalculator.benjamini_hochberg_fdr against
scipy.stats.false_discovery_control(method="bh") on 10^5 and 10^6 p-values,
both handed the same Python list (SciPy converts it to an array, kavil to a
vector, and each returns its own container).  The answers must agree to rtol
1e-15 before a time is reported; target ratio kavil/SciPy at most 1.0.

Betti change detection has no peer that gives the same answer, so only its
throughput is reported: the batch scan (detect_changes, windows of 100) and
the online detector (update_and_detect with the default windows).
"""
import random
import statistics
import time

import numpy as np
from scipy.stats import false_discovery_control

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
        flag = "" if k <= s else "  (above 1.0)"
        print(f"{n:>9}{k * 1e3:>11.1f}{s * 1e3:>11.1f}{k / s:>8.2f}{flag}")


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


def main():
    bench_fdr()
    bench_betti()


if __name__ == "__main__":
    main()
