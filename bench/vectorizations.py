"""Diagram vectorizations and the annex's distance/KNN front-ends.

Part 1: kavil_annex.algorithms against gudhi.representations and persim on
diagrams of 10^2, 10^3 and 10^4 finite pairs (births uniform on [0, 1),
persistence uniform on (0, 1)), float64, in one process on the same data.
kavil's times include building the Python lists its results are read as.
- Landscapes: 5 levels on the same 1000-point grid from the smallest birth
  to the largest death; kavil's values times sqrt(2) (gudhi's scaling) must
  match gudhi.representations.Landscape to 1e-9.
- Betti curves: gudhi.representations.BettiCurve(resolution=None), the exact
  curve; kavil's step function sampled at gudhi's grid points must match it
  exactly.
- Images of 64^2 and 256^2 pixels, sigma one pixel: gudhi's PersistenceImage
  and persim's PersistenceImager, timed at equal output size without a value
  check (each library places and weighs pairs its own way: persim integrates
  the Gaussian over pixels and weighs pairs by persistence).  gudhi builds
  (pairs, R, R) arrays, 15 GB at 10^4 pairs and 256^2, so it is fed chunks of
  at most 2^22 / R^2 pairs and the chunks' images are summed; each chunk
  costs it about 30 ms of array work, against well under a millisecond of
  call overhead.
Target: kavil at most 1.0x the time of each peer at 10^3 and 10^4 pairs.

Part 2: pairwise_distances_f32 and knn_f32 (k = 10) against
kavil_geom.pairwise_distances and kavil_geom.knn: the same kernels behind a
different layer, so this measures the layer (the distances are written
straight into the returned array).  Runs alternate between the two, in
turned order every other round, so that load from other processes falls on
both.  Results must be identical.  It runs twice, in a child process each:
with the OpenMP thread count the environment gives, and with one thread,
where a team waiting for a descheduled member (4 ms steps on a loaded
machine) does not hide the layer's own cost.  Target: at most 1.1x.

Times are medians; the machine is shared with other builds, so they are noisy.
"""
import math
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import kavil_geom as kg
from kavil_annex import algorithms as alg

PAIRS = [100, 1000, 10000]
TARGET_PAIRS = {1000, 10000}
GRID = 1000
LEVELS = 5
IMAGE_SIDES = [64, 256]
GUDHI_CHUNK_PIXELS = 1 << 22


