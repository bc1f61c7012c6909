"""Anomaly detection: kavil_annex.anomaly against the way a NumPy, SciPy or
scikit-learn user computes the same statistic, at 10^4, 10^5 and 10^6.

Every comparison feeds both sides NumPy arrays (kavil's list arguments
take arrays), checks that they give the same answer, then times them
interleaved, call by call, and prints medians: the CPU time of the calling
thread where both sides run on it (less disturbed by other load than wall
time), wall time where a peer runs threads, the ratio kavil/peer and the
peak memory growth of one kavil call.  Target ratio: at most 1.0.  kavil's
times include building the Python lists and records it returns; the peers
return arrays.

- Benjamini-Hochberg: OnlinePValueCalculator.benjamini_hochberg_fdr against
  scipy.stats.false_discovery_control(method="bh"); rtol 1e-15.
- Wasserstein: compute_sliced_wasserstein_distance (the mean gap of the
  sorted samples) against np.abs(np.sort(u) - np.sort(v)).mean() on equal
  float32 samples, and beside it scipy.stats.wasserstein_distance; rtol 1e-12.
- Betti scan: BettiChangeDetector.detect_changes (windows of 100, threshold
  1.5) on n vectors of 3 Betti numbers against NumPy means from cumulative
  sums, the chi-square and a vectorised KS statistic; same positions,
  magnitudes to rtol 1e-12.
- Drift scan: LifetimeDriftDetector.detect_drift (reference 20, windows of
  5 vectors of 100 lifetimes, adaptive threshold) against a NumPy loop over
  the windows (sorted samples, the EMD walk as counts, the sorted-sample
  mean) with the same threshold updates; n = total lifetimes.
- Market scan: MarketAnomalyDetector.detect_anomalies (lookback 100, 8
  features, a few missing ticks) against NumPy running sums (NaN left out);
  same flagged points, combined scores to rtol 1e-9.
- train_hmm on n labelled float32 vectors of 8 features against
  np.bincount / np.add.at statistics; same model to rtol 1e-12.
- detect_regimes on n float32 vectors of 8 features in three planted
  regimes against sklearn.cluster.KMeans(init=<the same start rows>,
  n_init=1, max_iter=10, tol=0, algorithm="lloyd") plus NumPy run lengths
  (runs of at least 50, the first point's run labelled 0, column means),
  scikit-learn on one thread and on all; same regimes, means to rtol 1e-12.

Then, without peers: the anomaly manager's detect_all_anomalies at 10^3
and 10^4 observations, one process per size, and 10^4 calls of the regime
detector's update_and_detect (quadratic by design).

Arguments name sections to run alone (fdr, wasserstein, betti, drift,
market, hmm, regimes), e.g. `python bench/anomaly.py fdr wasserstein`.
"""
import gc
import json
import statistics
import subprocess
import sys
import time

from _timing import environment_lines, peak_growth, pools

import numpy as np
from scipy.stats import false_discovery_control, wasserstein_distance
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_limits

from kavil_annex import anomaly

SIZES = (10**4, 10**5, 10**6)
RUNS = 7


# ---- timing ------------------------------------------------------------------


def interleaved(calls, runs=RUNS):
    """Median (thread CPU, wall) seconds of each call (name -> function),
    the calls alternating run by run so that all see the same load."""
    times = {name: [] for name in calls}
    for _ in range(runs):
        for name, call in calls.items():
            gc.collect()
            c0, w0 = time.thread_time(), time.perf_counter()
            result = call()
            times[name].append((time.thread_time() - c0, time.perf_counter() - w0))
            del result
    return {name: tuple(statistics.median(t[k] for t in ts) for k in (0, 1)) for name, ts in times.items()}


def header(title, peers):
    print(f"\n{title}; median of {RUNS} interleaved runs, ms of calling-thread CPU (wall where marked)")
    print(f"{'n':>9}{'kavil':>10}" + "".join(f"{p:>14}" for p in peers) + "".join(f"{'ratio ' + p:>18}" for p in peers)
          + f"{'kavil peak MB':>15}")


def compare(n, ours, peers, wall=()):
    """Times kavil's call against each peer (name -> call); peers named in
    `wall` are compared by wall time (they run threads of their own)."""
    _, peak = peak_growth(ours)
    t = interleaved({"kavil": ours, **peers})
    theirs = [t[p][1] if p in wall else t[p][0] for p in peers]
    mine = [t["kavil"][1] if p in wall else t["kavil"][0] for p in peers]
    flags = ["" if m <= s else " *" for m, s in zip(mine, theirs)]
    print(f"{n:>9}{t['kavil'][0] * 1e3:>10.2f}" + "".join(f"{s * 1e3:>14.2f}" for s in theirs)
          + "".join(f"{m / s:>16.2f}{f:2}" for m, s, f in zip(mine, theirs, flags)) + f"{peak / 2**20:>15.1f}")
    return {p: m / s for p, m, s in zip(peers, mine, theirs)}


