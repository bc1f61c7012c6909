"""kavil_annex.sheaf.parallel and .gpu: stalk records, stalk operations, the
spatial hash, the parallel builder and its benchmark.

Every call that passes a positive num_threads runs in a subprocess: the
thread count it sets stays set in the calling thread."""
import random

import numpy as np
import pytest

from conftest import run_python
from kavil_annex import sheaf

par = sheaf.parallel
Ops = par.SIMDStalkOperations


def stalk(values, dimension=None, stalk_id=0):
    s = par.StalkData(stalk_id, 0)
    s.data = list(values)
    s.dimension = len(values) if dimension is None else dimension
    return s


def f32(values):
    return [float(v) for v in np.asarray(values, dtype=np.float32)]


def builder_config(n=0, d=0, threads=0):
    cfg = par.ParallelSheafConfig()
    cfg.num_stalks, cfg.stalk_dimension, cfg.num_threads = n, d, threads
    return cfg


# ---- StalkData ------------------------------------------------------------


@pytest.mark.parametrize("args, expected", [((), (0, 0, [])), ((5, -3), (5, 0, [])), ((7, 3), (7, 3, [0.0] * 3))])
def test_stalk_data_constructor(args, expected):
    s = par.StalkData(*args)
    assert (s.id, s.dimension, s.data) == expected


def test_stalk_data_fields_are_independent_and_data_is_a_copy():
    s = par.StalkData(stalk_id=1, stalk_dim=2)
    s.data = [1.0, 2.0, 3.0, 4.0, 5.0]
    s.data.append(6.0)
    s.dimension = 9
    assert (s.id, s.dimension, s.data) == (1, 9, [1.0, 2.0, 3.0, 4.0, 5.0])


def test_ops_class_cannot_be_instantiated():
    with pytest.raises(TypeError):
        Ops()


# ---- Stalk operations -------------------------------------------------------


# (values, dimension) -> valid length, seen through scale_stalk's result.
@pytest.mark.parametrize(
    "values, dimension, valid",
    [([1, 2, 3, 4, 5], 3, 3), ([1, 2, 3], 5, 3), ([1, 2, 3], -2, 0), ([], 4, 0), ([1, 2], 2, 2)],
)
def test_valid_length_is_the_smaller_of_dimension_and_values(values, dimension, valid):
    result = par.StalkData(42, 7)
    Ops.scale_stalk(stalk(values, dimension), 2.0, result)
    assert (result.id, result.dimension, result.data) == (42, valid, [2.0 * v for v in values[:valid]])


def test_add_and_scale_match_numpy_in_single_precision():
    rng = np.random.default_rng(3)
    for n in (0, 1, 3, 4, 5, 8, 37):  # full SSE vectors and every tail length
        a = rng.standard_normal(n).astype(np.float32)
        b = rng.standard_normal(n + 2).astype(np.float32)
        result = par.StalkData(9, 0)
        Ops.add_stalks(stalk(a), stalk(b), result)
        assert (result.id, result.dimension, result.data) == (9, n, f32(a + b[:n]))
        Ops.scale_stalk(stalk(a), 0.3, result)
        assert result.data == f32(np.float32(0.3) * a)


# (first, second, result) as positions in [a, b]; a has id 1, b id 2.
@pytest.mark.parametrize(
    "roles, expected",
    [
        pytest.param((0, 0, 0), [2.0, 4.0, 6.0], id="a+a->a"),
        pytest.param((0, 1, 0), [11.0, 22.0, 33.0], id="a+b->a"),
        pytest.param((0, 1, 1), [11.0, 22.0, 33.0], id="a+b->b"),
    ],
)
def test_add_may_write_into_an_argument(roles, expected):
    stalks = [stalk([1.0, 2.0, 3.0], stalk_id=1), stalk([10.0, 20.0, 30.0, 40.0, 50.0], stalk_id=2)]
    first, second, out = (stalks[i] for i in roles)
    Ops.add_stalks(first, second, out)
    assert (out.dimension, out.data) == (3, expected)
    assert out.id == roles[2] + 1


def test_scale_leaves_its_input_and_may_write_into_it():
    s = stalk([1.0, -2.0, 3.0], stalk_id=4)
    r = par.StalkData(8, 1)
    Ops.scale_stalk(s, 2.0, r)
    assert (s.data, r.id, r.dimension, r.data) == ([1.0, -2.0, 3.0], 8, 3, [2.0, -4.0, 6.0])
    Ops.scale_stalk(s, -1.0, s)
    assert (s.id, s.data) == (4, [-1.0, 2.0, -3.0])