def median_time(call, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def runs_for(seconds_estimate):
    return 7 if seconds_estimate < 0.05 else 5 if seconds_estimate < 0.5 else 3 if seconds_estimate < 3 else 1


def timed(call):
    """Median time of call (run once first, then as often as its time allows)."""
    start = time.perf_counter()
    call()
    first = time.perf_counter() - start
    return median_time(call, runs_for(first))


def diagram(n, seed):
    rng = np.random.default_rng(seed)
    birth = rng.uniform(0.0, 1.0, n)
    return np.column_stack([birth, birth + rng.uniform(1e-3, 1.0, n)])


# ------------------------------------------------------------------ landscapes


def kavil_landscape(d):
    lo, hi = d[:, 0].min(), d[:, 1].max()
    # A resolution just under range / GRID: the grid's size is the quotient truncated.
    result = alg.compute_landscape_f64(d, LEVELS, (hi - lo) / (GRID + 0.5))
    return result.landscape_levels


def gudhi_landscape(d):
    from gudhi.representations import Landscape

    land = Landscape(num_landscapes=LEVELS, resolution=GRID, sample_range=[d[:, 0].min(), d[:, 1].max()])
    return land.fit_transform([d])[0]


def check_landscape(d):
    mine = np.array(kavil_landscape(d))
    assert mine.shape == (LEVELS, GRID), mine.shape
    peer = gudhi_landscape(d).reshape(LEVELS, GRID)
    if not np.allclose(mine * math.sqrt(2), peer, rtol=0, atol=1e-9):
        raise SystemExit(f"landscape of {len(d)} pairs: kavil and gudhi differ by "
                         f"{np.abs(mine * math.sqrt(2) - peer).max():.3e}")


# ---------------------------------------------------------------- Betti curves


def gudhi_betti(d):
    from gudhi.representations import BettiCurve

    curve = BettiCurve(resolution=None)
    counts = curve.fit_transform([d])[0]
    return curve.grid_, counts


def check_betti(d):
    curve = alg.compute_betti_curve_f64(d)
    xs = np.array([x for x, _ in curve])
    counts = np.array([c for _, c in curve])
    grid, peer = gudhi_betti(d)
    at = np.searchsorted(xs, grid, side="right") - 1  # last entry at or before each grid point
    sampled = np.where(at >= 0, counts[np.maximum(at, 0)], 0)
    if not np.array_equal(sampled, peer):
        raise SystemExit(f"Betti curve of {len(d)} pairs: kavil and gudhi differ")


# ---------------------------------------------------------------------- images


def kavil_image(d, side):
    return alg.compute_persistence_image_f64(d, side, 1.0).image


def gudhi_image(d, side):
    from gudhi.representations import PersistenceImage

    birth, pers = d[:, 0], d[:, 1] - d[:, 0]
    box = [birth.min(), birth.max(), pers.min(), pers.max()]
    imager = PersistenceImage(bandwidth=(box[1] - box[0]) / (side - 1), resolution=[side, side], im_range=box)
    imager.fit([d[:1]])
    chunk = max(1, GUDHI_CHUNK_PIXELS // (side * side))
    total = 0
    for start in range(0, len(d), chunk):
        total = total + imager.transform([d[start:start + chunk]])[0]
    return total


def persim_image(d, side):
    from persim import PersistenceImager

    pixel = 1.0 / side
    imager = PersistenceImager(birth_range=(0.0, 1.0), pers_range=(0.0, 1.0), pixel_size=pixel,
                               kernel_params={"sigma": [[pixel * pixel, 0.0], [0.0, pixel * pixel]]})
    return imager.transform(d)


def image_size(result):
    return np.asarray(result).size


# ----------------------------------------------------------------- the tables


def report(rows, missed, label, n, mine, peers):
    cells = []
    for name, t in peers:
        ratio = mine / t
        cells.append(f"{name} {t * 1e3:9.2f} ms  {ratio:6.3f}x")
        if n in TARGET_PAIRS and ratio > 1.0:
            missed.append(f"{label}, {n} pairs: {ratio:.3f}x {name} (target 1.0x)")
    rows.append(f"{label:<14}{n:>7} | kavil {mine * 1e3:9.2f} ms | " + " | ".join(cells))


def vectorizations():
    print("Part 1: vectorizations, float64 diagrams of finite pairs (kavil / peer: below 1 is faster)")
    rows, missed = [], []
    for n in PAIRS:
        d = diagram(n, n)
        check_landscape(d)
        report(rows, missed, "landscape", n, timed(lambda: kavil_landscape(d)), [("gudhi", timed(lambda: gudhi_landscape(d)))])
        check_betti(d)
        report(rows, missed, "betti curve", n, timed(lambda: alg.compute_betti_curve_f64(d)),
               [("gudhi", timed(lambda: gudhi_betti(d)))])
        for side in IMAGE_SIDES:
            sizes = {image_size(f(d, side)) for f in (kavil_image, gudhi_image, persim_image)}
            if sizes != {side * side}:
                raise SystemExit(f"image {side}^2 of {n} pairs: output sizes {sizes}")
            report(rows, missed, f"image {side}^2", n, timed(lambda: kavil_image(d, side)),
                   [("gudhi", timed(lambda: gudhi_image(d, side))), ("persim", timed(lambda: persim_image(d, side)))])
        for row in rows[-4:]:
            print(row, flush=True)
    return missed


# ------------------------------------------------------ distance/KNN front-ends


def alternating(call_a, call_b, runs):
    ta, tb = [], []
    for r in range(runs):
        order = ((call_a, ta), (call_b, tb)) if r % 2 == 0 else ((call_b, tb), (call_a, ta))
        for call, times in order:
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
    return statistics.median(ta), statistics.median(tb)


def front_ends():
    """Runs in a child process; a line "MISS <text>" reports a missed target."""
    print(f"{'n':>7}{'dim':>5} | {'distances annex':>15} {'geom':>9} {'ratio':>6} | {'knn annex':>10} {'geom':>9} {'ratio':>6}")
    for n in (2000, 5000, 10000):
        for dim in (3, 16, 64):
            x = np.random.default_rng(n + dim).standard_normal((n, dim)).astype(np.float32)
            annex_d, geom_d = alg.pairwise_distances_f32(x), kg.pairwise_distances(x, n, dim)
            same = np.array_equal(annex_d, geom_d)
            del annex_d, geom_d
            annex_k, geom_k = alg.knn_f32(x, 10), kg.knn(x, n, dim, 10)
            same = same and all(np.array_equal(p, q) for p, q in zip(annex_k, geom_k))
            if not same:
                raise SystemExit(f"n={n} dim={dim}: the annex and geometry results differ")
            runs = 15 if n <= 5000 else 9
            da, dg = alternating(lambda: alg.pairwise_distances_f32(x), lambda: kg.pairwise_distances(x, n, dim), runs)
            ka, kgt = alternating(lambda: alg.knn_f32(x, 10), lambda: kg.knn(x, n, dim, 10), runs)
            print(f"{n:>7}{dim:>5} | {da * 1e3:12.2f} ms {dg * 1e3:6.2f} ms {da / dg:6.3f} | "
                  f"{ka * 1e3:7.2f} ms {kgt * 1e3:6.2f} ms {ka / kgt:6.3f}", flush=True)
            for label, ratio in (("pairwise_distances_f32", da / dg), ("knn_f32", ka / kgt)):
                if ratio > 1.1:
                    print(f"MISS {label} n={n} dim={dim}: {ratio:.3f}x kavil_geom (target 1.1x)", flush=True)


def front_ends_in_children():
    missed = []
    for label, threads in (("threads from the environment", None), ("one thread", "1")):
        print(f"\nPart 2: annex front-ends against kavil_geom (same kernels), float32, k = 10, {label}", flush=True)
        env = dict(os.environ)
        if threads:
            env["OMP_NUM_THREADS"] = threads
        out = subprocess.run([sys.executable, __file__, "--front-ends"], env=env, capture_output=True, text=True,
                             check=True).stdout
        for line in out.splitlines():
            if line.startswith("MISS "):
                missed.append(f"{label}: {line[5:]}")
            else:
                print(line, flush=True)
    return missed


def main():
    missed = vectorizations() + front_ends_in_children()
    print("targets: all met" if not missed else "targets missed:\n  " + "\n  ".join(missed))


if __name__ == "__main__":
    if sys.argv[1:] == ["--front-ends"]:
        front_ends()
    else:
        main()
