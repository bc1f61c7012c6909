"""Vietoris-Rips persistence: kavil_persist against gudhi's RipsPersistence
(sparse radius graph, edge collapse, coefficients mod 2, one job) and ripser,
on the same points, radius and dimension, each called as its users call it.

kavil and gudhi compute on the calling thread, so times are CPU seconds of
that thread (time.thread_time): other work on a shared machine slows them,
but what it runs is not counted.  Every library runs in fresh processes, in
turn (kavil, gudhi, ripser, kavil, ...), each process timing a few calls and
keeping their median; the table gives the median over the processes, the
ratio of kavil to gudhi, and the peak memory the first call adds in its
process, with the ratio of kavil to gudhi.  Cases of more than ten seconds
are timed by the first process alone.  ripser builds a dense distance matrix,
so it runs on the clouds of at most 2000 points only.  The sphere at full
radius is optional: it is reported and not timed when no library finishes it
within a minute.

Before a case is timed, every peer's diagram is checked against kavil's: the
bottleneck distance (gudhi's) in every dimension must stay within 1e-5, the
lifetime below which kavil drops a pair (deaths of dimensions 1 and up are
also rounded to millionths).

The first five cases are those of issue 38.  The noisy circle at full radius
is then set against its physical limit: the pairwise distances (scipy's
pdist) and the order of their lengths (NumPy's argsort), CPU seconds in a
fresh process, and for memory the lengths and an order, 16 bytes a pair.

Targets: at most 1.0x gudhi's CPU time in every case; the full-radius circle
at most 0.35 s and 64 MiB of peak growth.
"""
import math
import statistics
import sys

import _timing as timing  # before NumPy: it cleans the BLAS environment

import numpy as np

ROUNDS = 5  # processes per library and case
REPEAT = 3  # calls timed in each process (one when a call takes over a second)
TOL = 1e-5
LIMIT_S = 60.0  # for the optional case
LIBRARIES = ["kavil", "gudhi", "ripser"]
RIPSER_MAX_POINTS = 2000
TARGET_CIRCLE_S = 0.35
TARGET_CIRCLE_MIB = 64.0


def gaussian_clusters(n, rng):
    """Five blobs of standard deviation 0.5 around centres drawn in [-4, 4]^3:
    mean degree 17 at radius 0.4 with 2000 points."""
    centres = rng.uniform(-4, 4, (5, 3))
    return centres[rng.integers(0, 5, n)] + rng.normal(0, 0.5, (n, 3))


def noisy_circle(n, rng):
    t = rng.uniform(0, 2 * math.pi, n)
    return np.column_stack([np.cos(t), np.sin(t)]) + rng.normal(0, 0.05, (n, 2))


def torus(n, rng):
    u, v = rng.uniform(0, 2 * math.pi, (2, n))
    return np.column_stack([(2 + np.cos(v)) * np.cos(u), (2 + np.cos(v)) * np.sin(u), np.sin(v)])


def cube(n, rng):
    return rng.random((n, 3))


def noisy_sphere(n, rng):
    x = rng.normal(size=(n, 3))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x + rng.normal(0, 0.02, (n, 3))


def integer_cloud(n, rng):
    return rng.integers(0, 10, size=(n, 3)).astype(float)


CASES = {
    "clusters 2000 R^3 dim1 r0.4": (gaussian_clusters, 2000, 1, 0.4),
    "torus 4000 R^3 dim1 r0.3": (torus, 4000, 1, 0.3),
    "torus 5000 R^3 dim1 r0.3": (torus, 5000, 1, 0.3),
    "sphere 5000 R^3 dim2 r0.2": (noisy_sphere, 5000, 2, 0.2),
    "clusters 2000 R^3 dim2 r0.4": (gaussian_clusters, 2000, 2, 0.4),
    "circle 1000 R^2 dim1 r0.5": (noisy_circle, 1000, 1, 0.5),
    "torus 800 R^3 dim1 r1.0": (torus, 800, 1, 1.0),
    "cube 300 R^3 dim2 r=inf": (cube, 300, 2, math.inf),
    "sphere 2000 R^3 dim2 r0.3": (noisy_sphere, 2000, 2, 0.3),
    "torus 2000 R^3 dim1 r0.5": (torus, 2000, 1, 0.5),
    "torus 2000 R^3 dim2 r0.5": (torus, 2000, 2, 0.5),
    "integers 600 R^3 dim2 r3": (integer_cloud, 600, 2, 3.0),
    "circle 2000 R^2 dim1 r=inf": (noisy_circle, 2000, 1, math.inf),
    "sphere 1000 R^3 dim2 r=inf": (noisy_sphere, 1000, 2, math.inf),
}
OPTIONAL = {"sphere 1000 R^3 dim2 r=inf"}
CIRCLE = "circle 2000 R^2 dim1 r=inf"


