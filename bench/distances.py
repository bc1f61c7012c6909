"""Distance matrices of float32 point clouds: kavil_geom against scipy's cdist
and scikit-learn's pairwise_distances(n_jobs=-1).

Each (library, metric, n, dim) runs in a fresh worker process, which times the
call (median of several runs) and measures the peak memory growth of the
first measured call over the resident size just before it (VmHWM after
clearing it through /proc/self/clear_refs), with the input already allocated.
The parent compares sample rows of the three answers before it prints a time.

kavil runs twice: with the OpenMP run time's settings as the environment gives
them (libgomp's default lets idle threads spin at barriers, which on a machine
shared with other busy processes can cost tens of milliseconds per call), and
with OMP_WAIT_POLICY=passive, the setting for a shared machine.

Targets: kavil at least 3x faster than cdist in every case, not slower than
scikit-learn at dim 64 and below, memory growth at most 1.2x the float32
output matrix.
"""
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

CASES = [(2000, 3), (2000, 64), (2000, 768), (10000, 3), (10000, 64), (10000, 768)]
METRICS = ["euclidean", "cosine"]
LIBRARIES = ["kavil", "kavil-passive", "cdist", "sklearn"]


def runs_for(library, n, dim):
    if library.startswith("kavil"):
        return 7
    work = n * n * dim
    if library == "cdist":
        return 3 if work <= 2000 * 2000 * 768 else 1
    return 5 if work <= 2000 * 2000 * 768 else 3


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def make_call(library, metric):
    if library.startswith("kavil"):
        import kavil_geom as kg

        if metric == "euclidean":
            return lambda x: kg.pairwise_distances(x, x.shape[0], x.shape[1])
        cfg = kg.DistanceConfigDistanceMatrixComputerF()
        cfg.metric = kg.DistanceMetricDistanceMatrixComputerF.COSINE
        comp = kg.DistanceMatrixComputerF(cfg)
        return lambda x: comp.compute(x, x.shape[0], x.shape[1])
    if library == "cdist":
        from scipy.spatial.distance import cdist

        return lambda x: cdist(x, x, metric)
    from sklearn.metrics import pairwise_distances

    return lambda x: pairwise_distances(x, metric=metric, n_jobs=-1)


def worker(library, metric, n, dim):
    x = np.random.default_rng(n + dim).standard_normal((n, dim)).astype(np.float32)
    call = make_call(library, metric)
    call(x[:64])  # thread pools and lazy imports before anything is measured
    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = time.perf_counter()
    result = call(x)
    times = [time.perf_counter() - start]
    growth = (status_kib("VmHWM") - before) * 1024
    rows = [0, n // 2, n - 1]
    sample = np.asarray(result)[rows].astype(np.float64)
    del result
    for _ in range(runs_for(library, n, dim) - 1):
        start = time.perf_counter()
        result = call(x)
        times.append(time.perf_counter() - start)
        del result
    return {"times": times, "growth": growth, "sample": sample.tolist()}


def run_worker(library, metric, n, dim):
    cmd = [sys.executable, __file__, "--worker", library, metric, str(n), str(dim)]
    env = dict(os.environ)
    if library == "kavil-passive":
        env["OMP_WAIT_POLICY"] = "passive"
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, env=env)
    return json.loads(out.stdout)


def same_answer(a, b, metric):
    a, b = np.asarray(a), np.asarray(b)
    if metric == "euclidean":
        return np.allclose(a, b, rtol=1e-4, atol=1e-4 * float(np.median(b)))
    return np.allclose(a, b, rtol=0, atol=1e-4)


def main():
    print("Distance matrices, float32 input; times are medians (machine shared with other builds, so noisy)")
    print("kavil: OpenMP settings from the environment; passive: OMP_WAIT_POLICY=passive")
    print("x faster: peer time / kavil time, as 'environment / passive'")
    print(
        f"{'metric':<10}{'n':>7}{'dim':>5} | {'kavil ms':>9} {'passive':>9} | {'cdist ms':>9} {'x faster':>11} | "
        f"{'sklearn ms':>10} {'x faster':>11} | growth/output kavil cdist sklearn"
    )
    missed = []
    for metric in METRICS:
        for n, dim in CASES:
            res = {lib: run_worker(lib, metric, n, dim) for lib in LIBRARIES}
            for lib in ("kavil-passive", "cdist", "sklearn"):
                if not same_answer(res["kavil"]["sample"], res[lib]["sample"], metric):
                    raise SystemExit(f"{metric} n={n} dim={dim}: kavil and {lib} disagree")
            med = {lib: statistics.median(r["times"]) for lib, r in res.items()}
            out_bytes = n * n * 4
            growth = {lib: r["growth"] / out_bytes for lib, r in res.items()}
            vs_cdist = med["cdist"] / med["kavil"]
            vs_sk = med["sklearn"] / med["kavil"]
            p_cdist = med["cdist"] / med["kavil-passive"]
            p_sk = med["sklearn"] / med["kavil-passive"]
            print(
                f"{metric:<10}{n:>7}{dim:>5} | {med['kavil'] * 1e3:9.1f} {med['kavil-passive'] * 1e3:9.1f} | "
                f"{med['cdist'] * 1e3:9.1f} {vs_cdist:5.1f}/{p_cdist:5.1f} | "
                f"{med['sklearn'] * 1e3:10.1f} {vs_sk:5.2f}/{p_sk:5.2f} | {growth['kavil']:5.2f} "
                f"{growth['cdist']:5.2f} {growth['sklearn']:5.2f}",
                flush=True,
            )
            for label, c, k in (("environment", vs_cdist, vs_sk), ("passive", p_cdist, p_sk)):
                if c < 3:
                    missed.append(f"{label}: {metric} n={n} dim={dim}: {c:.1f}x cdist (target 3x)")
                if dim <= 64 and k < 1:
                    missed.append(f"{label}: {metric} n={n} dim={dim}: {k:.2f}x scikit-learn (target 1x)")
            if growth["kavil"] > 1.2:
                missed.append(f"{metric} n={n} dim={dim}: memory growth {growth['kavil']:.2f}x output (target 1.2x)")
    print("targets: all met" if not missed else "targets missed:\n  " + "\n  ".join(missed))


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--worker":
        print(json.dumps(worker(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))))
    else:
        main()