RATIOS = {}


def record(name, n, ratios):
    for peer, ratio in ratios.items():
        RATIOS[(name, peer, n)] = ratio


# ---- Benjamini-Hochberg ------------------------------------------------------


def p_values(n, seed):
    """Mostly uniform nulls, a tenth strong signals, some repeated values."""
    rng = np.random.default_rng(seed)
    p = rng.random(n)
    p[::10] = rng.random(len(p[::10])) * 1e-6
    p[5::50] = p[0:n - 5:50][:len(p[5::50])]
    return p


def bench_fdr():
    calc = anomaly.OnlinePValueCalculator(anomaly.PValueConfig())
    header("Benjamini-Hochberg", ["scipy"])
    for n in SIZES:
        p = p_values(n, n)
        np.testing.assert_allclose(calc.benjamini_hochberg_fdr(p), false_discovery_control(p, method="bh"),
                                   rtol=1e-15, atol=0)
        record("benjamini_hochberg_fdr", n, compare(
            n, lambda: calc.benjamini_hochberg_fdr(p), {"scipy": lambda: false_discovery_control(p, method="bh")}))


# ---- Wasserstein -------------------------------------------------------------


def sort_mean(u, v):
    return np.abs(np.sort(u).astype(np.float64) - np.sort(v)).mean()


def bench_wasserstein():
    detector = anomaly.LifetimeDriftDetector(anomaly.DriftConfig())
    rng = np.random.default_rng(1)
    header("Wasserstein W1 of equal float32 samples", ["sort-mean", "scipy"])
    for n in SIZES:
        # Lifetimes of two nearby shapes, many of them repeated.
        u = rng.gamma(2.0, 1.0, n).astype(np.float32)
        v = rng.gamma(2.2, 1.05, n).astype(np.float32)
        v[::7] = u[::7]
        ours = detector.compute_sliced_wasserstein_distance(u, v)
        np.testing.assert_allclose(ours, sort_mean(u, v), rtol=1e-12, atol=0)
        np.testing.assert_allclose(ours, wasserstein_distance(u, v), rtol=1e-12, atol=0)
        record("wasserstein", n, compare(
            n, lambda: detector.compute_sliced_wasserstein_distance(u, v),
            {"sort-mean": lambda: sort_mean(u, v), "scipy": lambda: wasserstein_distance(u, v)}))


# ---- Betti scan --------------------------------------------------------------


def numpy_betti_scan(x, w, threshold):
    """Positions and magnitudes of the change points: window means from
    cumulative sums, the chi-square and the KS statistic of the two means."""
    n, d = x.shape
    c = np.concatenate((np.zeros((1, d)), np.cumsum(x, axis=0)))
    means = (c[w:] - c[:-w]) / w
    before, after = means[:n - 2 * w + 1], means[w:]
    with np.errstate(divide="ignore", invalid="ignore"):
        chi = np.where(after > 0, (before - after) ** 2 / after, 0.0).sum(axis=1)
    values = np.concatenate((before, after), axis=1)
    f1 = (before[:, None, :] <= values[:, :, None]).sum(axis=2)
    f2 = (after[:, None, :] <= values[:, :, None]).sum(axis=2)
    ks = np.abs(f1 - f2).max(axis=1) / d
    magnitude = np.maximum(chi, ks)
    flagged = np.flatnonzero(magnitude >= threshold)
    return flagged + w, magnitude[flagged]


