"""Distance matrices: kavil_geom against the NumPy BLAS formula
(|x|^2 + |y|^2 - 2 x y^T, clipped at 0, square root; cosine 1 - xn xn^T, with
NumPy's threaded BLAS), scikit-learn's pairwise_distances (default n_jobs: its
n_jobs=-1 runs threaded BLAS inside each of its joblib threads and
oversubscribes the cores) and, for reference only, scipy's single-threaded cdist.

Every library gets the same points; before any time is reported, sample rows
of every answer are checked against distances recomputed in float64.

Timing.  At n = 2000 a call takes a few milliseconds, short enough that the
threads another library leaves spinning after its call, or an OpenMP team
asleep after a pause, decide the time.  So every run there is a process of
its own, the libraries alternating process by process (kavil, BLAS,
scikit-learn, kavil, ...); each process makes one call to warm up (and to
check), times WARM calls back to back (the warm time) and then one call after
a 0.2 s pause.  At n = 10000 the calls are long and one process per case
interleaves them call by call, each after 0.3 s of idleness so that no
library's leftover spinning threads slow the next.  Medians throughout.

At dim 768 the formula's matrix product does most of its work with fused
multiply-adds (one per coordinate, against kavil's subtraction, product and
sum in index order), and the rest in single-threaded NumPy passes over the
n x n result: other processes on the machine slow kavil's full thread team
more than those passes, so the ratio there depends on the load.

The floor is the time to allocate and write an n x n array once (np.full on
one thread); kavil's time is also given as a multiple of it.  Memory growth is
kavil's peak resident growth during one call over the output's size.

Targets: kavil at most 1.0x the BLAS formula in every case; memory growth at
most 1.2x the output.
"""
import time

import _timing as timing  # before NumPy: it cleans the BLAS environment

import numpy as np

SIZES = [(2000, 3), (2000, 64), (2000, 768), (10000, 3), (10000, 64), (10000, 768)]
DTYPES = ["float32", "float64"]
METRICS = ["euclidean", "cosine"]
SHORT_N = 2000  # calls this size run in a process each
ROUNDS = 5  # processes per library at n = SHORT_N
WARM = 5  # back-to-back calls timed in each of those processes
PAUSE = 0.2
SETTLE = 0.3  # idle before each interleaved call: OpenBLAS's threads poll for about 0.1 s after a call
LONG_RUNS = {3: 5, 64: 5, 768: 3}  # interleaved calls per library at n = 10000
CDIST_MAX_WORK = 2000 * 2000 * 768  # cdist (one thread) only up to this n * n * dim
TOLERANCE = {"float32": 1e-4, "float64": 1e-12}
PEERS = ["blas", "sklearn"]


def points(n, dim, dtype):
    return np.random.default_rng(1000 * n + dim).standard_normal((n, dim)).astype(dtype)


