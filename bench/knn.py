"""Exact k-nearest neighbours of every point of a float32 cloud (k = 10, the point
itself excluded): kavil_geom.knn against scikit-learn's brute force
(NearestNeighbors(algorithm="brute", n_jobs=-1)) and scipy's cKDTree
(build + query(workers=-1)), all in one process on the same data.

Before a time is reported the peers' answers are checked against kavil's:
every row must list neighbours at the same distances (recomputed in float64
for both lists, so rounding near-ties may swap equally distant points), and
the share of rows with identical index sets is printed.

A tree in 64 dimensions visits nearly every leaf (about 36 s for n = 20000
on 8 shared cores), so at dim 64 cKDTree answers a sample of 2000 queries
against the full tree, and its time is the build plus the sample's query
time scaled to all n queries (marked "*").
"""
import os
import statistics
import time

import numpy as np
from scipy.spatial import cKDTree
from sklearn.neighbors import NearestNeighbors

import kavil_geom as kg

K = 10
# Dims 8 and 64, then dim 3, where a tree is the better tool.
CASES = [(20000, 8), (20000, 64), (100000, 8), (100000, 64), (100000, 3)]


def kavil_knn(x):
    _, idx = kg.knn(x, x.shape[0], x.shape[1], K)
    return idx.astype(np.int64)


def sklearn_knn(x):
    nn = NearestNeighbors(n_neighbors=K, algorithm="brute", n_jobs=-1).fit(x)
    return nn.kneighbors(return_distance=False)  # no X: each point's neighbours without itself


def ckdtree_knn(x, rows=None):
    """Neighbours of x[rows] (all rows by default) and the time, build plus
    queries scaled to all n rows."""
    rows = np.arange(len(x)) if rows is None else rows
    start = time.perf_counter()
    tree = cKDTree(x)
    built = time.perf_counter()
    _, idx = tree.query(x[rows], K + 1, workers=-1)
    done = time.perf_counter()
    return drop_self(idx, rows), (built - start) + (done - built) * len(x) / len(rows)


def drop_self(idx, rows):
    """Removes each row's own index (or its last column when a duplicate hid it)."""
    keep = idx != rows[:, None]
    keep[keep.sum(axis=1) > K, -1] = False
    return idx[keep].reshape(idx.shape[0], K)


def exact_distances(x, idx, rows):
    x64 = x.astype(np.float64)
    out = np.empty(idx.shape)
    for start in range(0, len(rows), 4096):
        stop = min(start + 4096, len(rows))
        diff = x64[idx[start:stop]] - x64[rows[start:stop], None, :]
        out[start:stop] = np.sqrt((diff * diff).sum(axis=2))
    return np.sort(out, axis=1)


def check(x, ours, theirs, name, rows=None):
    rows = np.arange(len(x)) if rows is None else rows
    ours = ours[rows]
    same_sets = np.mean([set(a) == set(b) for a, b in zip(ours.tolist(), theirs.tolist())])
    np.testing.assert_allclose(exact_distances(x, ours, rows), exact_distances(x, theirs, rows), rtol=1e-5,
                               atol=1e-6, err_msg=f"{name} disagrees with kavil")
    return same_sets


def timed(fn, x, runs):
    """Median time over runs and the first run's answer."""
    times, first = [], None
    for _ in range(runs):
        start = time.perf_counter()
        answer = fn(x)
        times.append(time.perf_counter() - start)
        first = answer if first is None else first
    return statistics.median(times), first


def main():
    rng = np.random.default_rng(0)
    print(f"k-nearest neighbours, float32, k = {K}, self excluded; {os.cpu_count()} logical CPUs")
    print(f"{'n':>7} {'dim':>4} | {'kavil s':>8} | {'sklearn s':>9} {'ratio':>6} {'same':>7} |"
          f" {'cKDTree s':>9} {'ratio':>6} {'same':>7} | runs")
    for n, dim in CASES:
        x = rng.normal(size=(n, dim)).astype(np.float32)
        runs = 5 if n <= 20000 else 3
        sample = np.sort(rng.choice(n, 2000, replace=False)) if dim > 16 else None
        t_ours, ours = timed(kavil_knn, x, 7)
        t_sk, theirs = timed(sklearn_knn, x, runs)
        agree_sk = check(x, ours, theirs, "scikit-learn")
        tree_runs = 1 if sample is not None else runs
        tree = [ckdtree_knn(x, sample) for _ in range(tree_runs)]
        agree_kd = check(x, ours, tree[0][0], "cKDTree", sample)
        t_kd = statistics.median(t for _, t in tree)
        mark = "*" if sample is not None else " "
        print(f"{n:>7} {dim:>4} | {t_ours:8.3f} | {t_sk:9.3f} {t_ours / t_sk:6.2f} {agree_sk:7.2%} |"
              f" {t_kd:8.3f}{mark} {t_ours / t_kd:6.2f} {agree_kd:7.2%} | 7/{runs}/{tree_runs}")
    print("ratio = kavil time / peer time (below 1: kavil is faster); same = rows with identical index sets;")
    print("* cKDTree: build + 2000 sampled queries, scaled to n queries")


if __name__ == "__main__":
    main()
