"""kavil_annex.algorithms distance matrices and k-nearest neighbours: exact
answers on integer data against NumPy broadcasting and np.lexsort, the
geometry module's own results, shapes at the edges, and the failure texts."""
import numpy as np
import pytest

import kavil_geom as kg
from kavil_annex import algorithms as a

KINDS = [pytest.param(np.float32, "f32", id="f32"), pytest.param(np.float64, "f64", id="f64")]


def integer_cloud(n, dim, dtype, seed):
    """Small integers: every squared distance is exact, and many tie."""
    return np.random.default_rng(seed).integers(-3, 4, size=(n, dim)).astype(dtype)


def numpy_distances(x):
    diff = x[:, None, :].astype(np.float64) - x[None, :, :]
    return np.sqrt((diff * diff).sum(axis=2))


def lexsort_neighbours(x, k):
    """Row i: the k nearest other points by (distance, index)."""
    d = numpy_distances(x)
    n = len(x)
    dist, idx = [], []
    for i in range(n):
        others = np.array([j for j in range(n) if j != i], dtype=np.int64)
        order = others[np.lexsort((others, d[i, others]))][:k]
        idx.append(order)
        dist.append(d[i, order])
    kk = min(k, n - 1) if n else 0
    return np.array(dist, dtype=np.float64).reshape(n, kk), np.array(idx, dtype=np.uint64).reshape(n, kk)


@pytest.mark.parametrize("dtype, suffix", KINDS)
@pytest.mark.parametrize("n, dim, seed", [(1, 3, 0), (7, 1, 1), (40, 3, 2), (150, 5, 3), (300, 2, 4)])
def test_distances_exact_on_integer_data(dtype, suffix, n, dim, seed):
    x = integer_cloud(n, dim, dtype, seed)
    got = getattr(a, f"pairwise_distances_{suffix}")(x)
    assert got.dtype == dtype and got.shape == (n, n) and got.flags.c_contiguous
    np.testing.assert_array_equal(got, numpy_distances(x).astype(dtype))


@pytest.mark.parametrize("dtype, suffix", KINDS)
@pytest.mark.parametrize("n, dim, k, seed", [(30, 2, 1, 0), (60, 3, 7, 1), (9, 4, 20, 2), (200, 2, 12, 3)])
def test_knn_exact_on_integer_data(dtype, suffix, n, dim, k, seed):
    x = integer_cloud(n, dim, dtype, seed)
    dist, idx = getattr(a, f"knn_{suffix}")(x, k)
    want_d, want_i = lexsort_neighbours(x, k)
    assert dist.dtype == dtype and idx.dtype == np.uint64 and dist.shape == idx.shape == want_i.shape
    np.testing.assert_array_equal(idx, want_i)
    np.testing.assert_array_equal(dist, want_d.astype(dtype))


@pytest.mark.parametrize("n, dim", [(500, 3), (700, 17)])
def test_same_bits_as_the_geometry_module(n, dim):
    x = np.random.default_rng(n).normal(size=(n, dim)).astype(np.float32)
    np.testing.assert_array_equal(a.pairwise_distances_f32(x), kg.pairwise_distances(x, n, dim))
    for got, want in zip(a.knn_f32(x, 6), kg.knn(x, n, dim, 6)):
        np.testing.assert_array_equal(got, want)


def test_hand_examples():
    p = np.array([[0, 0], [3, 4], [6, 8]], dtype=np.float32)
    np.testing.assert_array_equal(a.pairwise_distances_f32(p), [[0, 5, 10], [5, 0, 5], [10, 5, 0]])
    d, i = a.knn_f32(p, 1)
    np.testing.assert_array_equal(d, [[5], [5], [5]])
    np.testing.assert_array_equal(i, [[1], [0], [1]])
    d, i = a.knn_f32(p, 5)
    np.testing.assert_array_equal(d, [[5, 10], [5, 5], [5, 10]])
    np.testing.assert_array_equal(i, [[1, 2], [0, 2], [1, 0]])


@pytest.mark.parametrize("dtype, suffix", KINDS)
@pytest.mark.parametrize(
    "shape, k, matrix, knn_shape",
    [((0, 3), 4, (0, 0), (0, 0)), ((1, 2), 3, (1, 1), (1, 0)), ((5, 2), 0, (5, 5), (5, 0)),
     ((0, 0), 1, (0, 0), (0, 0))],
)
def test_edge_shapes(dtype, suffix, shape, k, matrix, knn_shape):
    x = np.ones(shape, dtype=dtype)
    got = getattr(a, f"pairwise_distances_{suffix}")(x)
    assert got.shape == matrix and got.dtype == dtype and not got.any()
    dist, idx = getattr(a, f"knn_{suffix}")(x, k)
    assert dist.shape == idx.shape == knn_shape and dist.dtype == dtype and idx.dtype == np.uint64


