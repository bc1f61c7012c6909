"""Vietoris-Rips persistence: kavil_persist against ripser on the same points,
threshold and dimension.  Prints median times, the ratio kavil/ripser and the
peak memory of each (measured in a fresh process per case), after checking
that both diagrams agree."""
import bisect
import json
import math
import statistics
import subprocess
import sys
import time

import numpy as np

RUNS = 5
TOL = 1e-5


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


CASES = {
    "circle 1000 R^2 dim1 r0.5": (noisy_circle, 1000, 1, 0.5),
    "torus 800 R^3 dim1 r1.0": (torus, 800, 1, 1.0),
    "cube 300 R^3 dim2 r=inf": (cube, 300, 2, math.inf),
    "sphere 2000 R^3 dim2 r0.3": (noisy_sphere, 2000, 2, 0.3),
}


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


RUNNERS = {"kavil": run_kavil, "ripser": run_ripser}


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


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def measure_peak(runner, name):
    """Run one computation after resetting the peak-RSS mark; print the rise in MiB."""
    pts, max_dim, radius = points_of(name)
    import kavil_persist  # noqa: F401  (imports and their memory happen before the mark)
    import ripser  # noqa: F401

    RUNNERS[runner](pts[:20], max_dim, radius)  # warm lazy imports inside the runners
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset VmHWM to the current resident size
    base = status_kib("VmRSS")
    RUNNERS[runner](pts, max_dim, radius)
    print(json.dumps((status_kib("VmHWM") - base) / 1024))


def peak_memory(runner, name):
    """Peak resident memory added by one computation, in a fresh process (MiB)."""
    code = f"import sys; sys.path.insert(0, 'bench'); import persistence as p; p.measure_peak({runner!r}, {name!r})"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    print(f"{'case':28} {'kavil s':>9} {'ripser s':>9} {'ratio':>6} {'kavil MiB':>10} {'ripser MiB':>11} {'mem ratio':>9}")
    ok = True
    for name in CASES:
        pts, max_dim, radius = points_of(name)
        if not diagrams_agree(run_kavil(pts, max_dim, radius), run_ripser(pts, max_dim, radius)):
            print(f"{name:28} DIAGRAMS DIFFER, not timed")
            ok = False
            continue
        times = {}
        for who, fn in RUNNERS.items():
            samples = []
            for _ in range(RUNS):
                t0 = time.perf_counter()
                fn(pts, max_dim, radius)
                samples.append(time.perf_counter() - t0)
            times[who] = statistics.median(samples)
        mem = {who: peak_memory(who, name) for who in RUNNERS}
        print(f"{name:28} {times['kavil']:9.4f} {times['ripser']:9.4f} {times['kavil'] / times['ripser']:6.2f} "
              f"{mem['kavil']:10.1f} {mem['ripser']:11.1f} {mem['kavil'] / max(mem['ripser'], 0.1):9.2f}")
    print("correctness checks passed" if ok else "correctness checks FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
