"""kavil_geom distance matrices against independent oracles: a NumPy
evaluation of the same per-pair sums (bitwise) and scipy's cdist (tolerance)."""
import hashlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.spatial.distance import cdist

import kavil_geom as g
from conftest import run_python

METRICS = ["EUCLIDEAN", "MANHATTAN", "COSINE", "CHEBYSHEV"]
SCIPY_NAME = {"EUCLIDEAN": "euclidean", "MANHATTAN": "cityblock", "COSINE": "cosine", "CHEBYSHEV": "chebyshev"}


def computer(kind="F", metric="EUCLIDEAN", **fields):
    cfg = getattr(g, "DistanceConfigDistanceMatrixComputer" + kind)()
    cfg.metric = getattr(getattr(g, "DistanceMetricDistanceMatrixComputer" + kind), metric)
    for k, v in fields.items():
        setattr(cfg, k, v)
    return getattr(g, "DistanceMatrixComputer" + kind)(cfg)


def cloud(n, dim, seed=0, dtype=np.float32):
    return np.random.default_rng(seed).normal(0.0, 3.0, size=(n, dim)).astype(dtype)


def euclidean_oracle(x, y):
    """Sequential over coordinates, vectorised across pairs, in float32."""
    s = np.zeros((x.shape[0], y.shape[0]), dtype=x.dtype)
    for k in range(x.shape[1]):
        d = x[:, None, k] - y[None, :, k]
        s = s + d * d
    return np.sqrt(s)


def manhattan_oracle(x, y, chunk=16):
    """Each chunk of coordinates summed on its own, then added to the total."""
    total = np.zeros((x.shape[0], y.shape[0]), dtype=x.dtype)
    for c0 in range(0, x.shape[1], chunk):
        part = np.zeros_like(total)
        for k in range(c0, min(c0 + chunk, x.shape[1])):
            part = part + np.abs(x[:, None, k] - y[None, :, k])
        total = total + part
    return total


def with_zero_diagonal(m):
    m = m.copy()
    np.fill_diagonal(m, 0)
    return m


# ---------------------------------------------------------------- module surface


def test_module_attributes_and_names():
    assert g.__version__ == "0.1.0"
    assert (g.HAS_OPENMP, g.HAS_SIMD, g.HAS_CUDA) == (False, False, False)
    for kind in "FD":
        enum = getattr(g, "DistanceMetricDistanceMatrixComputer" + kind)
        assert [int(getattr(enum, m)) for m in METRICS] == [0, 1, 2, 3]
    assert not hasattr(g, "EUCLIDEAN")


def test_config_defaults_and_copy_on_construction():
    cfg = g.DistanceConfigDistanceMatrixComputerF()
    assert cfg.metric == g.DistanceMetricDistanceMatrixComputerF.EUCLIDEAN
    assert (cfg.use_simd, cfg.use_openmp, cfg.block_size) == (True, True, 64)
    comp = g.DistanceMatrixComputerF(cfg)
    cfg.metric = g.DistanceMetricDistanceMatrixComputerF.CHEBYSHEV  # does not reach the computer
    pts = np.array([[0, 0], [3, -4]], dtype=np.float32)
    assert comp.compute(pts, 2, 2)[0, 1] == 5.0
    assert g.DistanceMatrixComputerF().compute(points=pts, n_points=2, dim=2)[1, 0] == 5.0


@pytest.mark.parametrize(
    "metric, pts, expected",
    [
        ("EUCLIDEAN", [[0, 0], [3, -4]], 5.0),
        ("MANHATTAN", [[0, 0], [3, -4]], 7.0),
        ("CHEBYSHEV", [[0, 0], [3, -4]], 4.0),
        ("COSINE", [[0, 0], [3, -4]], 1.0),
        ("COSINE", [[1, 0], [-1, 0]], 2.0),
        ("COSINE", [[1, 0], [2, 0]], 0.0),
        ("COSINE", [[0, 0], [0, 0]], 1.0),
        ("EUCLIDEAN", [[1, 2], [1, 2]], 0.0),
        ("MANHATTAN", [[1, 2], [1, 2]], 0.0),
        ("CHEBYSHEV", [[1, 2], [1, 2]], 0.0),
    ],
)
@pytest.mark.parametrize("kind", ["F", "D"])
def test_known_answers(kind, metric, pts, expected):
    dtype = np.float32 if kind == "F" else np.float64
    d = computer(kind, metric).compute(np.array(pts, dtype=dtype), 2, 2)
    assert d.dtype == dtype and d.shape == (2, 2)
    assert d[0, 1] == d[1, 0] == expected
    assert d[0, 0] == d[1, 1] == 0.0


