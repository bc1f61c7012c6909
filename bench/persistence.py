"""Vietoris-Rips persistence: kavil_persist against ripser and gudhi's
RipsPersistence (sparse radius graph, edge collapse, coefficients mod 2, one
job) on the same points, radius and dimension, each called as its users call it.

Before a case is timed, every peer's diagram is checked against kavil's.  The
libraries then run in turn (kavil, ripser, gudhi, kavil, ...) rather than in
blocks, since the machine is shared and a block would catch one library in a
busy spell; the table gives median times, the ratio of kavil to the fastest
peer, and the peak memory each adds in a fresh process, with the ratio of kavil
to the leanest peer.  Cases of more than ten seconds are timed by fewer runs,
those of more than thirty by the one run in the fresh process.  The sphere at
full radius is optional: it is reported and not timed when no library finishes
it within a minute.

Targets: in every case at most 1.0x the time of the fastest peer and at most
1.0x the peak memory of the leanest.
"""
import bisect
import math
import sys

import _timing as timing  # before NumPy: it cleans the BLAS environment

import numpy as np

RUNS = 5
TOL = 1e-5
LIMIT_S = 60.0  # for the optional case
LIBRARIES = ["kavil", "ripser", "gudhi"]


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


def points_of(name):
    make, n, max_dim, radius = CASES[name]
    return make(n, np.random.default_rng(12345)), max_dim, radius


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


def significant(pairs):
    return sorted((b, d) for b, d in pairs if d - b >= TOL)


def diagrams_agree(a, b):
    for da, db in zip(a, b):
        da, db = significant(da), significant(db)
        if len(da) != len(db):
            return False
        births = [p[0] for p in db]
        used = [False] * len(db)
        for birth, death in da:
            i = bisect.bisect_left(births, birth - TOL)
            while i < len(db) and births[i] <= birth + TOL:
                d = db[i][1]
                if not used[i] and (d == death or abs(d - death) <= TOL):
                    used[i] = True
                    break
                i += 1
            else:
                return False
    return True


def measure_peak(a):
    """One computation after resetting the peak-RSS mark: the rise in MiB, the
    time and the diagram."""
    run = RUNNERS[a["runner"]]
    pts, max_dim, radius = points_of(a["case"])
    run(pts[:20], max_dim, radius)  # imports and lazy set-up happen before the mark
    (elapsed, dgms), growth = timing.peak_growth(lambda: timing.timed(run, pts, max_dim, radius))
    return {"mib": growth / 2**20, "s": elapsed, "dgms": dgms}


def fresh_run(runner, name, timeout=None):
    """Peak memory, time and diagram of one computation in a fresh process;
    None when it does not finish within the timeout."""
    return timing.run_worker(__file__, {"runner": runner, "case": name}, timeout=timeout)


def time_interleaved(name, runs):
    pts, max_dim, radius = points_of(name)
    calls = {who: (lambda who=who: RUNNERS[who](pts, max_dim, radius)) for who in LIBRARIES}
    return {who: timing.median(s) for who, s in timing.interleave(calls, runs).items()}


def main():
    head = f"{'case':28} " + " ".join(f"{who + ' s':>9}" for who in LIBRARIES)
    head += f" {'ratio':>6} " + " ".join(f"{who + ' MiB':>10}" for who in LIBRARIES) + f" {'mem ratio':>9}"
    print(head)
    ok = True
    for name in CASES:
        # The first run of each library, in its own process, gives the peak
        # memory, the diagram to compare and whether it finishes in time.
        limit = LIMIT_S if name in OPTIONAL else None
        fresh = {who: fresh_run(who, name, timeout=limit) for who in LIBRARIES}
        done = [who for who in LIBRARIES if fresh[who] is not None]
        if not done:
            print(f"{name:28} no library finishes within {LIMIT_S:.0f} s, not timed")
            continue
        if fresh["kavil"] is None:
            print(f"{name:28} kavil does not finish within {LIMIT_S:.0f} s; finished: {', '.join(done)}")
            ok = False
            continue
        reference = fresh["kavil"]["dgms"]
        differ = [who for who in done if who != "kavil" and not diagrams_agree(reference, fresh[who]["dgms"])]
        if differ:
            print(f"{name:28} DIAGRAMS DIFFER from {', '.join(differ)}, not timed")
            ok = False
            continue
        slowest = max(fresh[who]["s"] for who in done)
        if len(done) == len(LIBRARIES) and slowest <= 30:
            times = time_interleaved(name, RUNS if slowest <= 10 else 3)
        else:
            times = {who: fresh[who]["s"] if who in done else math.nan for who in LIBRARIES}
        mem = {who: fresh[who]["mib"] if who in done else math.nan for who in LIBRARIES}
        peers = [who for who in done if who != "kavil"]
        fastest = min((times[who] for who in peers), default=math.nan)
        leanest = min((mem[who] for who in peers), default=math.nan)
        print(f"{name:28} " + " ".join(f"{times[who]:9.3f}" for who in LIBRARIES)
              + f" {times['kavil'] / fastest:6.2f} " + " ".join(f"{mem[who]:10.1f}" for who in LIBRARIES)
              + f" {mem['kavil'] / max(leanest, 0.1):9.2f}")
    print("correctness checks passed" if ok else "correctness checks FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    if not timing.worker_main(measure_peak):
        sys.exit(main())
