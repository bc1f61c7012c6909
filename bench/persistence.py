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

The clouds of five dimensions and more follow: the mixture of six
Gaussians in R^5 at mean degrees 31.5, 32.5 and 40 and at the radii of the
48th and 64th neighbour (the median over the points), a cube in R^8, a
Gaussian in R^10, a 3-torus in R^6, a 2-torus turned into R^5 and the mixture
at max_dim 2.  Then the dense clouds of eight to ten dimensions at max_dim 2
and 3: Gaussians of 1000 points in R^10 at radius 3.5, 700 in R^10
and 600 in R^9 at the lengths below which 20 and 25 percent of the pairs lie,
3000 in R^8 at radius 3.0, and 1800 points uniform in [0, 1]^8 at 20 percent.
ripser gives up on these under a 4 GiB cap and is left out.  A radius given
as ("degree", D), ("neighbour", k) or ("share", s) is worked out from the
cloud once, by the parent.

Then clouds on both sides of the density at which the reduction's rows used
to turn to bits (1 pair in 32 an edge, a mean degree of n / 32), with seeds
of their own: four Gaussian clusters in R^6 and in R^4 and a cube in R^3, of
4000 points, at max_dim 1 just below it (mean degree 121), just above it
(129) and at 1.6 times it (200); and Gaussians of 1500 points in R^7 and R^6
and clusters in R^6 at max_dim 3, at mean degrees 25 to 45 below it and 50
to 55 above.  Cases marked "cohom" call compute_persistence_cohomology.  For
the three shapes at max_dim 1, the growth of the time from below the density
to above it and to 1.6 times it, against the growth of the edges and the
same run with the rows forced to sorted lists and to bits (kavil_rips_probe,
below).

Last, whether the edge collapse ever costs time: the Vietoris-Rips path run
through the bench-only module kavil_rips_probe (bench/probe/rips_probe.cpp,
built by make build beside the modules) with the collapse off, automatic and
forced on, each in fresh processes in turn, CPU seconds of the calling
thread.  Where the rule does not collapse, the automatic run is the run
without it plus the rule's sampling.

A case a library refuses for want of memory (a MemoryError, as under an
address-space cap) is reported as refused, with the refusal's text, and the
script goes on.

