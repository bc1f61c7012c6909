"""kavil_geom k-nearest neighbours against independent references: NumPy's
lexsort over the library's own distance matrix (exact, with ties), a
sequential NumPy evaluation of the per-pair sums (exact), and scipy's cKDTree."""
import hashlib
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.spatial import cKDTree

import kavil_geom as g

KINDS = [pytest.param("F", np.float32, id="F"), pytest.param("D", np.float64, id="D")]
METRICS = ["EUCLIDEAN", "MANHATTAN", "COSINE"]


def metric_value(kind, metric):
    enum = getattr(g, "KNNMetricKNNComputer" + kind)
    return getattr(enum, metric) if isinstance(metric, str) else enum(metric)


def knn_computer(kind="F", k=5, metric="EUCLIDEAN", use_openmp=True):
    cfg = getattr(g, "KNNConfigKNNComputer" + kind)()
    cfg.k = k
    cfg.metric = metric_value(kind, metric)
    cfg.use_openmp = use_openmp
    return getattr(g, "KNNComputer" + kind)(cfg)


def lattice(dtype):
    """A 6 x 6 x 3 integer grid plus copies of some of its points: many exact ties."""
    grid = np.array([[i, j, h] for i in range(6) for j in range(6) for h in range(3)], dtype=dtype)
    return np.concatenate([grid, grid[::17]])


def mixed_cloud(n, dim, dtype, seed=0):
    """Normal coordinates with duplicated rows, a zero row and a tiny row."""
    x = np.random.default_rng(seed).normal(0.0, 2.0, size=(n, dim)).astype(dtype)
    x[5::13] = x[0]
    x[3] = 0
    x[4] = 0
    x[4, 0] = dtype(1e-6)
    return x


def pair_distances(q, c, metric):
    """Distance of every query to every candidate: each pair's sum runs over
    the coordinates in order, in the arrays' own precision."""
    dt = q.dtype.type
    shape = (q.shape[0], c.shape[0])
    if metric == "COSINE":
        dot, aa, bb = (np.zeros(shape, dtype=dt) for _ in range(3))
        for k in range(q.shape[1]):
            a, b = q[:, None, k], c[None, :, k]
            dot, aa, bb = dot + a * b, aa + a * a, bb + b * b
        eps = dt(1e-10)
        with np.errstate(invalid="ignore", divide="ignore"):
            cos = np.clip(dot / np.sqrt(bb * aa), dt(-1), dt(1))
        out = dt(1) - cos
        za, zb = aa <= eps, bb <= eps
        out[za != zb] = 1
        out[za & zb] = 0
        return out
    s = np.zeros(shape, dtype=dt)
    for k in range(q.shape[1]):
        d = q[:, None, k] - c[None, :, k]
        s = s + (np.abs(d) if metric == "MANHATTAN" else d * d)
    return s if metric == "MANHATTAN" else np.sqrt(s)


def select(dist, k, exclude_self):
    """The k smallest (distance, index) pairs of every row, by lexsort."""
    n_rows, n_cols = dist.shape
    idx_rows, dist_rows = [], []
    for q in range(n_rows):
        cand = np.array([r for r in range(n_cols) if not (exclude_self and r == q)], dtype=np.int64)
        order = np.lexsort((cand, dist[q, cand]))[:k]
        idx_rows.append(cand[order])
        dist_rows.append(dist[q, cand[order]])
    kk = len(idx_rows[0]) if idx_rows else 0
    return (np.array(dist_rows, dtype=dist.dtype).reshape(n_rows, kk),
            np.array(idx_rows, dtype=np.uint64).reshape(n_rows, kk))


# ---------------------------------------------------------------- module surface


@pytest.mark.parametrize("kind, dtype", KINDS)
def test_classes_enums_and_config_defaults(kind, dtype):
    algo = getattr(g, "KNNAlgorithmKNNComputer" + kind)
    metric = getattr(g, "KNNMetricKNNComputer" + kind)
    assert algo.BRUTE_FORCE.value == 0
    assert [metric.EUCLIDEAN.value, metric.MANHATTAN.value, metric.COSINE.value] == [0, 1, 2]
    assert metric(2) == metric.COSINE and algo(0) == algo.BRUTE_FORCE
    cfg = getattr(g, "KNNConfigKNNComputer" + kind)()
    assert (cfg.k, cfg.algorithm, cfg.metric, cfg.use_openmp) == (5, algo.BRUTE_FORCE, metric.EUCLIDEAN, True)
    with pytest.raises(TypeError):
        getattr(g, "KNNResultKNNComputer" + kind)()