def sequential_dot(a, b):
    total = np.float32(0)
    for x, y in zip(a, b):
        total = np.float32(total + np.float32(x * y))
    return float(total)


def test_dot_product_is_one_sequential_float_sum():
    rng = np.random.default_rng(8)
    a = (rng.standard_normal(101) * 1e3).astype(np.float32)
    b = (rng.standard_normal(90) * 1e-2).astype(np.float32)
    assert Ops.dot_product(stalk(a), stalk(b)) == sequential_dot(a, b[:90])
    assert Ops.dot_product(stalk(a, 10), stalk(b)) == sequential_dot(a[:10], b[:10])
    assert Ops.dot_product(par.StalkData(), par.StalkData()) == 0.0


@pytest.mark.parametrize(
    "values, dimension, expected_dim, expected",
    [
        ([3.0, 4.0], None, 2, f32([0.6, 0.8])),
        ([0.0, 0.0], None, 2, [0.0, 0.0]),
        ([3.0, 4.0, 100.0, 7.0], 2, 2, f32([0.6, 0.8])),
        ([1e-9, 0.0, 5.0], 2, 2, [float(np.float32(1e-9)), 0.0, 5.0]),  # norm <= 1e-8: untouched
        ([float("nan"), 1.0, 2.0], 1, 1, None),  # NaN norm: untouched
    ],
)
def test_normalize(values, dimension, expected_dim, expected):
    s = stalk(values, dimension, stalk_id=3)
    before = s.data
    Ops.normalize_stalk(s)
    assert (s.id, s.dimension) == (3, expected_dim)
    if expected is None:
        assert np.array_equal(s.data, before, equal_nan=True)
    else:
        assert s.data == expected


def test_normalize_matches_a_float32_reference():
    v = np.random.default_rng(1).standard_normal(13).astype(np.float32)
    norm = np.sqrt(np.float32(sequential_dot(v, v)), dtype=np.float32)
    s = stalk(v)
    Ops.normalize_stalk(s)
    assert s.data == f32(np.float32(np.float32(1) / norm) * v)


# ---- Spatial hash -----------------------------------------------------------


def point(x, y, z):
    p = sheaf.Point()
    p.x, p.y, p.z = x, y, z
    return p


def test_hash_lookup_order_and_neighbourhood():
    h = par.StalkSpatialHash()
    h.insert_stalk(10, point(1, 0, 0))
    h.insert_stalk(20, point(-1, 0, 0))
    h.insert_stalk(30, point(0, 0, 0))
    assert h.get_nearby_stalks(point(0, 0, 0)) == [20, 30, 10]
    h.insert_stalk(30, point(0.5, 0.5, 0.5))
    h.insert_stalk(-4, point(2.5, 0, 0))
    assert h.get_nearby_stalks(point(0.2, 0.1, 0.9)) == [20, 30, 30, 10]
    assert h.get_nearby_stalks(point(3.5, 0, 0)) == [-4]
    assert par.StalkSpatialHash(2.0).get_nearby_stalks(point(0, 0, 0)) == []


@pytest.mark.parametrize(
    "a, b, near",
    [
        ((0.5, 0.5, 0.5), (1.5, 0.5, 0.5), True),
        ((0.5, 0.5, 0.5), (2.5, 0.5, 0.5), False),
        ((-0.5, 0, 0), (0.5, 0, 0), True),
        ((-1.5, 0, 0), (0.5, 0, 0), False),
        ((float("nan"), 0, 0), (-1e30, 0, 0), True),  # both in cell -2^31
        ((float("nan"), 0, 0), (0, 0, 0), False),
    ],
)
def test_hash_cells_with_cell_size_one(a, b, near):
    h = par.StalkSpatialHash(1.0)
    h.insert_stalk(1, point(*a))
    assert (h.get_nearby_stalks(point(*b)) == [1]) is near


@pytest.mark.parametrize("size", [0.0, -2.0, 1e-9])
def test_tiny_and_negative_cell_sizes_become_one_millionth(size):
    h = par.StalkSpatialHash(size)
    h.insert_stalk(1, point(0, 0, 0))
    h.insert_stalk(2, point(1.5e-6, 0, 0))  # one cell of 1e-6 away
    h.insert_stalk(3, point(2.5e-6, 0, 0))  # two cells away
    assert h.get_nearby_stalks(point(0, 0, 0)) == [1, 2]