def points_of(name):
    make, n, max_dim, radius = CASES[name]
    return make(n, np.random.default_rng(12345)), max_dim, radius


def libraries_for(name):
    return [who for who in LIBRARIES if who != "ripser" or CASES[name][1] <= RIPSER_MAX_POINTS]


def run_kavil(pts, max_dim, radius):
    import kavil_persist

    o = kavil_persist.PersistenceOptions()
    o.max_dim = max_dim
    o.max_radius = radius
    pairs = kavil_persist.compute_persistence(pts, o)["pairs"]
    return [[(b, d) for b, d, k in pairs if k == dim] for dim in range(max_dim + 1)]


def run_ripser(pts, max_dim, radius):
    import ripser

    dgms = ripser.ripser(pts, maxdim=max_dim, thresh=radius)["dgms"]
    return [[(float(b), float(d)) for b, d in dgm] for dgm in dgms]


def run_gudhi(pts, max_dim, radius):
    from gudhi.sklearn.rips_persistence import RipsPersistence

    rp = RipsPersistence(homology_dimensions=list(range(max_dim + 1)), threshold=radius,
                         homology_coeff_field=2, n_jobs=1)
    dgms = rp.fit_transform([pts])[0]
    return [[(float(b), float(d)) for b, d in dgm] for dgm in dgms]


RUNNERS = {"kavil": run_kavil, "ripser": run_ripser, "gudhi": run_gudhi}


def bottleneck(a, b):
    """Largest bottleneck distance over the dimensions of two diagrams."""
    import gudhi

    worst = 0.0
    for da, db in zip(a, b):
        da = np.array(da, dtype=float).reshape(-1, 2)
        db = np.array(db, dtype=float).reshape(-1, 2)
        worst = max(worst, gudhi.bottleneck_distance(da, db))
    return worst


def measure(a):
    """In a fresh process: the peak memory the first call adds, the median
    CPU time of `repeat` calls and, when asked, the diagram."""
    run = RUNNERS[a["runner"]]
    pts, max_dim, radius = points_of(a["case"])
    run(pts[:20], max_dim, radius)  # imports and lazy set-up happen before the mark
    (cpu, dgms), growth = timing.peak_growth(lambda: timing.thread_timed(run, pts, max_dim, radius))
    times = [cpu]
    for _ in range(a["repeat"] - 1 if cpu < 1.0 else 0):
        times.append(timing.thread_timed(run, pts, max_dim, radius)[0])
    out = {"mib": growth / 2**20, "s": statistics.median(times)}
    if a.get("diagram"):
        out["dgms"] = dgms
    return out


def circle_floor(a):
    """CPU seconds of the distances of the full-radius circle and of the order
    of their lengths, in a fresh process."""
    from scipy.spatial.distance import pdist

    pts, _, _ = points_of(CIRCLE)
    pdist(pts[:20])
    seconds, lengths = timing.thread_timed(pdist, pts)
    order_s, _ = timing.thread_timed(np.argsort, lengths)
    return {"pdist": seconds, "argsort": order_s, "pairs": int(lengths.size)}


def fresh_run(who, name, repeat, diagram=False, timeout=None):
    """None when the computation does not finish within the timeout."""
    args = {"mode": "measure", "runner": who, "case": name, "repeat": repeat, "diagram": diagram}
    return timing.run_worker(__file__, args, timeout=timeout)