def sample_rows(n):
    return [0, n // 2, n - 1]


def blas_euclidean(x):
    sq = np.einsum("ij,ij->i", x, x)
    d = x @ x.T
    d *= -2
    d += sq[:, None]
    d += sq[None, :]
    np.maximum(d, 0, out=d)
    return np.sqrt(d, out=d)


def blas_cosine(x):
    xn = x / np.linalg.norm(x, axis=1, keepdims=True)
    d = xn @ xn.T
    return np.subtract(1, d, out=d)


def make_call(library, metric, dtype):
    if library == "kavil":
        import kavil_geom as kg

        suffix = "F" if dtype == "float32" else "D"
        config = getattr(kg, "DistanceConfigDistanceMatrixComputer" + suffix)()
        config.metric = getattr(getattr(kg, "DistanceMetricDistanceMatrixComputer" + suffix), metric.upper())
        computer = getattr(kg, "DistanceMatrixComputer" + suffix)(config)
        return lambda x: computer.compute(x, x.shape[0], x.shape[1])
    if library == "blas":
        return blas_euclidean if metric == "euclidean" else blas_cosine
    if library == "sklearn":
        from sklearn.metrics import pairwise_distances

        return lambda x: pairwise_distances(x, metric=metric)
    if library == "cdist":
        from scipy.spatial.distance import cdist

        return lambda x: cdist(x, x, metric)
    return lambda x: np.full((x.shape[0], x.shape[0]), 1, dtype=x.dtype)  # the floor


def checked_call(call, x):
    """Time, sample rows and peak memory growth of one call."""
    start = time.perf_counter()
    result, growth = timing.peak_growth(lambda: call(x))
    seconds = time.perf_counter() - start
    sample = np.asarray(result)[sample_rows(len(x))].astype(np.float64).tolist()
    return seconds, sample, growth


def fresh_worker(a):
    """One library in a process of its own: check call, warm calls, one call after a pause."""
    x = points(a["n"], a["dim"], a["dtype"])
    out = {}
    call = make_call(a["library"], a["metric"], a["dtype"])
    call(x[:64])  # imports and thread pools
    first, out["sample"], out["growth"] = checked_call(call, x)  # first: freed memory is reused later
    if a["library"] == "kavil":
        out["floor"] = timing.median([timing.timed(make_call("floor", None, None), x)[0] for _ in range(WARM)])
    if a["warm"] == 0:
        out["warm"] = first
        return out
    out["warm"] = timing.median([timing.timed(call, x)[0] for _ in range(a["warm"])])
    time.sleep(PAUSE)
    out["paused"] = timing.timed(call, x)[0]
    return out


def interleaved_worker(a):
    """All libraries in one process: a check call each, then interleaved calls."""
    x = points(a["n"], a["dim"], a["dtype"])
    calls = {lib: make_call(lib, a["metric"], a["dtype"]) for lib in a["libraries"] + ["floor"]}
    out = {}
    for lib, call in calls.items():
        call(x[:64])
        first, sample, growth = checked_call(call, x)
        out[lib] = {"warm": first, "sample": sample, "growth": growth}
    timed = {lib: call for lib, call in calls.items() if lib != "cdist"}  # cdist: its one call
    calls = {lib: (lambda c=c: c(x)) for lib, c in timed.items()}
    for lib, times in timing.interleave(calls, a["runs"], SETTLE).items():
        out[lib]["warm"] = timing.median(times)
    return out


def worker(a):
    return fresh_worker(a) if a["mode"] == "fresh" else interleaved_worker(a)


def check(library, sample, x, metric, dtype):
    """Sample rows against float64 distances; euclidean compared as squares
    relative to |x|^2 + |y|^2, the scale of the BLAS formula's rounding."""
    x64 = x.astype(np.float64)
    sq = np.einsum("ij,ij->i", x64, x64)
    for got, r in zip(np.asarray(sample), sample_rows(len(x))):
        if metric == "euclidean":
            want = ((x64 - x64[r]) ** 2).sum(axis=1)
            err = np.abs(got * got - want) / (sq + sq[r])
        else:
            want = 1 - (x64 @ x64[r]) / np.sqrt(sq * sq[r])
            err = np.abs(got - want)
        if err.max() > TOLERANCE[dtype]:
            raise SystemExit(f"{library} gives wrong {metric} distances ({dtype}, n={len(x)}, dim={x.shape[1]}, "
                             f"row {r}: error {err.max():.2e})")


def run_case(metric, dtype, n, dim):
    base = {"metric": metric, "dtype": dtype, "n": n, "dim": dim}
    with_cdist = n * n * dim <= CDIST_MAX_WORK
    if n <= SHORT_N:
        workers = {lib: dict(base, mode="fresh", library=lib, warm=WARM) for lib in ["kavil"] + PEERS}
        runs = timing.alternate(__file__, workers, ROUNDS)
        res = {lib: {"warm": timing.median([r["warm"] for r in rs]), "paused": timing.median([r["paused"] for r in rs]),
                     "sample": rs[0]["sample"], "growth": max(r["growth"] for r in rs)} for lib, rs in runs.items()}
        res["floor"] = {"warm": timing.median([r["floor"] for r in runs["kavil"]])}
        if with_cdist:
            res["cdist"] = timing.run_worker(__file__, dict(base, mode="fresh", library="cdist", warm=0))
    else:
        libraries = ["kavil"] + PEERS + (["cdist"] if with_cdist else [])
        res = timing.run_worker(__file__, dict(base, mode="interleaved", libraries=libraries, runs=LONG_RUNS[dim]))
    x = points(n, dim, dtype)
    for lib in ["kavil"] + PEERS + (["cdist"] if with_cdist else []):
        check(lib, res[lib]["sample"], x, metric, dtype)
    return res


def cell(seconds):
    return f"{seconds * 1e3:8.1f}" if seconds is not None else f"{'-':>8}"


def main():
    print("Distance matrices (n x n, same dtype out); median times in ms; ratio = kavil / peer (below 1: kavil faster)")
    for line in timing.environment_lines() + ["NumPy's BLAS: " + line for line in timing.pools()]:
        print("  " + line)
    print(f"  n = {SHORT_N}: {ROUNDS} fresh processes per library, alternating; warm = median of {WARM} calls in a "
          f"row, paused = one call after {PAUSE} s idle.  n = 10000: calls interleaved in one process.")
    print(f"{'dtype':<8}{'metric':<10}{'n':>6}{'dim':>5} |{'floor':>8} |{'kavil':>8}{'paused':>8}{'xfloor':>7} |"
          f"{'BLAS':>8}{'paused':>8}{'ratio':>7} |{'sklearn':>8}{'ratio':>7} |{'cdist':>8}{'ratio':>7} | growth")
    missed, ratios = [], []
    for n, dim in SIZES:
        for dtype in DTYPES:
            for metric in METRICS:
                res = run_case(metric, dtype, n, dim)
                k = res["kavil"]
                ratio = {lib: k["warm"] / res[lib]["warm"] for lib in PEERS + ["cdist"] if lib in res}
                growth = k["growth"] / (n * n * np.dtype(dtype).itemsize)
                cd = res.get("cdist", {}).get("warm")
                print(f"{dtype:<8}{metric:<10}{n:>6}{dim:>5} |{cell(res['floor']['warm'])} |{cell(k['warm'])}"
                      f"{cell(k.get('paused'))}{k['warm'] / res['floor']['warm']:7.2f} |{cell(res['blas']['warm'])}"
                      f"{cell(res['blas'].get('paused'))}{ratio['blas']:7.2f} |{cell(res['sklearn']['warm'])}"
                      f"{ratio['sklearn']:7.2f} |{cell(cd)}{ratio['cdist'] if cd else float('nan'):7.3f} |"
                      f"{growth:7.2f}", flush=True)
                ratios.append(ratio["blas"])
                name = f"{dtype} {metric} n={n} dim={dim}"
                if ratio["blas"] > 1.0:
                    missed.append(f"{name}: {ratio['blas']:.2f}x the BLAS formula (target 1.0x)")
                if growth > 1.2:
                    missed.append(f"{name}: memory growth {growth:.2f}x the output (target 1.2x)")
    print(f"all answers checked; kavil / BLAS formula from {min(ratios):.2f} to {max(ratios):.2f}")
    print("targets: all met" if not missed else "targets missed:\n  " + "\n  ".join(missed))


if __name__ == "__main__":
    if not timing.worker_main(worker):
        main()