def bench_betti():
    w, threshold = 100, 1.5
    cfg = anomaly.ChangeConfig()
    cfg.min_window_size, cfg.min_change_threshold = w, threshold  # the KS term alone reaches 1 by chance
    detector = anomaly.BettiChangeDetector(cfg)
    rng = np.random.default_rng(0)
    header("Betti batch scan, vectors of 3, windows of 100", ["numpy"])
    for n in SIZES:
        x = (rng.poisson([1.0, 3.0, 0.5], (n, 3)) + ((np.arange(n) // 5000) % 2)[:, None] * 2).astype(np.float64)
        points = detector.detect_changes(x, [0, 1])
        positions, magnitudes = numpy_betti_scan(x, w, threshold)
        assert [p.timestamp_ns for p in points] == positions.tolist()
        np.testing.assert_allclose([p.change_magnitude for p in points], magnitudes, rtol=1e-12, atol=0)
        record("betti scan", n, compare(n, lambda: detector.detect_changes(x, [0, 1]),
                                        {"numpy": lambda: numpy_betti_scan(x, w, threshold)}))


# ---- drift scan --------------------------------------------------------------


def numpy_emd(a, b):
    """The detector's merge walk over sorted samples as counts: equal values
    pass one of each, |F1 - F2| added after every step."""
    if len(a) == 0 and len(b) == 0:
        return 0.0
    values = np.union1d(a, b)
    ca = np.searchsorted(a, values, "right") - np.searchsorted(a, values, "left")
    cb = np.searchsorted(b, values, "right") - np.searchsorted(b, values, "left")
    a0, b0 = np.cumsum(ca) - ca, np.cumsum(cb) - cb
    pairs = np.minimum(ca, cb)
    n1, n2 = max(len(a), 1), max(len(b), 1)
    # paired steps k = 1 .. pairs, then the extra steps of the side with more
    k = np.arange(1, pairs.max() + 1) if pairs.max() > 0 else np.zeros(0, int)
    mask = k[None, :] <= pairs[:, None]
    f1 = (a0[:, None] + k[None, :]) / n1
    f2 = (b0[:, None] + k[None, :]) / n2
    total = np.abs(f1 - f2)[mask].sum()
    extra = ca - pairs + cb - pairs
    e = np.arange(1, extra.max() + 1) if extra.max() > 0 else np.zeros(0, int)
    emask = e[None, :] <= extra[:, None]
    a_more = (ca > pairs)[:, None]
    g1 = np.where(a_more, a0[:, None] + pairs[:, None] + e[None, :], a0[:, None] + pairs[:, None]) / n1
    g2 = np.where(a_more, b0[:, None] + pairs[:, None], b0[:, None] + pairs[:, None] + e[None, :]) / n2
    return total + np.abs(g1 - g2)[emask].sum()


def numpy_drift_scan(rows, r, d, threshold):
    """The batch drift scan as a NumPy user writes it: a loop over the
    windows with array work in each; (position, score) of each drift."""
    reference = np.sort(rows[:r].ravel())
    found, current_threshold = [], threshold
    for i in range(r, len(rows) - d + 1):
        current = np.sort(rows[i:i + d].ravel())
        m = min(len(reference), len(current))
        sw = np.abs(reference[:m].astype(np.float64) - current[:m]).mean() if m else 0.0
        emd = numpy_emd(reference, current)
        score = emd if emd > sw else sw
        if score > current_threshold:
            found.append((i, score))
            moved = (score * 0.5) * threshold + current_threshold * 0.5
            if np.isfinite(moved):
                current_threshold = moved
    return found


def bench_drift_scan():
    r, d, size = 20, 5, 100
    cfg = anomaly.DriftConfig()
    cfg.reference_window_size, cfg.detection_window_size = r, d
    rng = np.random.default_rng(3)
    header(f"Drift batch scan, vectors of {size} lifetimes, reference {r}, windows of {d}", ["numpy"])
    for n in SIZES:
        rows = rng.gamma(2.0, 1.0, (n // size, size)).astype(np.float32)
        rows[len(rows) // 2:] *= np.float32(1.5)  # drift halfway
        # A fresh detector each call: the scan moves its detector's threshold.
        points = anomaly.LifetimeDriftDetector(cfg).detect_drift(rows, [])
        expected = numpy_drift_scan(rows, r, d, cfg.drift_threshold)
        assert [p.timestamp_ns for p in points] == [i for i, _ in expected]
        # The walk adds 1/n step by step, NumPy divides counts: the last bits differ.
        np.testing.assert_allclose([p.drift_score for p in points], [s for _, s in expected], rtol=1e-9, atol=0)
        record("drift scan", n, compare(n, lambda: anomaly.LifetimeDriftDetector(cfg).detect_drift(rows, []),
                                        {"numpy": lambda: numpy_drift_scan(rows, r, d, cfg.drift_threshold)}))


# ---- market scan -------------------------------------------------------------


def market_series(n, dims, seed):
    """A steady market with rare price spikes and feature jumps, and a few
    missing ticks."""
    rng = np.random.default_rng(seed)
    prices = 100.0 + rng.normal(0.0, 1.0, n)
    volumes = rng.lognormal(10.0, 0.3, n).astype(np.float32)
    features = (np.linspace(0.2, 1.0, dims) + rng.normal(0.0, 0.02, (n, dims))).astype(np.float32)
    spikes = rng.choice(n, n // 100, replace=False)
    prices[spikes] += rng.choice([-6.0, 6.0], spikes.size)
    features[spikes[::2]] += 0.5
    prices[rng.choice(n, n // 1000, replace=False)] = np.nan
    volumes[rng.choice(n, n // 1000, replace=False)] = np.nan
    return np.arange(0, n * 1000, 1000, dtype=np.int64), prices, volumes, features


def window_sums(x, w):
    """Sums of the w values before each point w .. n - 1 (rows of a 2-D x)."""
    c = np.concatenate((np.zeros((1,) + x.shape[1:]), np.cumsum(x, axis=0)))
    return c[w:-1] - c[:-w - 1]


def running_z(x, w):
    """z of each point against the w before it, NaN left out.  The series
    is centred first, so that the running sums of squares cancel less."""
    present = ~np.isnan(x)
    x = x - np.nanmean(x)
    values = np.where(present, x, 0.0)
    count = window_sums(present.astype(np.float64), w)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = window_sums(values, w) / count
        var = window_sums(values * values, w) / count - mean * mean
        z = np.where(var > 0, (x[w:] - mean) / np.sqrt(var), 0.0)
    z[~present[w:]] = 0.0
    return z


def numpy_market_scan(prices, volumes, features, w=100, t=0.15):
    """Flagged points and combined scores from running sums."""
    f = features.astype(np.float64)
    f -= f.mean(axis=0)
    d = np.sqrt(((f[w:] - window_sums(f, w) / w) ** 2).sum(axis=1)) / np.sqrt(f.shape[1] + 1e-10)
    scores = np.stack([
        np.maximum(0.0, (np.abs(running_z(prices, w)) - 2.0) * 0.25),
        np.maximum(0.0, (np.abs(running_z(volumes.astype(np.float64), w)) - 2.0) * 0.25),
        np.maximum(0.0, (d - t) / (t + 1e-10)),
    ])
    flagged = np.flatnonzero((scores > 0).any(axis=0))
    kept = scores[:, flagged]
    return flagged + w, (kept.sum(axis=0) + kept.max(axis=0)) / 2


def bench_market():
    detector = anomaly.MarketAnomalyDetector(anomaly.MarketConfig())
    header("Market scan, lookback 100, 8 features", ["numpy"])
    for n in SIZES:
        timestamps, prices, volumes, features = market_series(n, 8, 2)
        events = detector.detect_anomalies(timestamps, prices, volumes, features)
        flagged, scores = numpy_market_scan(prices, volumes, features)
        assert [e.timestamp_ns // 1000 for e in events] == flagged.tolist()
        # Running sums of squares cancel: NumPy's scores are good to about 1e-10.
        np.testing.assert_allclose([e.anomaly_score for e in events], scores, rtol=1e-9, atol=1e-9)
        record("market scan", n, compare(n, lambda: detector.detect_anomalies(timestamps, prices, volumes, features),
                                         {"numpy": lambda: numpy_market_scan(prices, volumes, features)}))


# ---- HMM training ------------------------------------------------------------


def numpy_hmm(x, labels, k):
    """Emission means, transitions and label frequencies by counting."""
    r = labels % k
    counts = np.bincount(r, minlength=k)
    means = np.zeros((k, x.shape[1]))
    np.add.at(means, r, x.astype(np.float64))
    means /= np.maximum(counts, 1)[:, None]
    transitions = np.zeros((k, k))
    np.add.at(transitions, (r[:-1], r[1:]), 1.0)
    sums = transitions.sum(axis=1, keepdims=True)
    transitions = np.where(sums > 0, transitions / np.where(sums > 0, sums, 1), 1.0 / k)
    return means, transitions, counts / len(r)


def bench_hmm():
    detector = anomaly.RegimeChangeDetector(anomaly.RegimeConfig())
    rng = np.random.default_rng(6)
    header("train_hmm, 8 float32 features, 3 regimes", ["numpy"])
    for n in SIZES:
        labels = ((np.arange(n) // 700) % 3).astype(np.int32)
        x = (labels[:, None] + rng.normal(0.0, 0.2, (n, 8))).astype(np.float32)
        model = detector.train_hmm(x, labels)
        means, transitions, initial = numpy_hmm(x, labels, 3)
        np.testing.assert_allclose(model.emission_means, means, rtol=1e-12, atol=0)
        np.testing.assert_allclose(model.transition_matrix, transitions, rtol=1e-12, atol=0)
        np.testing.assert_allclose(model.initial_probabilities, initial, rtol=1e-12, atol=0)
        record("train_hmm", n, compare(n, lambda: detector.train_hmm(x, labels),
                                       {"numpy": lambda: numpy_hmm(x, labels, 3)}))


# ---- regimes -----------------------------------------------------------------


def planted_regimes(n, dims, seed):
    """Three separated centres visited in blocks of 500 to 3000 points."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.0, 3.0, (3, dims))
    labels, current = [], 0
    while len(labels) < n:
        labels += [current] * int(rng.integers(500, 3000))
        current = (current + 1 + int(rng.integers(0, 2))) % 3
    features = centres[np.array(labels[:n])] + rng.normal(0.0, 0.1, (n, dims))
    return features.astype(np.float32), np.arange(0, n * 1000, 1000, dtype=np.int64)


def sklearn_regimes(x, k=3, min_duration=50):
    """detect_regimes from scikit-learn's Lloyd iterations and NumPy runs:
    (ids, starts, lengths, column means) of the runs long enough to count."""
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


def sklearn_one_thread(x):
    with threadpool_limits(1):
        return sklearn_regimes(x)


def bench_regimes():
    detector = anomaly.RegimeChangeDetector(anomaly.RegimeConfig())
    print("\nscikit-learn all threads are compared by wall time (marked), one thread by CPU time")
    header("detect_regimes, 8 float32 features, three planted regimes", ["sklearn-1", "sklearn-all"])
    for n in SIZES:
        x, timestamps = planted_regimes(n, 8, n)
        ours = detector.detect_regimes(x, timestamps)
        ids, starts, lengths, means = sklearn_regimes(x)
        assert [(r.regime_id, r.start_timestamp_ns // 1000, r.duration_points) for r in ours] == list(
            zip(ids.tolist(), starts.tolist(), lengths.tolist()))
        np.testing.assert_allclose([r.characteristic_features for r in ours], means, rtol=1e-12, atol=0)
        record("detect_regimes", n, compare(
            n, lambda: detector.detect_regimes(x, timestamps),
            {"sklearn-1": lambda: sklearn_one_thread(x), "sklearn-all": lambda: sklearn_regimes(x)},
            wall=("sklearn-all",)))


# ---- without peers -----------------------------------------------------------


def manager_batch(n, seed):
    """n observations: prices, volumes, 3 Betti numbers, 50 lifetimes and 8
    features each, the features in planted regimes."""
    rng = np.random.default_rng(seed)
    timestamps, prices, volumes, _ = market_series(n, 8, seed)
    features, _ = planted_regimes(n, 8, seed)
    betti = rng.poisson([1.0, 3.0, 0.5], (n, 3)).astype(float)
    lifetimes = rng.gamma(2.0, 1.0, (n, 50)).astype(np.float32)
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
    gc.collect()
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
    detected = sum(detector.update_and_detect(features[i], int(timestamps[i]))[0] for i in range(calls))
    t = time.perf_counter() - t0
    print(f"\nRegime online: {calls} update_and_detect calls (each reruns the whole history) in {t:.2f} s, "
          f"{detected} reported a change")


def summary():
    above = {k: v for k, v in RATIOS.items() if v > 1.0}
    print(f"\n{len(RATIOS)} ratios, {len(above)} above 1.0" + (":" if above else ""))
    for (name, peer, n), ratio in sorted(above.items()):
        print(f"  {name} vs {peer} at {n}: {ratio:.2f}")


SECTIONS = {
    "fdr": bench_fdr,
    "wasserstein": bench_wasserstein,
    "betti": bench_betti,
    "drift": bench_drift_scan,
    "market": bench_market,
    "hmm": bench_hmm,
    "regimes": bench_regimes,
}


def main(sections):
    for line in environment_lines() + pools():
        print(line)
    for name in sections or SECTIONS:
        SECTIONS[name]()
    summary()
    if not sections:
        bench_manager()
        bench_regime_updates()


if __name__ == "__main__":
    if sys.argv[1:2] == ["manager"]:
        manager_run(int(sys.argv[2]))
    elif unknown := [a for a in sys.argv[1:] if a not in SECTIONS]:
        sys.exit(f"unknown sections {unknown}; choose from {', '.join(SECTIONS)} (none: all, then the manager runs)")
    else:
        main(sys.argv[1:])