def test_one_point_and_flat_input():
    d = g.pairwise_distances(np.array([[1.0, 2.0, 3.0]], dtype=np.float32), 1, 3)
    assert d.dtype == np.float32 and d.shape == (1, 1) and d[0, 0] == 0.0
    x = cloud(5, 3)
    assert np.array_equal(g.pairwise_distances(x.ravel(), 5, 3), g.pairwise_distances(x, 5, 3))


def test_enum_value_outside_the_members_computes_euclidean():
    x = cloud(20, 5, seed=3)
    odd = computer("F", "EUCLIDEAN")
    cfg = g.DistanceConfigDistanceMatrixComputerF()
    cfg.metric = g.DistanceMetricDistanceMatrixComputerF(7)
    odd = g.DistanceMatrixComputerF(cfg)
    plain = computer("F", "EUCLIDEAN")
    assert np.array_equal(odd.compute(x, 20, 5), plain.compute(x, 20, 5))
    assert np.array_equal(odd.compute_pairwise(x, 20, x[:4], 4, 5), plain.compute_pairwise(x, 20, x[:4], 4, 5))


# ---------------------------------------------------------------- bitwise oracles


@pytest.mark.parametrize("n, dim", [(2, 1), (7, 3), (130, 17), (257, 64), (40, 300)])
def test_float32_euclidean_is_bitwise_the_sequential_sum(n, dim):
    x = cloud(n, dim, seed=n + dim)
    x[1] = x[0]  # a duplicate pair
    got = g.pairwise_distances(x, n, dim)
    assert got.tobytes() == with_zero_diagonal(euclidean_oracle(x, x)).tobytes()


@pytest.mark.parametrize("n, dim", [(9, 5), (130, 16), (70, 17), (33, 100)])
def test_float32_manhattan_is_bitwise_the_chunked_sum(n, dim):
    x = cloud(n, dim, seed=dim)
    got = computer("F", "MANHATTAN").compute(x, n, dim)
    assert got.tobytes() == with_zero_diagonal(manhattan_oracle(x, x)).tobytes()


def test_pairwise_float32_oracles():
    a, b = cloud(37, 20, seed=1), cloud(150, 20, seed=2)
    got = computer("F", "EUCLIDEAN").compute_pairwise(a, 37, b, 150, 20)
    assert got.shape == (37, 150)
    assert got.tobytes() == euclidean_oracle(a, b).tobytes()
    got = computer("F", "MANHATTAN").compute_pairwise(a, 37, b, 150, 20)
    assert got.tobytes() == manhattan_oracle(a, b).tobytes()
    got = computer("D", "MANHATTAN").compute_pairwise(a.astype(np.float64), 37, b.astype(np.float64), 150, 20)
    assert got.tobytes() == manhattan_oracle(a.astype(np.float64), b.astype(np.float64), chunk=8).tobytes()


# ---------------------------------------------------------------- against scipy


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("n, dim", [(3, 2), (64, 3), (200, 33), (50, 400)])
def test_double_matrices_match_scipy(metric, n, dim):
    x = cloud(n, dim, seed=7, dtype=np.float64)
    x[2] = 0.0  # a zero vector: cosine gives 1 here, scipy NaN
    got = computer("D", metric).compute(x, n, dim)
    assert got.dtype == np.float64
    assert np.array_equal(got, got.T)
    assert np.all(np.diag(got) == 0)
    want = cdist(x, x, SCIPY_NAME[metric])
    if metric == "COSINE":
        keep = np.ones_like(want, dtype=bool)
        keep[2, :] = keep[:, 2] = False
        np.fill_diagonal(keep, False)
        np.testing.assert_allclose(got[keep], want[keep], rtol=0, atol=1e-12)
        off = ~np.eye(n, dtype=bool)
        assert np.all(got[2][off[2]] == 1.0) and np.all(got[:, 2][off[:, 2]] == 1.0)
    else:
        np.testing.assert_allclose(got, with_zero_diagonal(want), rtol=1e-12, atol=0)


@pytest.mark.parametrize("metric", METRICS)
def test_pairwise_matches_scipy(metric):
    a, b = cloud(30, 7, seed=11, dtype=np.float64), cloud(45, 7, seed=12, dtype=np.float64)
    got = computer("D", metric).compute_pairwise(a, 30, b, 45, 7)
    tol = dict(rtol=0, atol=1e-12) if metric == "COSINE" else dict(rtol=1e-12, atol=0)
    np.testing.assert_allclose(got, cdist(a, b, SCIPY_NAME[metric]), **tol)