@pytest.mark.parametrize("suffix", ["f32", "f64"])
def test_no_coordinates_lists_other_points_by_index(suffix):
    x = np.empty((6, 0))
    assert not getattr(a, f"pairwise_distances_{suffix}")(x).any()
    dist, idx = getattr(a, f"knn_{suffix}")(x, 3)
    assert not dist.any()
    np.testing.assert_array_equal(idx, [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2], [0, 1, 2], [0, 1, 2]])
    # A million points without coordinates: listed directly, not searched pairwise.
    dist, idx = getattr(a, f"knn_{suffix}")(np.empty((1_000_000, 0)), 2)
    np.testing.assert_array_equal(idx[[0, 1, 999_999]], [[1, 2], [0, 2], [0, 1]])


def test_float64_input_is_rounded_for_float32():
    x = np.array([[0.1], [0.30000001]])
    want = np.float32(np.float32(0.30000001) - np.float32(0.1))
    assert a.pairwise_distances_f32(x)[0, 1] == want
    assert a.knn_f32(x.tolist(), 1)[0][0, 0] == want


@pytest.mark.parametrize(
    "bad, reason",
    [
        (np.nan, "points must contain only finite values"),
        (np.inf, "points must contain only finite values"),
        (-np.inf, "points must contain only finite values"),
        (3e9, "points values exceed safe distance range"),
    ],
)
@pytest.mark.parametrize("k", [0, 2])
@pytest.mark.parametrize("suffix", ["f32", "f64"])
def test_bad_values_fail_with_the_function_name_and_kavil_geoms_reason(suffix, k, bad, reason):
    if bad == 3e9 and suffix == "f64":
        bad = 1e160  # beyond float64's safe distance range
    x = np.zeros((4, 1))
    x[2, 0] = bad
    with pytest.raises(RuntimeError) as e:
        getattr(a, f"pairwise_distances_{suffix}")(x)
    assert str(e.value) == f"pairwise_distances_{suffix} failed: {reason}"
    # Values are checked even when no neighbour is asked for.
    with pytest.raises(RuntimeError) as e:
        getattr(a, f"knn_{suffix}")(x, k)
    assert str(e.value) == f"knn_{suffix} failed: {reason}"
    # kavil_geom refuses the same points in the same words.
    geom = kg.DistanceMatrixComputerF() if suffix == "f32" else kg.DistanceMatrixComputerD()
    with pytest.raises(ValueError) as e:
        geom.compute(x, 4, 1)
    assert str(e.value) == reason


@pytest.mark.parametrize("name", ["pairwise_distances_f32", "pairwise_distances_f64", "knn_f32", "knn_f64"])
def test_argument_errors(name):
    call = getattr(a, name)
    args = (5,) if name.startswith("knn") else ()
    for bad in (np.zeros(4), np.zeros((2, 2, 2)), 3.0):
        with pytest.raises(ValueError, match=r"^points must be a 2D array \(n, dim\)$"):
            call(bad, *args)
    with pytest.raises(TypeError):
        call([["a"]], *args)
    if args:
        for k in (-1, 1.5, None):
            with pytest.raises(TypeError):
                call(np.zeros((3, 2)), k)


def test_sizes_that_overflow_or_exceed_memory():
    # No coordinates, so the arrays hold nothing while their shapes are huge.
    with pytest.raises(RuntimeError, match="^pairwise_distances_f64 failed: distance matrix size overflows size_t$"):
        a.pairwise_distances_f64(np.empty((2**32, 0)))  # n * n overflows
    with pytest.raises(MemoryError):
        a.pairwise_distances_f32(np.empty((2**31, 0)))  # n * n fits, its bytes do not
    with pytest.raises(MemoryError):
        a.pairwise_distances_f32(np.empty((10**7, 0)))
    with pytest.raises(RuntimeError, match="^knn_f32 failed: KNN result size overflows size_t$"):
        a.knn_f32(np.empty((2**40, 0)), 2**30)  # n * k' overflows
    with pytest.raises(MemoryError):
        a.knn_f64(np.empty((10**12, 0)), 1)
