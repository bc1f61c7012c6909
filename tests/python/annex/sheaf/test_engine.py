"""kavil_annex.sheaf: engine configuration, layout checks, queries, the
hardware report and stalk positions."""
import os

import numpy as np
import pytest

from conftest import run_python
from kavil_annex import sheaf

NOT_BUILT = "SheafEngine::buildSheaf must be called before computation"
BAD_CONFIG = "SheafConfig contains an invalid negative or zero field"


def config(**fields):
    cfg = sheaf.SheafConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def points(n):
    return [sheaf.Point() for _ in range(n)]


def f32(values):
    return [float(v) for v in np.asarray(values, dtype=np.float32)]


def test_records_have_their_defaults():
    cfg = sheaf.SheafConfig()
    assert (cfg.num_stalks, cfg.stalk_dimension, cfg.use_parallel, cfg.use_simd, cfg.num_threads) == (0, 0, True, True, 0)
    assert (cfg.gpu_batch_size, cfg.use_memory_pool, cfg.memory_pool_size) == (256, True, 67108864)
    result = sheaf.SheafResult()
    assert (result.cohomology, result.computation_time_ms, result.success) == ([], 0.0, False)
    info = sheaf.SheafHardwareInfo()
    assert (info.has_gpu, info.has_avx512, info.has_avx2, info.num_cores) == (False, False, False, 0)


def test_result_list_field_is_a_copy():
    result = sheaf.SheafResult()
    result.cohomology = [1.0, 2.0]
    result.cohomology.append(3.0)
    assert result.cohomology == [1.0, 2.0]


@pytest.mark.parametrize(
    "fields",
    [
        {"num_stalks": -1},
        {"stalk_dimension": -1},
        {"num_threads": -1},
        {"gpu_batch_size": 0},
        {"gpu_batch_size": -7},
        {"num_stalks": -1, "num_threads": 10**6},  # the sign check comes first
    ],
)
def test_invalid_config_is_refused_at_construction(fields):
    with pytest.raises(ValueError, match=f"^{BAD_CONFIG}$"):
        sheaf.SheafEngine(config(**fields))


def test_thread_count_above_the_cap_is_refused():
    with pytest.raises(ValueError, match="^num_threads exceeds the supported thread count$"):
        sheaf.SheafEngine(config(num_threads=2**31 - 1))


def test_fields_no_operation_reads_are_accepted_and_kept():
    cfg = config(memory_pool_size=0, use_memory_pool=False, use_simd=False)
    sheaf.SheafEngine(cfg).build_sheaf(points(2), [1, 2])
    assert (cfg.memory_pool_size, cfg.use_memory_pool, cfg.use_simd) == (0, False, False)


def test_engine_copies_its_configuration():
    cfg = config(num_stalks=2)
    engine = sheaf.SheafEngine(cfg)
    cfg.num_stalks = 3
    engine.build_sheaf(points(2), [1, 1])
    with pytest.raises(ValueError, match="stalk count"):
        engine.build_sheaf(points(3), [1, 1, 1])


@pytest.mark.parametrize(
    "fields, n_points, dims, message",
    [
        ({"num_stalks": 5, "stalk_dimension": 4}, 2, [4], "stalk_positions and stalk_dimensions sizes differ"),
        ({"num_stalks": 2, "stalk_dimension": 4}, 3, [1, 2, -1], "stalk count does not match SheafConfig::num_stalks"),
        ({"stalk_dimension": 4}, 2, [4, 5], "stalk dimensions do not match SheafConfig::stalk_dimension"),
        ({"stalk_dimension": 4}, 2, [4, -1], "stalk dimensions do not match SheafConfig::stalk_dimension"),
        ({}, 3, [4, -1, 2], "Stalk dimensions must be non-negative"),
        ({"num_stalks": 1}, 0, [], "stalk count does not match SheafConfig::num_stalks"),
    ],
)
def test_build_checks_run_in_order(fields, n_points, dims, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        sheaf.SheafEngine(config(**fields)).build_sheaf(points(n_points), dims)


@pytest.mark.parametrize("call", [lambda e: e.compute_cohomology([]), lambda e: e.apply_morphism(0, 0, [])])
def test_queries_before_a_build_raise(call):
    with pytest.raises(RuntimeError, match=f"^{NOT_BUILT}$"):
        call(sheaf.SheafEngine())


def test_empty_layout():
    engine = sheaf.SheafEngine()
    engine.build_sheaf([], [])
    result = engine.compute_cohomology([])
    assert (result.cohomology, result.success) == ([], True)
    with pytest.raises(IndexError, match="^stalk id is out of range$"):
        engine.apply_morphism(0, 0, [])


@pytest.mark.parametrize("use_parallel", [True, False])
def test_cohomology_returns_the_cocycle_in_single_precision(use_parallel):
    engine = sheaf.SheafEngine(config(use_parallel=use_parallel))
    engine.build_sheaf(points(2), [2, 3])
    with pytest.raises(ValueError, match="^cocycle length does not match total stalk dimension$"):
        engine.compute_cohomology([0.0] * 4)
    cocycle = [0.1, -2.5, 1e-3, 3.0e38, 7.0]
    result = engine.compute_cohomology(cocycle)
    assert result.cohomology == f32(cocycle)
    assert result.success and result.computation_time_ms >= 0.0


A, B = 0.1, -4.0


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0, 1, [A, B]), ValueError, "No restriction map is registered between the requested stalks"),
        ((0, 1, []), ValueError, "No restriction map is registered between the requested stalks"),
        ((2, 0, [A]), IndexError, "stalk id is out of range"),
        ((0, -1, [A]), IndexError, "stalk id is out of range"),
        ((-1, 5, [A]), IndexError, "stalk id is out of range"),
        ((1, 1, [A, B]), ValueError, "morphism input length does not match the stalk dimension"),
    ],
)
def test_apply_morphism_errors(args, error, message):
    engine = sheaf.SheafEngine()
    engine.build_sheaf(points(2), [2, 3])
    with pytest.raises(error, match=f"^{message}$"):
        engine.apply_morphism(*args)


