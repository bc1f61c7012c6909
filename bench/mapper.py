"""Mapper graph of a point cloud in R^3: MapperAlgorithmD.compute against
gudhi's MapperComplex, and kavil's growth with n.

Both use the first coordinate as the filter, 20 intervals over its range and a
clusterer that puts every point of a cover set in a cluster of its own, so
both graphs have one node per (interval, point) membership and one edge per
point held by two intervals.  kavil widens each interval by OVERLAP of its
length on each side, gudhi by g / (2 - 2g) of it; g = 2 OVERLAP / (1 + 2 OVERLAP)
gives the same intervals, and the graph sizes are printed for both.  gudhi
builds the graph in a Python loop over points and clusters, so it runs up to
10^5 points only.

kavil's answer is checked against what the cover implies (every point in at
least one cover set, one node per membership, one edge per point held by two
consecutive sets), and gudhi's graph must have the same size within 0.1%
(points exactly on an interval's end may fall either way) before a time is
reported.

Every run is a process of its own, alternating kavil, gudhi, kavil, ...: a call
of kavil on 10^4 points takes a few milliseconds.  Each process warms up on
1000 points, then times one call; medians over the processes.

Target: kavil at most 1.0x gudhi.
"""
import math

import _timing as timing  # before NumPy: it cleans the BLAS environment

import numpy as np

RESOLUTION = 20
OVERLAP = 0.3
GAIN = 2 * OVERLAP / (1 + 2 * OVERLAP)
SIZES = [10**4, 10**5, 10**6]
GUDHI_MAX = 10**5
ROUNDS = 5


def points(n):
    return np.random.default_rng(n).normal(size=(n, 3))


class Singletons:
    """A clusterer with every point in a cluster of its own."""

    def fit_predict(self, x):
        return np.arange(len(x))


def make_call(library):
    if library == "kavil":
        import kavil_geom as kg

        config = kg.MapperConfigMapperAlgorithmD()
        config.cover_resolution = RESOLUTION
        config.cover_overlap = OVERLAP
        mapper = kg.MapperAlgorithmD(config)
        return lambda x: mapper.compute(x, x.shape[0], x.shape[1])
    from gudhi.cover_complex import MapperComplex

    return lambda x: MapperComplex(resolutions=[RESOLUTION], gains=[GAIN], clustering=Singletons()).fit(x)


def check_kavil(result, n):
    cover = result.cover_sets if n <= 10**5 else None
    if cover is not None:
        seen = np.zeros(n, dtype=bool)
        for s in cover:
            seen[s] = True
        assert seen.all(), "a point is in no cover set"
        memberships = sum(len(s) for s in cover)
        assert result.graph.n_nodes() == memberships
        shared = sum(len(set(a) & set(b)) for a, b in zip(cover, cover[1:]))
        assert result.graph.n_edges() == shared
    assert result.metadata["n_points"] == float(n)
    assert result.metadata["n_nodes"] == float(result.graph.n_nodes())
    return result.graph.n_nodes(), result.graph.n_edges()


def gudhi_size(complex_):
    tree = complex_.simplex_tree_
    assert tree.dimension() <= 1, "singleton clusters give a graph"
    return tree.num_vertices(), sum(1 for simplex, _ in tree.get_skeleton(1) if len(simplex) == 2)


def worker(a):
    x = points(a["n"])
    call = make_call(a["library"])
    call(x[:1000])
    seconds, answer = timing.timed(call, x)
    size = check_kavil(answer, a["n"]) if a["library"] == "kavil" else gudhi_size(answer)
    return {"seconds": seconds, "size": size}


def main():
    print(f"Mapper graph, R^3, filter = first coordinate, {RESOLUTION} intervals, kavil overlap {OVERLAP} "
          f"(gudhi gain {GAIN:.4f}), a cluster per point; median ms; ratio = kavil / gudhi")
    for line in timing.environment_lines():
        print("  " + line)
    print(f"  {ROUNDS} processes per library, alternating, one timed call each")
    print(f"{'n':>8} |{'kavil ms':>10}{'nodes':>9}{'edges':>9} |{'gudhi ms':>10}{'nodes':>9}{'edges':>9}{'ratio':>8}")
    medians, missed = [], []
    for n in SIZES:
        libraries = ["kavil"] + (["gudhi"] if n <= GUDHI_MAX else [])
        runs = timing.alternate(__file__, {lib: {"library": lib, "n": n} for lib in libraries}, ROUNDS)
        res = {lib: (timing.median([r["seconds"] for r in rs]), rs[0]["size"]) for lib, rs in runs.items()}
        (tk, (kn, ke)) = res["kavil"]
        medians.append(tk)
        line = f"{n:>8} |{tk * 1e3:10.1f}{kn:>9}{ke:>9} |"
        if "gudhi" in res:
            tg, (gn, ge) = res["gudhi"]
            if abs(gn - kn) > 1e-3 * kn or abs(ge - ke) > 1e-3 * max(ke, 1):
                raise SystemExit(f"n={n}: graphs of different size (kavil {kn}/{ke}, gudhi {gn}/{ge})")
            line += f"{tg * 1e3:10.1f}{gn:>9}{ge:>9}{tk / tg:8.4f}"
            if tk > tg:
                missed.append(f"n={n}: {tk / tg:.2f}x gudhi (target 1.0x)")
        else:
            line += f"{'-':>10}"
        print(line, flush=True)
    for (n0, t0), (n1, t1) in zip(zip(SIZES, medians), zip(SIZES[1:], medians[1:])):
        exponent = math.log(t1 / t0) / math.log(n1 / n0)
        print(f"  kavil {n0:>8} -> {n1:>8}: time x{t1 / t0:5.2f} for n x{n1 // n0} (growth exponent {exponent:.2f})")
    print("all answers checked")
    print("targets: all met" if not missed else "targets missed:\n  " + "\n  ".join(missed))


if __name__ == "__main__":
    if not timing.worker_main(worker):
        main()