Targets: at most 1.0x gudhi's CPU time in every case, at most 0.9x on the
clouds below the density (max_dim 1) and on the Gaussians at max_dim 3 below
it; across the density at max_dim 1 the time grows no more than the edges
(1.1x at most), and up to 1.6 times it no more than on sorted rows; the
full-radius circle at most 0.35 s and 64 MiB of peak growth; no case slower
with the automatic collapse than without it.
"""
import importlib.util
import math
import pathlib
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
TARGET_BELOW_DENSITY = 0.9  # kavil / gudhi, below the density
TARGET_ACROSS_DENSITY = 1.1  # time above / time below it, max_dim 1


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


def rotated(x, ambient, rng):
    """x (n, k) turned by a random rotation into R^ambient."""
    q, _ = np.linalg.qr(rng.normal(size=(ambient, ambient)))
    return np.pad(x, ((0, 0), (0, ambient - x.shape[1]))) @ q.T


def gaussian_mixture(n, rng):
    """Six blobs of standard deviation 0.5 around centres drawn in [-3, 3]^5."""
    centres = rng.uniform(-3, 3, (6, 5))
    return centres[rng.integers(0, 6, n)] + rng.normal(0, 0.5, (n, 5))


def cube8(n, rng):
    return rng.random((n, 8))


def gaussian(dim):
    """A standard Gaussian in R^dim."""
    return lambda n, rng: rng.normal(size=(n, dim))


def clusters(k, dim):
    """k Gaussian clusters of standard deviation 0.5 around centres drawn in [-3, 3]^dim."""
    def make(n, rng):
        centres = rng.uniform(-3, 3, (k, dim))
        return centres[rng.integers(0, k, n)] + rng.normal(0, 0.5, (n, dim))
    return make


def torus_in_r5(n, rng):
    return rotated(torus(n, rng), 5, rng)


def flat_3_torus(n, rng):
    """S^1 x S^1 x S^1 in R^6."""
    t = rng.uniform(0, 2 * math.pi, (3, n))
    return np.column_stack([np.cos(t[0]), np.sin(t[0]), np.cos(t[1]), np.sin(t[1]), np.cos(t[2]), np.sin(t[2])])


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
    "mixture 4000 R^5 dim1 deg31.5": (gaussian_mixture, 4000, 1, ("degree", 31.5)),
    "mixture 4000 R^5 dim1 deg32.5": (gaussian_mixture, 4000, 1, ("degree", 32.5)),
    "mixture 4000 R^5 dim1 deg40": (gaussian_mixture, 4000, 1, ("degree", 40)),
    "mixture 4000 R^5 dim1 k48": (gaussian_mixture, 4000, 1, ("neighbour", 48)),
    "mixture 4000 R^5 dim1 k64": (gaussian_mixture, 4000, 1, ("neighbour", 64)),
    "cube 3000 R^8 dim1 deg30": (cube8, 3000, 1, ("degree", 30)),
    "gauss 3000 R^10 dim1 deg32": (gaussian(10), 3000, 1, ("degree", 32)),
    "3-torus 4000 R^6 dim1 deg32": (flat_3_torus, 4000, 1, ("degree", 32)),
    "torus 4000 R^5 dim1 deg64": (torus_in_r5, 4000, 1, ("degree", 64)),
    "mixture 1500 R^5 dim2 deg16": (gaussian_mixture, 1500, 2, ("degree", 16)),
    "gauss 1000 R^10 dim3 r3.5": (gaussian(10), 1000, 3, 3.5),
    "gauss 700 R^10 dim3 20%": (gaussian(10), 700, 3, ("share", 0.20)),
    "gauss 600 R^9 dim3 25%": (gaussian(9), 600, 3, ("share", 0.25)),
    "gauss 3000 R^8 dim2 r3.0": (gaussian(8), 3000, 2, 3.0),
    "cube 1800 R^8 dim2 20%": (cube8, 1800, 2, ("share", 0.20)),
}
OPTIONAL = {"sphere 1000 R^3 dim2 r=inf"}
WITHOUT_RIPSER = {"gauss 1000 R^10 dim3 r3.5", "gauss 700 R^10 dim3 20%", "gauss 600 R^9 dim3 25%",
                  "cube 1800 R^8 dim2 20%"}
CIRCLE = "circle 2000 R^2 dim1 r=inf"
SEED = 12345

# Both sides of the density, n / 32 neighbours a point: at max_dim 1 just
# below, just above and at 1.6 times it, for each shape; at max_dim 3 below
# and above it.
DENSITY_SHAPES = {"clusters4 4000 R^6": (clusters(4, 6), 4000, 20581),
                  "clusters4 4000 R^4": (clusters(4, 4), 4000, 20582),
                  "cube 4000 R^3": (cube, 4000, 20583)}
DENSITY_STEPS = {"below": 121, "above": 129, "1.6x": 200}
DENSITY = {f"{shape} dim1 deg{degree}": (make, n, 1, ("degree", degree))
           for shape, (make, n, _) in DENSITY_SHAPES.items() for degree in DENSITY_STEPS.values()}
DENSITY.update({
    "gauss 1500 R^7 dim3 deg25": (gaussian(7), 1500, 3, ("degree", 25)),
    "gauss 1500 R^7 dim3 deg35": (gaussian(7), 1500, 3, ("degree", 35)),
    "gauss 1500 R^7 dim3 deg45": (gaussian(7), 1500, 3, ("degree", 45)),
    "gauss 1500 R^7 dim3 deg50": (gaussian(7), 1500, 3, ("degree", 50)),
    "gauss 1500 R^6 dim3 deg30 cohom": (gaussian(6), 1500, 3, ("degree", 30)),
    "gauss 1500 R^6 dim3 deg45": (gaussian(6), 1500, 3, ("degree", 45)),
    "clusters4 1500 R^6 dim3 deg40 cohom": (clusters(4, 6), 1500, 3, ("degree", 40)),
    "clusters4 1500 R^6 dim3 deg55": (clusters(4, 6), 1500, 3, ("degree", 55)),
    "clusters4 4000 R^6 dim1 deg121 cohom": (clusters(4, 6), 4000, 1, ("degree", 121)),
})
SEEDS = {name: DENSITY_SHAPES[shape][2] for name in DENSITY for shape in DENSITY_SHAPES if name.startswith(shape)}
SEEDS.update({name: 20590 + i for i, name in enumerate(n for n in DENSITY if n not in SEEDS)})
CASES.update(DENSITY)
WITHOUT_RIPSER |= set(DENSITY)
COHOMOLOGY = {name for name in CASES if name.endswith(" cohom")}
# kavil / gudhi at most TARGET_BELOW_DENSITY: the max_dim 1 clouds below the
# density and the Gaussians at max_dim 3 below it.
BELOW_DENSITY = {name for name in DENSITY if name.endswith(f"deg{DENSITY_STEPS['below']}")
                 or (name.startswith("gauss") and " dim3 " in name and CASES[name][3][1] < 1500 / 32)}


def cloud_of(name):
    make, n, _, _ = CASES[name]
    return make(n, np.random.default_rng(SEEDS.get(name, SEED)))


def radius_of(name):
    """The case's radius; ("degree", D): the one giving mean degree D,
    ("neighbour", k): the median distance of a point to its k-th neighbour,
    ("share", s): the length below which the share s of the pairs lie."""
    radius = CASES[name][3]
    if not isinstance(radius, tuple):
        return radius
    from scipy.spatial import cKDTree
    from scipy.spatial.distance import pdist

    pts = cloud_of(name)
    kind, value = radius
    if kind in ("degree", "share"):
        lengths = pdist(pts)
        rank = int(round(value * len(pts) / 2 if kind == "degree" else value * (lengths.size - 1)))
        return float(np.partition(lengths, rank)[rank])
    distances, _ = cKDTree(pts).query(pts, k=value + 1)
    return float(np.median(distances[:, value]))


def points_of(name, radius):
    return cloud_of(name), CASES[name][2], radius


def libraries_for(name):
    return [who for who in LIBRARIES
            if who != "ripser" or (CASES[name][1] <= RIPSER_MAX_POINTS and name not in WITHOUT_RIPSER)]


def run_kavil(pts, max_dim, radius, cohomology=False):
    import kavil_persist

    o = kavil_persist.PersistenceOptions()
    o.max_dim = max_dim
    o.max_radius = radius
    compute = kavil_persist.compute_persistence_cohomology if cohomology else kavil_persist.compute_persistence
    pairs = compute(pts, o)["pairs"]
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
    CPU time of `repeat` calls and, when asked, the diagram; or, when the
    library refuses the case for want of memory, the refusal's text."""
    run = RUNNERS[a["runner"]]
    if a["runner"] == "kavil" and a["case"] in COHOMOLOGY:
        run = lambda *args: run_kavil(*args, cohomology=True)  # noqa: E731
    pts, max_dim, radius = points_of(a["case"], a["radius"])
    run(pts[:20], max_dim, radius)  # imports and lazy set-up happen before the mark
    try:
        (cpu, dgms), growth = timing.peak_growth(lambda: timing.thread_timed(run, pts, max_dim, radius))
    except MemoryError as e:
        return {"refused": f"{type(e).__name__}: {e}"}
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

    pts = cloud_of(CIRCLE)
    pdist(pts[:20])
    seconds, lengths = timing.thread_timed(pdist, pts)
    order_s, _ = timing.thread_timed(np.argsort, lengths)
    return {"pdist": seconds, "argsort": order_s, "pairs": int(lengths.size)}