def test_apply_morphism_is_the_identity_on_a_stalk():
    engine = sheaf.SheafEngine()
    engine.build_sheaf(points(2), [2, 3])
    assert engine.apply_morphism(0, 0, [A, B]) == f32([A, B])
    assert engine.apply_morphism(1, 1, [1, 2, 3]) == [1.0, 2.0, 3.0]


# A failure at any step leaves the built layout in force.  Dimensions that no
# memory can hold are refused before anything is allocated, on the serial
# path and on the builder's path (equal dimensions) alike.
HUGE = [2**31 - 1] * 10_000


@pytest.mark.parametrize(
    "fields, first, bad_points, bad_dims, error",
    [
        ({"use_parallel": False}, [2, 3], 10_000, HUGE, MemoryError),
        ({}, [2, 3], 10_000, HUGE, MemoryError),
        ({}, [2, 3], 2, [1, 2, 3], ValueError),
        ({"stalk_dimension": 2}, [2, 2], 2, [2, 3], ValueError),
        ({}, [2, 3], 2, [4, -1], ValueError),
    ],
)
def test_failed_build_keeps_the_previous_layout(fields, first, bad_points, bad_dims, error):
    engine = sheaf.SheafEngine(config(**fields))
    engine.build_sheaf(points(2), first)
    with pytest.raises(error):
        engine.build_sheaf(points(bad_points), bad_dims)
    assert engine.compute_cohomology([1.0] * sum(first)).success
    assert engine.apply_morphism(1, 1, [2.0] * first[1]) == [2.0] * first[1]
    with pytest.raises(IndexError):
        engine.apply_morphism(2, 2, [1.0])


def test_a_later_build_replaces_the_layout():
    engine = sheaf.SheafEngine()
    engine.build_sheaf(points(2), [2, 3])
    engine.build_sheaf(points(3), [1, 1, 1])
    assert engine.compute_cohomology([1.0, 2.0, 3.0]).cohomology == [1.0, 2.0, 3.0]
    assert engine.apply_morphism(2, 2, [5.0]) == [5.0]


def test_engine_leaves_the_thread_count_as_the_layout_path_decides():
    result = run_python(
        """
        import ctypes
        from kavil_annex import sheaf
        omp = ctypes.CDLL("libgomp.so.1")
        omp.omp_set_num_threads(5)

        def build(dims, **fields):
            cfg = sheaf.SheafConfig()
            for k, v in fields.items():
                setattr(cfg, k, v)
            sheaf.SheafEngine(cfg).build_sheaf([sheaf.Point() for _ in dims], dims)
            return omp.omp_get_max_threads()

        print(build([2, 3], num_threads=3))                      # unequal: serial path
        print(build([2, 2], num_threads=3, use_parallel=False))  # serial path
        print(build([2, 2], num_threads=0))                      # parallel, count left alone
        print(build([2, 2], num_threads=3))                      # parallel: set and kept
        print(build([], num_threads=2))                          # also for no stalks
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["5", "5", "5", "3", "2"]


def test_hardware_report():
    info = sheaf.detect_sheaf_hardware()
    assert (info.has_gpu, info.has_avx512, info.has_avx2) == (False, False, False)
    assert info.num_cores == os.cpu_count()
    assert repr(info) == f"SheafHardwareInfo(gpu=0, avx512=0, avx2=0, cores={os.cpu_count()})"
    info.has_gpu, info.has_avx2, info.num_cores = True, True, -5
    assert repr(info) == "SheafHardwareInfo(gpu=1, avx512=0, avx2=1, cores=-5)"


def test_point_fields_are_single_precision():
    p = sheaf.Point()
    assert (p.x, p.y, p.z) == (0.0, 0.0, 0.0)
    p.x, p.y, p.z = 0.1, 2.5, -3.0
    assert (p.x, p.y, p.z) == (float(np.float32(0.1)), 2.5, -3.0)


@pytest.mark.parametrize("coords", [(0.0, 0.0, 0.0), (1.0, 2.5, -3.0), (0.1, -1e-7, 1e30), (float("inf"), -float("inf"), 123456.789)])
def test_point_repr_is_printf_fixed(coords):
    p = sheaf.Point()
    p.x, p.y, p.z = coords
    expected = ", ".join("%f" % float(np.float32(c)) for c in coords)
    assert repr(p) == f"Point({expected})"
    if coords == (1.0, 2.5, -3.0):
        assert repr(p) == "Point(1.000000, 2.500000, -3.000000)"