def test_double_classes_accept_float32_input():
    x = cloud(10, 4)
    got = g.DistanceMatrixComputerD().compute(x, 10, 4)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, g.DistanceMatrixComputerD().compute(x.astype(np.float64), 10, 4))


# ---------------------------------------------------------------- paths agree


@pytest.mark.parametrize("kind", ["F", "D"])
@pytest.mark.parametrize("n, block", [(5, 2), (100, 7), (300, 64)])
def test_table_blocked_and_single_thread_give_identical_bytes(kind, n, block):
    dtype = np.float32 if kind == "F" else np.float64
    x = cloud(n, 9, seed=n, dtype=dtype)
    table = computer(kind).compute(x, n, 9).tobytes()
    for fields in (
        dict(use_simd=False, block_size=block),
        dict(use_simd=False, block_size=block, use_openmp=False),
        dict(use_simd=False, block_size=0),
        dict(use_simd=False, block_size=n),
        dict(use_openmp=False),
    ):
        assert computer(kind, **fields).compute(x, n, 9).tobytes() == table, fields


@pytest.mark.parametrize("metric", METRICS)
def test_use_openmp_off_gives_identical_bytes(metric):
    x = cloud(1200, 24, seed=5)
    assert (
        computer("F", metric).compute(x, 1200, 24).tobytes()
        == computer("F", metric, use_openmp=False).compute(x, 1200, 24).tobytes()
    )


def test_thread_counts_give_identical_bytes():
    # Large enough that the loops hand work to several threads.
    code = textwrap.dedent(
        """
        import hashlib, numpy as np, kavil_geom as g
        x = np.random.default_rng(4).normal(size=(2000, 40)).astype(np.float32)
        h = hashlib.sha256()
        for m in ["EUCLIDEAN", "MANHATTAN", "COSINE", "CHEBYSHEV"]:
            cfg = g.DistanceConfigDistanceMatrixComputerF()
            cfg.metric = getattr(g.DistanceMetricDistanceMatrixComputerF, m)
            h.update(g.DistanceMatrixComputerF(cfg).compute(x, 2000, 40).tobytes())
        cfg = g.DistanceConfigDistanceMatrixComputerF()
        cfg.use_simd, cfg.block_size = False, 1000
        h.update(g.DistanceMatrixComputerF(cfg).compute(x, 2000, 40).tobytes())
        print(h.hexdigest())
        """
    )
    assert len(digests_over_thread_counts(code)) == 1


def test_thread_counts_give_identical_pairwise_bytes():
    # Many tiles of two sets; cosine norms are computed by whichever thread first needs them.
    code = textwrap.dedent(
        """
        import hashlib, numpy as np, kavil_geom as g
        rng = np.random.default_rng(7)
        a = rng.normal(size=(1500, 40)).astype(np.float32)
        b = rng.normal(size=(1300, 40)).astype(np.float32)
        h = hashlib.sha256()
        for m in ["EUCLIDEAN", "MANHATTAN", "COSINE", "CHEBYSHEV"]:
            cfg = g.DistanceConfigDistanceMatrixComputerF()
            cfg.metric = getattr(g.DistanceMetricDistanceMatrixComputerF, m)
            h.update(g.DistanceMatrixComputerF(cfg).compute_pairwise(a, 1500, b, 1300, 40).tobytes())
        print(h.hexdigest())
        """
    )
    assert len(digests_over_thread_counts(code)) == 1


def digests_over_thread_counts(code):
    """What `code` prints, run on one thread and on four."""
    digests = set()
    for threads in ("1", "4"):
        env = {"OMP_NUM_THREADS": threads, "PATH": "/usr/bin:/bin"}
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
        assert out.returncode == 0, out.stderr
        digests.add(out.stdout.strip())
    return digests


# ---------------------------------------------------------------- input handling


def test_read_only_and_misaligned_inputs():
    x = cloud(9, 3, seed=9)
    want = g.pairwise_distances(x, 9, 3)
    ro = np.frombuffer(x.tobytes(), dtype=np.float32)
    assert not ro.flags.writeable
    assert np.array_equal(g.pairwise_distances(ro, 9, 3), want)
    raw = b"\0\0" + x.tobytes()
    shifted = np.frombuffer(raw, dtype=np.float32, offset=2)
    assert not shifted.flags.aligned
    assert np.array_equal(g.pairwise_distances(shifted, 9, 3), want)
    xd = x.astype(np.float64)
    raw = b"\0" * 4 + xd.tobytes()
    shifted = np.frombuffer(raw, dtype=np.float64, offset=4).reshape(9, 3)
    assert not shifted.flags.aligned
    got = g.DistanceMatrixComputerD().compute(shifted, 9, 3)
    assert np.array_equal(got, g.DistanceMatrixComputerD().compute(xd, 9, 3))
    # The caller's arrays are left as they were.
    assert np.array_equal(np.frombuffer(raw, dtype=np.float64, offset=4), xd.ravel())