def test_enums_are_not_exported():
    for name in ("BRUTE_FORCE", "MANHATTAN", "COSINE"):
        assert not hasattr(g, name)


@pytest.mark.parametrize("kind, dtype", KINDS)
def test_result_record(kind, dtype):
    x = np.array([[0.0], [1.0], [3.0]], dtype=dtype)
    r = knn_computer(kind, k=2).compute(x, 3, 1)
    assert (r.n_points, r.k) == (3, 2)
    assert r.indices == [1, 2, 0, 2, 1, 0]
    assert r.distances == [1.0, 3.0, 1.0, 2.0, 2.0, 3.0]
    r.distances.append(9.0)  # a copy: the record is unchanged
    assert len(r.distances) == 6
    with pytest.raises(AttributeError):
        r.k = 1
    d, i = r.to_numpy()
    assert d.dtype == dtype and i.dtype == np.uint64 and d.shape == i.shape == (3, 2)
    assert d.tolist() == [[1, 3], [1, 2], [2, 3]] and i.tolist() == [[1, 2], [0, 2], [1, 0]]


# ---------------------------------------------------------------- exact answers


@pytest.mark.parametrize("kind, dtype", KINDS)
def test_lattice_ties_follow_lexsort_of_the_distance_matrix(kind, dtype):
    x = lattice(dtype)
    n = len(x)
    matrix = getattr(g, "DistanceMatrixComputer" + kind)().compute(x, n, 3)
    want_d, want_i = select(matrix, 14, exclude_self=True)
    d, i = knn_computer(kind, k=14).compute(x, n, 3).to_numpy()
    np.testing.assert_array_equal(i, want_i)
    np.testing.assert_array_equal(d, want_d)
    if kind == "F":
        d2, i2 = g.knn(x, n, 3, 14)
        np.testing.assert_array_equal(i2, want_i)
        np.testing.assert_array_equal(d2, want_d)


@pytest.mark.parametrize("metric", METRICS + [3, 255])
@pytest.mark.parametrize("kind, dtype", KINDS)
def test_every_metric_matches_the_sequential_sums(kind, dtype, metric):
    """Values outside the enum compute euclidean distances."""
    x = mixed_cloud(300, 7, dtype)
    ref_metric = metric if isinstance(metric, str) else "EUCLIDEAN"
    want_d, want_i = select(pair_distances(x, x, ref_metric), 9, exclude_self=True)
    d, i = knn_computer(kind, k=9, metric=metric).compute(x, 300, 7).to_numpy()
    np.testing.assert_array_equal(i, want_i)
    np.testing.assert_array_equal(d, want_d)

    q = mixed_cloud(70, 7, dtype, seed=1)
    q[1] = x[10]
    want_d, want_i = select(pair_distances(q, x, ref_metric), 9, exclude_self=False)
    d, i = knn_computer(kind, k=9, metric=metric).compute_query(x, 300, q, 70, 7).to_numpy()
    np.testing.assert_array_equal(i, want_i)
    np.testing.assert_array_equal(d, want_d)


def neighbour_sets_agree(d, i, tree_d, tree_i, k):
    """Rows whose k-th and (k+1)-th tree distances are apart must list the same
    points; distances agree to rounding."""
    gap = tree_d[:, k] - tree_d[:, k - 1] > 1e-9 * tree_d[:, k]
    assert gap.mean() > 0.99
    for row in np.flatnonzero(gap):
        assert set(i[row].tolist()) == set(tree_i[row, :k].tolist())
    np.testing.assert_allclose(d, tree_d[:, :k], rtol=1e-12, atol=0)