def worker(a):
    return circle_floor(a) if a["mode"] == "floor" else measure(a)


def main():
    print("\n".join(timing.environment_lines()))
    print(f"CPU seconds of the calling thread, median of {ROUNDS} fresh processes a library, {REPEAT} calls each; "
          f"ratio = kavil / gudhi; MiB = peak growth of one call; bottleneck = largest distance to kavil's diagram")
    head = f"{'case':28} " + " ".join(f"{who + ' s':>9}" for who in LIBRARIES) + f" {'ratio':>6} "
    head += " ".join(f"{who + ' MiB':>10}" for who in LIBRARIES) + f" {'mem ratio':>9} {'bottleneck':>10}"
    print(head)
    ok = True
    slower = []
    results = {}
    for name in CASES:
        libraries = libraries_for(name)
        limit = LIMIT_S if name in OPTIONAL else None
        first = {who: fresh_run(who, name, REPEAT, diagram=True, timeout=limit) for who in libraries}
        done = [who for who in libraries if first[who] is not None]
        if not done:
            print(f"{name:28} no library finishes within {LIMIT_S:.0f} s, not timed")
            continue
        if first["kavil"] is None:
            print(f"{name:28} kavil does not finish within {LIMIT_S:.0f} s; finished: {', '.join(done)}")
            ok = False
            continue
        reference = first["kavil"]["dgms"]
        distance = max((bottleneck(reference, first[who]["dgms"]) for who in done if who != "kavil"), default=0.0)
        if not distance <= TOL:
            print(f"{name:28} DIAGRAMS DIFFER (bottleneck distance {distance:.3g}), not timed")
            ok = False
            continue
        times = {who: [first[who]["s"]] for who in done}
        if max(first[who]["s"] for who in done) <= 10 and len(done) == len(libraries):
            for _ in range(ROUNDS - 1):
                for who in done:
                    times[who].append(fresh_run(who, name, REPEAT)["s"])
        med = {who: statistics.median(times[who]) if who in times else math.nan for who in LIBRARIES}
        mem = {who: first[who]["mib"] if who in done else math.nan for who in LIBRARIES}
        ratio = med["kavil"] / med["gudhi"] if "gudhi" in done else math.nan
        mem_ratio = mem["kavil"] / max(mem["gudhi"], 0.1) if "gudhi" in done else math.nan
        if ratio > 1.0:
            slower.append(f"{name} ({ratio:.2f})")
        results[name] = (med["kavil"], mem["kavil"])
        print(f"{name:28} " + " ".join(f"{med[who]:9.3f}" for who in LIBRARIES) + f" {ratio:6.2f} "
              + " ".join(f"{mem[who]:10.1f}" for who in LIBRARIES) + f" {mem_ratio:9.2f} {distance:10.1e}")

    if CIRCLE in results:
        floor = timing.run_worker(__file__, {"mode": "floor"})
        seconds, mib = results[CIRCLE]
        limit_s = floor["pdist"] + floor["argsort"]
        limit_mib = 16 * floor["pairs"] / 2**20
        print(f"\n{CIRCLE} against its physical limit:")
        print(f"  time   kavil {seconds:.3f} s; pdist {floor['pdist']:.3f} s + argsort of the lengths "
              f"{floor['argsort']:.3f} s = {limit_s:.3f} s; {seconds / limit_s:.1f}x the limit "
              f"(target {TARGET_CIRCLE_S} s)")
        print(f"  memory kavil {mib:.1f} MiB; lengths and an order of {floor['pairs']} pairs {limit_mib:.1f} MiB; "
              f"{mib / limit_mib:.1f}x the floor (target {TARGET_CIRCLE_MIB:.0f} MiB)")
        if seconds > TARGET_CIRCLE_S or mib > TARGET_CIRCLE_MIB:
            slower.append(f"{CIRCLE} misses its target")
    print("every ratio at most 1.0" if not slower else "above target: " + "; ".join(slower))
    print("correctness checks passed" if ok else "correctness checks FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    if not timing.worker_main(worker):
        sys.exit(main())