def test_result_is_a_fresh_owned_array():
    x = cloud(6, 2)
    d = g.pairwise_distances(x, 6, 2)
    assert d.flags.c_contiguous and d.flags.owndata and d.flags.writeable
    assert d.base is None


def test_float64_values_beyond_float32_become_infinite_and_are_refused():
    x = np.array([[1.0, 2.0], [1e39, 0.0]])
    with np.errstate(over="ignore"), pytest.raises(ValueError, match="^points must contain only finite values$"):
        g.pairwise_distances(x, 2, 2)


MESSAGES = [
    (lambda: g.pairwise_distances(np.zeros((3, 2), np.float32), 0, 2), "points row count must be positive"),
    (lambda: g.pairwise_distances(np.zeros((3, 2), np.float32), 0, 0), "points row count must be positive"),
    (lambda: g.pairwise_distances(np.zeros((3, 2), np.float32), 3, 0), "points dimension must be positive"),
    (lambda: g.pairwise_distances(np.zeros(4, np.float32), 2**63, 4), "points shape overflows size_t"),
    (lambda: g.pairwise_distances(np.zeros((3, 4, 1), np.float32), 3, 4), "points must be a rank-1 flat or rank-2 array"),
    (lambda: g.pairwise_distances(np.zeros(11, np.float32), 3, 4), "points size must equal rows * dim"),
    (lambda: g.pairwise_distances(np.zeros((2, 6), np.float32), 3, 4), "points shape must match rows and dim"),
    (lambda: g.pairwise_distances(np.array([0, 0, 0, np.nan], np.float32), 2, 2), "points must contain only finite values"),
    (lambda: g.pairwise_distances(np.array([0, 3e9], np.float32), 2, 1), "points values exceed safe distance range"),
    (
        lambda: g.DistanceMatrixComputerF().compute_pairwise(np.zeros((1, 3)), 1, np.zeros((2, 3)), 3, 3),
        "set_b size must equal rows * dim",
    ),
    (
        lambda: g.DistanceMatrixComputerF().compute_pairwise(np.zeros((1, 2)), 1, np.zeros((2, 3)), 3, 2),
        "set_b shape must match rows and dim",
    ),
    (
        lambda: g.DistanceMatrixComputerF().compute_pairwise(np.zeros((1, 3)), 0, np.zeros((2, 3)), 2, 3),
        "set_a row count must be positive",
    ),
    (
        lambda: g.DistanceMatrixComputerD().compute_pairwise(np.full((1, 1), 1e300), 1, np.zeros(1), 1, 1),
        "set_a values exceed safe distance range",
    ),
]


@pytest.mark.parametrize("call, message", MESSAGES, ids=[m for _, m in MESSAGES])
def test_messages(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize("bad", [-1, 1.5, "3"])
def test_counts_that_cannot_convert_raise_type_error(bad):
    with pytest.raises(TypeError):
        g.pairwise_distances(np.zeros((3, 2), np.float32), bad, 2)


def test_pairwise_shapes():
    a = np.array([[0.0, 0.0]], dtype=np.float32)
    b = np.array([[3.0, 4.0], [0.0, 1.0], [6.0, 8.0]], dtype=np.float32)
    d = g.DistanceMatrixComputerF().compute_pairwise(a, 1, b, 3, 2)
    assert d.shape == (1, 3) and d.tolist() == [[5.0, 1.0, 10.0]]


def test_request_too_large_to_allocate_raises_memory_error():
    # 6e6 points give a 144 TB result: the size checks pass, the allocation
    # cannot, and the process goes on.
    code = textwrap.dedent(
        """
        import numpy as np, kavil_geom as g
        n = 6_000_000
        try:
            g.pairwise_distances(np.zeros(n, np.float32), n, 1)
        except MemoryError:
            print("memory error")
        print(g.pairwise_distances(np.zeros((2, 1), np.float32), 2, 1).tolist())
        """
    )
    out = run_python(code, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["memory error", "[[0.0, 0.0], [0.0, 0.0]]"]