def test_random_cloud_matches_ckdtree():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(3000, 5))
    k = 8
    d, i = knn_computer("D", k=k).compute(x, 3000, 5).to_numpy()
    tree_d, tree_i = cKDTree(x).query(x, k + 2)
    assert (tree_i[:, 0] == np.arange(3000)).all()  # no duplicates: the point itself first
    neighbour_sets_agree(d, i, tree_d[:, 1:], tree_i[:, 1:], k)

    q = rng.normal(size=(500, 5))
    d, i = knn_computer("D", k=k).compute_query(x, 3000, q, 500, 5).to_numpy()
    tree_d, tree_i = cKDTree(x).query(q, k + 1)
    neighbour_sets_agree(d, i, tree_d, tree_i, k)


# ---------------------------------------------------------------- edge cases


def test_knn_shapes_for_small_clouds_and_k():
    x = np.arange(12, dtype=np.float32).reshape(4, 3)
    d, i = g.knn(x[:1], 1, 3)
    assert d.shape == i.shape == (1, 0) and d.dtype == np.float32 and i.dtype == np.uint64
    d, i = g.knn(x, 4, 3, k=10)
    assert d.shape == (4, 3)
    assert sorted(i[0].tolist()) == [1, 2, 3] and all(r not in i[r] for r in range(4))
    d, i = g.knn(x, 4, 3, k=0)
    assert d.shape == i.shape == (4, 0)
    r = knn_computer("F").compute(x[:1], 1, 3)
    assert (r.n_points, r.k, r.distances, r.indices) == (1, 0, [], [])
    assert [a.shape for a in r.to_numpy()] == [(1, 0), (1, 0)]


def test_line_tie_and_duplicates():
    d, i = g.knn(np.array([[0], [1], [2]], dtype=np.float32), 3, 1, k=1)
    assert i.tolist() == [[1], [0], [1]] and d.tolist() == [[1], [1], [1]]
    x = np.array([[0, 0], [5, 5], [0, 0], [1, 0], [0, 0]], dtype=np.float32)
    d, i = g.knn(x, 5, 2, k=3)
    assert i[0].tolist() == [2, 4, 3] and d[0].tolist() == [0, 0, 1]
    assert i[4].tolist() == [0, 2, 3]
    assert all(r not in i[r] for r in range(5))


def test_compute_query_caps_k_at_the_reference_size():
    ref = np.array([[0.0, 0.0], [3.0, 4.0]], dtype=np.float32)
    q = np.array([[3.0, 4.0], [0.0, 1.0], [9.0, 9.0]], dtype=np.float32)
    r = knn_computer("F", k=5).compute_query(ref, 2, q, 3, 2)
    assert (r.n_points, r.k) == (3, 2)
    d, i = r.to_numpy()
    assert i.tolist() == [[1, 0], [0, 1], [1, 0]]
    assert d[0].tolist() == [0, 5] and d[1, 0] == 1


@pytest.mark.parametrize("queries, expected", [
    ([[0, 0], [math.sqrt(1e-11), 0], [-1, 0], [2, 0], [0, 3]], [1, 1, 2, 0, 1]),
])
@pytest.mark.parametrize("kind, dtype", KINDS)
def test_cosine_epsilon_against_a_unit_vector(kind, dtype, queries, expected):
    q = np.array(queries, dtype=dtype)
    r = knn_computer(kind, k=1, metric="COSINE").compute_query(np.array([[1, 0]], dtype=dtype), 1, q, len(q), 2)
    assert r.distances == expected


@pytest.mark.parametrize("kind, dtype", KINDS)
def test_cosine_epsilon_between_zero_vectors(kind, dtype):
    """Two (near-)zero vectors are at distance 0, a zero and a non-zero one at 1."""
    x = np.array([[0, 0], [math.sqrt(1e-11), 0], [1, 1]], dtype=dtype)
    d, i = knn_computer(kind, k=2, metric="COSINE").compute(x, 3, 2).to_numpy()
    assert i.tolist() == [[1, 2], [0, 2], [0, 1]]
    assert d.tolist() == [[0, 1], [0, 1], [1, 1]]