def test_cells_with_equal_keys_share_a_list():
    # (304, 50, 0) and (313, 85, 0) have the same key under the cell hash.
    h = par.StalkSpatialHash(1.0)
    h.insert_stalk(7, point(313.5, 85.5, 0.5))
    assert h.get_nearby_stalks(point(304.5, 50.5, 0.5)) == [7]


def test_hash_matches_brute_force_chebyshev_search():
    rng = random.Random(7)
    cells = [tuple(rng.randint(-5, 5) for _ in range(3)) for _ in range(300)]
    h = par.StalkSpatialHash(0.5)
    for i, c in enumerate(cells):
        h.insert_stalk(i, point(*(0.5 * v + 0.1 for v in c)))
    offsets = [(dx, dy, dz) for dx in (-1, 0, 1) for dy in (-1, 0, 1) for dz in (-1, 0, 1)]
    for _ in range(60):
        q = tuple(rng.randint(-6, 6) for _ in range(3))
        expected = [
            i for off in offsets for i, c in enumerate(cells) if c == tuple(a + b for a, b in zip(q, off))
        ]
        assert h.get_nearby_stalks(point(*(0.5 * v + 0.3 for v in q))) == expected


# ---- Builder ----------------------------------------------------------------


def test_builder_config_defaults():
    cfg = par.ParallelSheafConfig()
    assert (cfg.num_stalks, cfg.stalk_dimension, cfg.use_simd, cfg.num_threads) == (0, 0, True, 0)