def fresh_run(who, name, radius, repeat, diagram=False, timeout=None):
    """None when the computation does not finish within the timeout; the
    last line the worker wrote as "failed" when it dies (a peer's C++ code
    aborting for want of memory, say)."""
    args = {"mode": "measure", "runner": who, "case": name, "radius": radius, "repeat": repeat, "diagram": diagram}
    try:
        return timing.run_worker(__file__, args, timeout=timeout)
    except SystemExit as e:  # run_worker's report of a worker that died
        return {"failed": str(e).strip().splitlines()[-1]}


PROBE_DIR = pathlib.Path(__file__).resolve().parents[1] / "build" / "py"
COLLAPSE_MODES = ["never", "auto", "always"]


def load_probe():
    """The bench-only module, or None when make build has not built it."""
    found = sorted(PROBE_DIR.glob("kavil_rips_probe*.so"))
    if not found:
        return None
    spec = importlib.util.spec_from_file_location("kavil_rips_probe", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def collapse_run(a):
    """In a fresh process: the median CPU time of the probe's path with the
    collapse and the rows as asked, and (once) whether the rule collapses and
    which rows it takes."""
    probe = load_probe()
    pts, max_dim, radius = points_of(a["case"], a["radius"])
    rows = a.get("rows", "auto")
    probe.persistence(pts[:20], max_dim, radius, a["collapse"], rows)
    times = []
    for _ in range(a["repeat"]):
        seconds, _ = timing.thread_timed(probe.persistence, pts, max_dim, radius, a["collapse"], rows)
        times.append(seconds)
        if seconds > 1.0:
            break
    out = {"s": statistics.median(times)}
    if a.get("decide"):
        out["collapses"] = bool(probe.collapses(pts, max_dim, radius))
        out["rows"] = probe.row_form(pts, max_dim, radius)
    return out


def same_diagrams(a):
    """In a fresh process: whether the collapse off, automatic and forced on give the same pairs, bit for bit."""
    probe = load_probe()
    pts, max_dim, radius = points_of(a["case"], a["radius"])
    diagrams = [probe.persistence(pts, max_dim, radius, mode) for mode in COLLAPSE_MODES]
    return {"same": all(d == diagrams[0] for d in diagrams)}


def density_steps(a):
    """In a fresh process: the CPU seconds of kavil (way "kavil") or of the
    probe's path with the rows forced (way "sorted" or "bits") on each of a
    shape's steps across the density, the steps in turn, median of `repeat`
    calls each."""
    if a["way"] == "kavil":
        def run(pts, max_dim, radius):
            return run_kavil(pts, max_dim, radius)
    else:
        probe = load_probe()

        def run(pts, max_dim, radius):
            return probe.persistence(pts, max_dim, radius, "auto", a["way"])
    clouds = {name: points_of(name, radius) for name, radius in a["radii"].items()}
    for pts, max_dim, radius in clouds.values():
        run(pts[:20], max_dim, radius)
    times = {name: [] for name in clouds}
    for _ in range(a["repeat"]):
        for name, (pts, max_dim, radius) in clouds.items():
            times[name].append(timing.thread_timed(run, pts, max_dim, radius)[0])
    return {name: statistics.median(values) for name, values in times.items()}


def worker(a):
    if a["mode"] == "floor":
        return circle_floor(a)
    if a["mode"] == "same":
        return same_diagrams(a)
    if a["mode"] == "steps":
        return density_steps(a)
    return collapse_run(a) if a["mode"] == "collapse" else measure(a)


def density_table(radii):
    """Per shape at max_dim 1: the growth of the CPU time from below the
    density to above it and to 1.6 times it, against the growth of the
    edges, for kavil and for the probe's path with the rows forced to sorted
    lists and to bits.  Each process times the steps in turn, so that they
    see the same machine; the growth is the median over the processes.
    Returns the shapes whose growth misses its target."""
    if load_probe() is None:
        print("\nkavil_rips_probe is not built (make build): density growth skipped")
        return []
    print(f"\nAcross the density at max_dim 1: CPU time at each step / time below it, median of {ROUNDS} fresh "
          f"processes each timing the steps in turn, {2 * REPEAT} calls a step (sorted, bits: the probe's path with "
          f"the rows forced)")
    print(f"{'shape':22} {'step':>5} {'edges':>6} {'kavil':>6} {'sorted':>7} {'bits':>6}  rows chosen")
    missed = []
    ways = ["kavil", "sorted", "bits"]
    for shape in DENSITY_SHAPES:
        names = {step: f"{shape} dim1 deg{degree}" for step, degree in DENSITY_STEPS.items()}
        if not all(name in radii for name in names.values()):
            continue
        args = {"mode": "steps", "radii": {name: radii[name] for name in names.values()}, "repeat": 2 * REPEAT}
        growth = {(step, way): [] for step in names for way in ways}
        for _ in range(ROUNDS):
            for way in ways:
                times = timing.run_worker(__file__, dict(args, way=way))
                for step, name in names.items():
                    growth[step, way].append(times[name] / times[names["below"]])
        med = {key: statistics.median(values) for key, values in growth.items()}
        for step, name in names.items():
            decided = timing.run_worker(__file__, {"mode": "collapse", "case": name, "radius": radii[name],
                                                   "collapse": "auto", "repeat": 1, "decide": True})
            print(f"{shape:22} {step:>5} {DENSITY_STEPS[step] / DENSITY_STEPS['below']:6.2f} "
                  f"{med[step, 'kavil']:6.2f} {med[step, 'sorted']:7.2f} {med[step, 'bits']:6.2f}  {decided['rows']}")
        if med["above", "kavil"] > TARGET_ACROSS_DENSITY:
            missed.append(f"{shape}: {med['above', 'kavil']:.2f} across the density")
        if med["1.6x", "kavil"] > med["1.6x", "sorted"] * 1.05:
            missed.append(f"{shape}: {med['1.6x', 'kavil']:.2f} to 1.6 times the density, sorted rows "
                          f"{med['1.6x', 'sorted']:.2f}")
    return missed


def collapse_table(radii):
    """Per case: whether the rule collapses, the CPU seconds with the
    collapse off, automatic and forced on, and automatic / off.  Returns the
    cases where the automatic collapse was slower."""
    if load_probe() is None:
        print("\nkavil_rips_probe is not built (make build): collapse comparison skipped")
        return []
    print(f"\nEdge collapse: CPU seconds of the standard path (kavil_rips_probe), median of {ROUNDS} fresh processes "
          f"each, in turn; 'slower' when auto / never exceeds 1.0 where the rule collapses")
    print(f"{'case':32} {'collapses':>9} " + " ".join(f"{m + ' s':>9}" for m in COLLAPSE_MODES)
          + f" {'auto/never':>10} {'always/never':>12}")
    slower = []
    for name in radii:
        def run(mode, decide=False):
            args = {"mode": "collapse", "case": name, "radius": radii[name], "collapse": mode, "repeat": REPEAT,
                    "decide": decide}
            return timing.run_worker(__file__, args, timeout=LIMIT_S)

        first = {mode: run(mode, decide=mode == "auto") for mode in COLLAPSE_MODES}
        times = {mode: [first[mode]["s"]] for mode in COLLAPSE_MODES if first[mode] is not None}
        if len(times) == len(COLLAPSE_MODES) and max(t[0] for t in times.values()) <= 10:
            for _ in range(ROUNDS - 1):
                for mode in COLLAPSE_MODES:
                    times[mode].append(run(mode)["s"])
        med = {mode: statistics.median(times[mode]) if mode in times else math.nan for mode in COLLAPSE_MODES}
        collapses = first["auto"]["collapses"] if first["auto"] is not None else None
        ratio = med["auto"] / med["never"]
        if collapses and ratio > 1.0:
            slower.append(f"{name} ({ratio:.2f} with the collapse)")
        if "never" in times:
            same = timing.run_worker(__file__, {"mode": "same", "case": name, "radius": radii[name]})["same"]
            if not same:
                slower.append(f"{name} (diagram differs with the collapse)")
        shown = {mode: f"{med[mode]:9.3f}" if mode in times else f"{'>' + format(LIMIT_S, '.0f'):>9}"
                 for mode in COLLAPSE_MODES}
        print(f"{name:32} {str(collapses):>9} " + " ".join(shown[m] for m in COLLAPSE_MODES)
              + f" {ratio:10.2f} {med['always'] / med['never']:12.2f}")
    return slower


def main():
    print("\n".join(timing.environment_lines()))
    print(f"CPU seconds of the calling thread, median of {ROUNDS} fresh processes a library, {REPEAT} calls each; "
          f"ratio = kavil / gudhi; MiB = peak growth of one call; bottleneck = largest distance to kavil's diagram")
    head = f"{'case':32} " + " ".join(f"{who + ' s':>9}" for who in LIBRARIES) + f" {'ratio':>6} "
    head += " ".join(f"{who + ' MiB':>10}" for who in LIBRARIES) + f" {'mem ratio':>9} {'bottleneck':>10}"
    print(head)
    ok = True
    slower = []
    refused = []
    results = {}
    radii = {name: radius_of(name) for name in CASES}
    for name in CASES:
        libraries = libraries_for(name)
        limit = LIMIT_S if name in OPTIONAL else None
        first = {who: fresh_run(who, name, radii[name], REPEAT, diagram=True, timeout=limit) for who in libraries}
        for who in libraries:
            for outcome in ("refused", "failed"):
                if first[who] is not None and outcome in first[who]:
                    print(f"{name:32} {who} {outcome}: {first[who][outcome]}")
                    refused.append(f"{name} ({who} {outcome})")
                    ok = ok and (who != "kavil" or outcome == "refused")
                    first[who] = None
        done = [who for who in libraries if first[who] is not None]
        if not done:
            print(f"{name:32} no library finishes (within {LIMIT_S:.0f} s where optional), not timed")
            continue
        if first["kavil"] is None:
            if f"{name} (kavil refused)" not in refused:
                print(f"{name:32} kavil does not finish within {LIMIT_S:.0f} s; finished: {', '.join(done)}")
                ok = False
            continue
        reference = first["kavil"]["dgms"]
        distance = max((bottleneck(reference, first[who]["dgms"]) for who in done if who != "kavil"), default=0.0)
        if not distance <= TOL:
            print(f"{name:32} DIAGRAMS DIFFER (bottleneck distance {distance:.3g}), not timed")
            ok = False
            continue
        times = {who: [first[who]["s"]] for who in done}
        if max(first[who]["s"] for who in done) <= 10 and len(done) == len(libraries):
            for _ in range(ROUNDS - 1):
                for who in done:
                    times[who].append(fresh_run(who, name, radii[name], REPEAT)["s"])
        med = {who: statistics.median(times[who]) if who in times else math.nan for who in LIBRARIES}
        mem = {who: first[who]["mib"] if who in done else math.nan for who in LIBRARIES}
        ratio = med["kavil"] / med["gudhi"] if "gudhi" in done else math.nan
        mem_ratio = mem["kavil"] / max(mem["gudhi"], 0.1) if "gudhi" in done else math.nan
        if ratio > (TARGET_BELOW_DENSITY if name in BELOW_DENSITY else 1.0):
            slower.append(f"{name} ({ratio:.2f})")
        results[name] = (med["kavil"], mem["kavil"])
        print(f"{name:32} " + " ".join(f"{med[who]:9.3f}" for who in LIBRARIES) + f" {ratio:6.2f} "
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
    slower += density_table({name: radii[name] for name in CASES if name in DENSITY})
    slower += collapse_table({name: radii[name] for name in results})
    if refused:
        print("refused or failed, not timed: " + "; ".join(refused))
    print("every ratio within its target" if not slower else "above target: " + "; ".join(slower))
    print("correctness checks passed" if ok else "correctness checks FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    if not timing.worker_main(worker):
        sys.exit(main())