@pytest.mark.parametrize("kind, dtype", KINDS)
def test_algorithm_value_is_ignored_and_openmp_switch_changes_nothing(kind, dtype):
    x = mixed_cloud(400, 4, dtype)
    base = knn_computer(kind, k=6).compute(x, 400, 4).to_numpy()
    cfg = getattr(g, "KNNConfigKNNComputer" + kind)()
    cfg.k = 6
    cfg.algorithm = getattr(g, "KNNAlgorithmKNNComputer" + kind)(9)
    cfg.use_openmp = False
    other = getattr(g, "KNNComputer" + kind)(cfg).compute(x, 400, 4).to_numpy()
    for a, b in zip(base, other):
        np.testing.assert_array_equal(a, b)


def test_double_classes_take_float32_input():
    x = np.array([[0, 0], [1, 1], [3, 3]], dtype=np.float32)
    d, _ = knn_computer("D", k=1).compute(x, 3, 2).to_numpy()
    assert d.dtype == np.float64 and d[0, 0] == math.sqrt(2)


THREAD_SCRIPT = textwrap.dedent("""
    import hashlib, numpy as np, kavil_geom as g
    rng = np.random.default_rng(5)
    x = np.concatenate([rng.integers(-3, 4, size=(3300, 12)), rng.normal(size=(3300, 12))]).astype(np.float32)
    h = hashlib.sha256()
    for metric in ("EUCLIDEAN", "MANHATTAN", "COSINE"):
        cfg = g.KNNConfigKNNComputerF()
        cfg.k = 12
        cfg.metric = getattr(g.KNNMetricKNNComputerF, metric)
        c = g.KNNComputerF(cfg)
        for arrays in (c.compute(x, len(x), 12).to_numpy(), c.compute_query(x[:3300], 3300, x, len(x), 12).to_numpy()):
            for a in arrays:
                h.update(a.tobytes())
    print(h.hexdigest())
""")


def test_results_do_not_depend_on_the_thread_count():
    digests = set()
    for threads in ("1", "2", "5", "8"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", THREAD_SCRIPT], env=env, capture_output=True, text=True,
                             timeout=300)
        assert out.returncode == 0, out.stderr
        digests.add(out.stdout.strip())
    assert len(digests) == 1


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize("args, message", [
    ((np.zeros((2, 3), np.float32), 0, 3), "points row count must be positive"),
    ((np.zeros((2, 3), np.float32), 2, 0), "points dimension must be positive"),
    ((np.zeros((2, 3), np.float32), 3, 2), "points shape must match rows and dim"),
    ((np.zeros(5, np.float32), 2, 3), "points size must equal rows * dim"),
    ((np.zeros((2, 3, 1), np.float32), 2, 3), "points must be a rank-1 flat or rank-2 array"),
    ((np.array([[0.0], [1e39]]), 2, 1), "points must contain only finite values"),
    ((np.array([[0.0], [3e9]], np.float32), 2, 1), "points values exceed safe distance range"),
])
@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
def test_knn_argument_errors(args, message):
    with pytest.raises(ValueError, match="^" + message.replace("*", r"\*") + "$"):
        g.knn(*args)


def test_knn_accepts_a_flat_array_and_refuses_negative_counts():
    d, i = g.knn(np.array([0, 0, 3, 4], dtype=np.float32), 2, 2, 1)
    assert d.tolist() == [[5], [5]] and i.tolist() == [[1], [0]]
    with pytest.raises(TypeError):
        g.knn(np.zeros((2, 2), np.float32), -2, 2)
    with pytest.raises(TypeError):
        g.knn(np.zeros((2, 2), np.float32), 2, 2, -1)


@pytest.mark.parametrize("kind, dtype", KINDS)
def test_compute_query_argument_errors(kind, dtype):
    c = knn_computer(kind)
    ref = np.zeros((3, 2), dtype)
    with pytest.raises(ValueError, match="^queries shape must match rows and dim$"):
        c.compute_query(ref, 3, np.zeros((2, 3), dtype), 3, 2)
    with pytest.raises(ValueError, match="^reference row count must be positive$"):
        c.compute_query(ref, 0, ref, 3, 2)
    bad = ref.copy()
    bad[1, 1] = np.nan
    with pytest.raises(ValueError, match="^reference must contain only finite values$"):
        c.compute_query(bad, 3, ref, 3, 2)
    with pytest.raises(ValueError, match="^queries must contain only finite values$"):
        c.compute_query(ref, 3, bad, 3, 2)