@pytest.mark.parametrize(
    "n, d, t, message",
    [
        (-1, 0, 0, "num_stalks must be non-negative"),
        (-1, 0, -1, "num_stalks must be non-negative"),
        (0, -3, -1, "stalk_dimension must be non-negative"),
        (0, 0, -1, "num_threads must be non-negative"),
        (0, 0, 2**31 - 1, "num_threads exceeds the supported thread count"),
    ],
)
def test_builder_config_checks(n, d, t, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        par.ParallelSheafBuilder(builder_config(n, d, t))


def test_empty_builder():
    b = par.ParallelSheafBuilder(par.ParallelSheafConfig())
    assert b.get_stalks() == []
    b.build()
    assert b.get_stalks() == []


def test_builder_known_values():
    b = par.ParallelSheafBuilder(builder_config(3, 4))
    assert b.get_stalks() == []
    b.build()
    stalks = b.get_stalks()
    assert [(s.id, s.dimension) for s in stalks] == [(0, 4), (1, 4), (2, 4)]
    assert [s.data for s in stalks] == [
        f32([0.774, 0.015, 0.964, 0.653]),
        f32([0.861, 0.548, 0.135, 0.734]),
        f32([0.644, 0.709, 0.254, 0.719]),
    ]
    stalks[0].data = [0.0]
    assert b.get_stalks()[0].data == f32([0.774, 0.015, 0.964, 0.653])
    first = [(s.id, s.dimension, s.data) for s in b.get_stalks()]
    b.build()  # a rebuild gives the same stalks
    assert [(s.id, s.dimension, s.data) for s in b.get_stalks()] == first


def test_builder_values_follow_the_hash_formula():
    n, d = 40, 7
    b = par.ParallelSheafBuilder(builder_config(n, d))
    b.build()
    i = np.arange(n, dtype=np.uint64)[:, None]
    k = np.arange(d, dtype=np.uint64)[None, :]
    h = ((i + 1) * 0x9E3779B1) % 2**32
    m = ((k + 1) * 0x85EBCA77) % 2**32
    expected = ((h ^ m) % 1000).astype(np.float32) / np.float32(1000)
    assert np.array_equal(np.array([s.data for s in b.get_stalks()], dtype=np.float32), expected)


def test_builder_with_dimension_zero():
    b = par.ParallelSheafBuilder(builder_config(3, 0))
    b.build()
    assert [(s.id, s.dimension, s.data) for s in b.get_stalks()] == [(0, 0, []), (1, 0, []), (2, 0, [])]


THREADS = """
import ctypes, hashlib
from kavil_annex.sheaf import parallel as par
omp = ctypes.CDLL("libgomp.so.1")

def build(n, d, t):
    cfg = par.ParallelSheafConfig()
    cfg.num_stalks, cfg.stalk_dimension, cfg.num_threads = n, d, t
    b = par.ParallelSheafBuilder(cfg)
    b.build()
    digest = hashlib.sha256(repr([(s.id, s.dimension, s.data) for s in b.get_stalks()]).encode()).hexdigest()
    return digest, omp.omp_get_max_threads()
"""


def test_builder_stalks_do_not_depend_on_the_thread_count():
    result = run_python(
        THREADS
        + """
omp.omp_set_num_threads(6)
print(*build(50_000, 8, 0))  # left as it was
for t in (1, 2, 4):
    print(*build(50_000, 8, t))
"""
    )
    assert result.returncode == 0, result.stderr
    rows = [line.split() for line in result.stdout.splitlines()]
    assert [r[1] for r in rows] == ["6", "1", "2", "4"]
    assert len({r[0] for r in rows}) == 1


# ---- Benchmark --------------------------------------------------------------


@pytest.mark.parametrize("n, d, runs_addition", [(0, 0, False), (1, 8, False), (100, 0, False), (2, 1, True), (300, 16, True)])
def test_benchmark_echo_and_skip_rules(n, d, runs_addition):
    r = par.benchmark_parallel_sheaf(n, d, 0)
    assert (r.num_stalks, r.stalk_dim, r.num_threads) == (n, d, 0)
    assert r.sequential_time_ms >= 0 and r.parallel_time_ms >= 0 and r.simd_time_ms >= 0
    if not runs_addition:
        assert (r.simd_time_ms, r.speedup_simd) == (0.0, 1.0)
    for time, speedup in ((r.parallel_time_ms, r.speedup_parallel), (r.simd_time_ms, r.speedup_simd)):
        assert speedup == (r.sequential_time_ms / time if time > 0 else 1.0)


@pytest.mark.parametrize(
    "args, message",
    [
        ((10, -1, 0), "stalk_dim must be non-negative"),
        ((-1, -1, 0), "num_stalks must be non-negative"),
        ((0, 0, -1), "num_threads must be non-negative"),
        ((0, 0, 2**31 - 1), "num_threads exceeds the supported thread count"),
    ],
)
def test_benchmark_argument_checks(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        par.benchmark_parallel_sheaf(*args)


def test_benchmark_arguments_are_required():
    with pytest.raises(TypeError):
        par.benchmark_parallel_sheaf(10, 4)


def test_benchmark_leaves_its_thread_count_set():
    result = run_python(
        """
        import ctypes
        from kavil_annex.sheaf import parallel as par
        omp = ctypes.CDLL("libgomp.so.1")
        r = par.benchmark_parallel_sheaf(1000, 16, 2)
        print(r.num_threads, omp.omp_get_max_threads())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["2", "2"]


def test_gpu_benchmark_record_is_inert():
    r = sheaf.gpu.SheafGPUBenchmark()
    assert (r.cpu_time_ms, r.gpu_time_ms, r.speedup, r.num_stalks, r.stalk_dim) == (0.0, 0.0, 0.0, 0, 0)
    r.cpu_time_ms, r.speedup, r.stalk_dim = 2.5, 3.0, 16
    assert (r.cpu_time_ms, r.speedup, r.stalk_dim) == (2.5, 3.0, 16)
    b = par.SheafParallelBenchmark()
    assert (b.sequential_time_ms, b.speedup_parallel, b.num_threads) == (0.0, 0.0, 0)


# ---- Sizes from Python pass the allocation guard ------------------------------


def test_oversized_requests_raise_memory_error_before_allocating():
    # Under a 3 GiB address-space limit each request needs more than the
    # limit in total, though its first allocations would fit: refused at once,
    # the peak resident size stays small.
    result = run_python(
        """
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        from kavil_annex import sheaf
        par = sheaf.parallel

        def builder():
            cfg = par.ParallelSheafConfig()
            cfg.num_stalks, cfg.stalk_dimension = 20_000_000, 16
            par.ParallelSheafBuilder(cfg).build()

        def engine(use_parallel):
            cfg = sheaf.SheafConfig()
            cfg.use_parallel = use_parallel
            dims = [2**28] * 12 if use_parallel else [2**28, 2**27] * 8
            sheaf.SheafEngine(cfg).build_sheaf([sheaf.Point()] * len(dims), dims)

        for name, call in [
            ("stalk", lambda: par.StalkData(0, 2**31 - 1)),
            ("builder", builder),
            ("benchmark", lambda: par.benchmark_parallel_sheaf(20_000_000, 16, 0)),
            ("serial-engine", lambda: engine(False)),
            ("parallel-engine", lambda: engine(True)),
        ]:
            try:
                call()
                print(name, "allocated")
            except MemoryError:
                print(name, "refused")
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split()
    assert lines[:-1] == [
        "stalk", "refused", "builder", "refused", "benchmark", "refused",
        "serial-engine", "refused", "parallel-engine", "refused",
    ]
    assert int(lines[-1]) < 512 * 1024  # KiB
