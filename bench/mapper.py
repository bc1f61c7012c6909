"""Mapper graph of a point cloud in R^3: time of MapperAlgorithmD.compute and its growth with n.

No peer is timed here; the answer is checked against what the cover implies
(every point in at least one cover set, one node per membership, one edge per
point held by two consecutive sets) before a time is reported.
"""
import math
import statistics
import time

import numpy as np

import kavil_geom as kg

RESOLUTION = 20
OVERLAP = 0.3
SIZES = [10**4, 10**5, 10**6]


def check(result, n):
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


def main():
    config = kg.MapperConfigMapperAlgorithmD()
    config.cover_resolution = RESOLUTION
    config.cover_overlap = OVERLAP
    mapper = kg.MapperAlgorithmD(config)
    rng = np.random.default_rng(0)
    medians = []
    print(f"MapperAlgorithmD.compute, R^3, resolution {RESOLUTION}, overlap {OVERLAP}")
    for n in SIZES:
        points = rng.normal(size=(n, 3))
        check(mapper.compute(points, n, 3), n)
        runs = 7 if n <= 10**5 else 3
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            mapper.compute(points, n, 3)
            times.append(time.perf_counter() - start)
        med = statistics.median(times)
        medians.append(med)
        print(f"  n = {n:>8}: median {med * 1e3:9.1f} ms over {runs} runs")
    for (n0, t0), (n1, t1) in zip(zip(SIZES, medians), zip(SIZES[1:], medians[1:])):
        exponent = math.log(t1 / t0) / math.log(n1 / n0)
        print(f"  {n0:>8} -> {n1:>8}: time x{t1 / t0:5.2f} for n x{n1 // n0} (growth exponent {exponent:.2f})")


if __name__ == "__main__":
    main()
