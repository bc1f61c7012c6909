"""Calls that were answered wrongly or refused in words that name nothing:
each row's answer now, and the object or file the call leaves as it was.
Also every array parameter refusing None, and paths that are not UTF-8
given as str, saved and read back by kavil and by NumPy."""
import inspect
import io
import os
import re
import types
from types import SimpleNamespace as NS

import numpy as np
import pytest

import kavil_annex
import kavil_geom as kg
import kavil_persist
from kavil_annex import algorithms, filtration, memory, npy, serialization, simd_nn
from kavil_annex.sheaf import parallel

OLD = np.arange(5.0)


def old_file(tmp_path, **extra):
    """A file NumPy wrote, which a refused save must leave as it was."""
    path = tmp_path / "old.npy"
    np.save(path, OLD)
    return NS(path=str(path), folder=tmp_path, **extra)


def old_file_kept(c):
    assert np.array_equal(np.load(c.path), OLD)
    assert os.listdir(c.folder) == ["old.npy"]  # no temporary left beside it


def edited(shape):
    """The old file read back, its header then given another shape."""
    def prepare(tmp_path):
        c = old_file(tmp_path)
        c.array = npy.load_npy(c.path)
        c.array.header.shape = shape
        return c
    return prepare


def same_error_as_to_numpy(c, error):
    with pytest.raises(RuntimeError) as e:
        c.array.to_numpy()
    assert str(e.value) == str(error)


def used_pool(_):
    c = NS(pool=memory.RawArrayPool(4096))
    c.block = c.pool.allocate(100)  # 128 bytes counted
    return c


def pool_totals(total, peak):
    def check(c):
        assert (c.pool.total_allocated, c.pool.peak_utilization) == (total, peak)
    return check


def pool_reset_with_a_stale_capsule(_):
    c = NS(pool=memory.RawArrayPool(4096))
    c.stale = c.pool.allocate(100)
    c.pool.reset()
    c.live = c.pool.allocate(64)
    return c


def stale_capsule_refused_and_live_one_released(c):
    assert (c.pool.total_allocated, c.pool.peak_utilization) == (64, 128)
    with pytest.raises(TypeError, match="^ptr was released already$"):
        c.pool.deallocate(c.stale, 100)
    c.pool.deallocate(c.live, 64)
    assert c.pool.total_allocated == 0


def capsule_of_another_pool(_):
    c = NS(other=memory.RawArrayPool(4096), pool=memory.RawArrayPool(4096))
    c.foreign = c.other.allocate(100)
    c.pool.allocate(64)  # 64 counted; 64 - 100 would wrap
    return c


def foreign_capsule_counted_as_released(c):
    assert (c.pool.total_allocated, c.other.total_allocated) == (0, 128)
    with pytest.raises(TypeError, match="^ptr was released already$"):
        c.other.deallocate(c.foreign, 100)


def point(x, y, z):
    p = kavil_annex.sheaf.Point()
    p.x, p.y, p.z = x, y, z
    return p


def infinite_cells_as_before(c):
    # Every finite coordinate over an infinite size is 0: one cell holds them all.
    c.result.insert_stalk(1, point(0, 0, 0))
    c.result.insert_stalk(2, point(1e30, -1e30, 5))
    assert c.result.get_nearby_stalks(point(-7, 3, 1e20)) == [1, 2]


def nothing(_):
    return NS()


def no_state(_):
    pass


def the_answer_of_str_types(c):
    expected = kavil_persist.update_persistence([("add", [0]), ("add", [1]), ("add", [0, 1])])
    assert (c.result["pairs"], c.result["betti_numbers"]) == (expected["pairs"], expected["betti_numbers"])


def points_with_nan(_):
    c = NS(points=np.array([[0.0, 1.0], [np.nan, 2.0]]))
    c.before = c.points.copy()
    return c


def points_unchanged(c):
    np.testing.assert_array_equal(c.points, c.before)


# (id, prepare(tmp_path) -> c, call(c), (exception, exact message or None) or
# None for a return, check(c) with the return in c.result)
ROWS = [
    # RawArrayPool.total_allocated never goes below zero.
    ("pool: None", used_pool, lambda c: c.pool.deallocate(None, 5), None, pool_totals(128, 128)),
    ("pool: more than was handed out", used_pool, lambda c: c.pool.deallocate(c.block, 10**6), None,
     pool_totals(0, 128)),
    ("pool: capsule from before reset", pool_reset_with_a_stale_capsule, lambda c: c.pool.deallocate(c.stale, 100),
     (TypeError, "ptr was released already"), stale_capsule_refused_and_live_one_released),
    ("pool: capsule of another pool", capsule_of_another_pool, lambda c: c.pool.deallocate(c.foreign, 100), None,
     foreign_capsule_counted_as_released),
    # save_npy refuses data that do not fill the header, before the file is opened.
    ("save_npy: default NpyArray", lambda t: old_file(t, array=npy.NpyArray()),
     lambda c: npy.save_npy(c.path, c.array), (RuntimeError, "NPY data size does not match the header"),
     old_file_kept),
    ("save_npy: shape edited longer", edited([6]), lambda c: npy.save_npy(c.path, c.array),
     (RuntimeError, "NPY data size does not match the header"), old_file_kept),
    ("save_npy: shape edited shorter", edited([2, 2]), lambda c: npy.save_npy(c.path, c.array),
     (RuntimeError, "NPY data size does not match the header"), old_file_kept),
    ("save_npy: shape overflowing", edited([2**62, 4]), lambda c: npy.save_npy(c.path, c.array),
     (RuntimeError, "NPY array size overflows 64 bits"), old_file_kept),
    # None is no array.
    ("save_numpy_to_npy: None", old_file, lambda c: npy.save_numpy_to_npy(c.path, None), (TypeError, None),
     old_file_kept),
    ("relu: None", nothing, lambda c: simd_nn.relu(None), (TypeError, None), no_state),
    ("batch_filter_values: None", nothing, lambda c: filtration.batch_filter_values(None, 0, 1, 0.0),
     (TypeError, None), no_state),
    # A NaN cell size is refused; infinity is taken as before.
    ("StalkSpatialHash: NaN", nothing, lambda c: parallel.StalkSpatialHash(float("nan")),
     (ValueError, "cell_size must not be NaN"), no_state),
    ("StalkSpatialHash: infinity", nothing, lambda c: parallel.StalkSpatialHash(float("inf")), None,
     infinite_cells_as_before),
    # An event type that is no text is refused naming its type.
    ("update_persistence: float type", nothing, lambda c: kavil_persist.update_persistence([(1.5, [0])]),
     (RuntimeError, "event type must be a str, bytes or bytearray, not float"), no_state),
    ("update_persistence: None type", nothing, lambda c: kavil_persist.update_persistence([("add", [0]), (None, [1])]),
     (RuntimeError, "event type must be a str, bytes or bytearray, not NoneType"), no_state),
    ("update_persistence: list type", nothing, lambda c: kavil_persist.update_persistence([(["add"], [0])]),
     (RuntimeError, "event type must be a str, bytes or bytearray, not list"), no_state),
    ("update_persistence: bytes types", nothing,
     lambda c: kavil_persist.update_persistence([(b"add", [0]), (bytearray(b"add"), [1]), (b"add", [1, 0])]),
     None, the_answer_of_str_types),
    ("update_persistence: str without UTF-8", nothing, lambda c: kavil_persist.update_persistence([("\ud800", [0])]),
     (ValueError, "event type must be 'add' or 'remove'"), no_state),
    # The annex's distance and neighbour refusals say why, in kavil_geom's words.
    ("pairwise_distances_f64: NaN", points_with_nan, lambda c: algorithms.pairwise_distances_f64(c.points),
     (RuntimeError, "pairwise_distances_f64 failed: points must contain only finite values"), points_unchanged),
    ("knn_f64: NaN", points_with_nan, lambda c: algorithms.knn_f64(c.points, 1),
     (RuntimeError, "knn_f64 failed: points must contain only finite values"), points_unchanged),
]


@pytest.mark.parametrize("prepare, call, outcome, check", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_answer_and_state_left(tmp_path, prepare, call, outcome, check):
    c = prepare(tmp_path)
    if outcome is None:
        c.result = call(c)
    else:
        error, message = outcome
        with pytest.raises(error) as e:
            call(c)
        if message is not None:
            assert str(e.value) == message
        if isinstance(getattr(c, "array", None), npy.NpyArray):
            same_error_as_to_numpy(c, e.value)
    check(c)


def test_save_npy_to_memory_still_writes_what_save_npy_refuses():
    # The header NumPy writes for a 0-dimensional float64 array, with no data.
    numpy_file = io.BytesIO()
    np.save(numpy_file, np.float64(0))
    assert bytes(npy.save_npy_to_memory(npy.NpyArray())) == numpy_file.getvalue()[:128]


# --- None at every array parameter ---------------------------------------------

P32 = np.array([[0, 0], [3, 4], [6, 8]], np.float32)
P64 = P32.astype(np.float64)
DIAGRAM = np.array([[0.0, 1.0], [0.5, 2.0]])


def conv(suffix):
    config = getattr(kg, "DiagramConvConfigDiagramConv1D" + suffix)()
    config.in_channels, config.out_channels, config.kernel_size = 2, 3, 3
    return getattr(kg, "DiagramConv1D" + suffix)(config).forward


def conv_arguments(dtype):
    births = np.linspace(0, 1, 10).reshape(2, 5)
    diagram = np.stack([births, births + 1, np.zeros((2, 5))], axis=-1)
    return dict(diagram=diagram.astype(dtype), features=np.ones((2, 2, 5), dtype), batch_size=2, n_pairs=5)


def geom_classes(suffix, dtype):
    p = P32 if dtype is np.float32 else P64
    return {
        f"DistanceMatrixComputer{suffix}.compute": (
            lambda: getattr(kg, "DistanceMatrixComputer" + suffix)().compute, dict(points=p, n_points=3, dim=2)),
        f"DistanceMatrixComputer{suffix}.compute_pairwise": (
            lambda: getattr(kg, "DistanceMatrixComputer" + suffix)().compute_pairwise,
            dict(set_a=p, n_a=3, set_b=p, n_b=3, dim=2)),
        f"KNNComputer{suffix}.compute": (
            lambda: getattr(kg, "KNNComputer" + suffix)().compute, dict(points=p, n_points=3, dim=2)),
        f"KNNComputer{suffix}.compute_query": (
            lambda: getattr(kg, "KNNComputer" + suffix)().compute_query,
            dict(reference=p, n_ref=3, queries=p, n_query=3, dim=2)),
        f"MapperAlgorithm{suffix}.compute": (
            lambda: getattr(kg, "MapperAlgorithm" + suffix)().compute, dict(point_cloud=p, n_points=3, dim=2)),
        f"DiagramConv1D{suffix}.forward": (lambda: conv(suffix), conv_arguments(dtype)),
    }


def annex_diagram_functions():
    calls = {}
    for suffix, dtype in (("f32", np.float32), ("f64", np.float64)):
        for name in ("compute_landscape", "compute_persistence_image", "compute_betti_curve"):
            calls[f"algorithms.{name}_{suffix}"] = (
                lambda n=f"{name}_{suffix}": getattr(algorithms, n), dict(diagram=DIAGRAM.astype(dtype)))
        p = P32 if dtype is np.float32 else P64
        calls[f"algorithms.pairwise_distances_{suffix}"] = (
            lambda s=suffix: getattr(algorithms, "pairwise_distances_" + s), dict(points=p))
        calls[f"algorithms.knn_{suffix}"] = (lambda s=suffix: getattr(algorithms, "knn_" + s), dict(points=p, k=1))
    return calls


# "module.qualified name" -> (the callable, fresh valid keyword arguments); every
# parameter annotated as an array is tried with None.
ARRAY_CALLS = {
    "kavil_geom.pairwise_distances": (lambda: kg.pairwise_distances, dict(points=P32, n_points=3, dim=2)),
    "kavil_geom.knn": (lambda: kg.knn, dict(points=P32, n_points=3, dim=2, k=1)),
    **{"kavil_geom." + k: v for k, v in geom_classes("F", np.float32).items()},
    **{"kavil_geom." + k: v for k, v in geom_classes("D", np.float64).items()},
    **{"kavil_annex." + k: v for k, v in annex_diagram_functions().items()},
    "kavil_annex.filtration.batch_filter_values": (
        lambda: filtration.batch_filter_values, dict(values=np.arange(4.0), start_dim=0, end_dim=1, threshold=0.5)),
    "kavil_annex.filtration.sort_pairs_by_birth": (lambda: filtration.sort_pairs_by_birth, dict(pairs=DIAGRAM)),
    "kavil_annex.simd_nn.batch_norm": (lambda: simd_nn.batch_norm, dict(data=np.arange(4.0), mean=1.0, std_inv=2.0)),
    **{f"kavil_annex.simd_nn.{n}": (lambda n=n: getattr(simd_nn, n), dict(data=np.arange(4.0)))
       for n in ("relu", "sigmoid", "tanh", "softmax")},
}


def array_parameters():
    """(qualified name, parameter) of every parameter whose signature shows an
    array, found by walking the three modules."""
    found = set()

    def visit(prefix, namespace):
        for name, value in vars(namespace).items():
            if isinstance(value, types.ModuleType) and value.__name__.startswith("kavil"):
                visit(value.__name__, value)
            elif isinstance(value, type) and value.__module__.startswith("kavil"):
                visit(f"{prefix}.{name}", value)
            elif callable(value) and not name.startswith("__"):
                signature = (inspect.getdoc(value) or "").split("\n", 1)[0]
                for parameter in re.findall(r"(\w+): typing\.Annotated\[numpy\.typing\.ArrayLike", signature):
                    found.add((f"{prefix}.{name}", parameter))

    for module in (kavil_persist, kg, kavil_annex):
        visit(module.__name__, module)
    return sorted(found)


# Tried with None, and with the file it would replace, on its own below.
WITH_A_FILE = {"kavil_annex.npy.save_numpy_to_npy"}


def test_the_table_covers_every_array_parameter():
    assert {name for name, _ in array_parameters()} == set(ARRAY_CALLS) | WITH_A_FILE


@pytest.mark.parametrize("name, parameter", [p for p in array_parameters() if p[0] not in WITH_A_FILE],
                         ids=lambda v: v)
def test_none_at_an_array_parameter_is_a_type_error(name, parameter):
    function, arguments = ARRAY_CALLS[name]
    function()(**{k: v.copy() if isinstance(v, np.ndarray) else v for k, v in arguments.items()})  # accepted
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function()(**{**arguments, parameter: None})


def test_none_array_leaves_the_file_it_would_replace(tmp_path):
    c = old_file(tmp_path)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        npy.save_numpy_to_npy(c.path, None)
    old_file_kept(c)
    npy.save_numpy_to_npy(c.path, [1.0])
    assert np.array_equal(np.load(c.path), [1.0])


# --- paths that are not UTF-8, given as str ------------------------------------

def test_a_str_path_with_surrogate_escapes_is_saved_and_read_back_by_kavil_and_numpy(tmp_path):
    # What os.listdir returns for the name b"caf\xe9-\xff.npy".
    raw = b"caf\xe9-\xff.npy"
    path = os.fsdecode(os.path.join(bytes(tmp_path), raw))
    assert "\udce9" in path and "\udcff" in path
    values = np.arange(6.0).reshape(2, 3)

    npy.save_numpy_to_npy(path, values)  # kavil writes, both read
    assert os.listdir(bytes(tmp_path)) == [raw]
    assert np.array_equal(np.load(path), values)
    assert np.array_equal(npy.load_npy_to_numpy(path), values)
    assert np.array_equal(npy.load_npy(os.fsencode(path)).to_numpy(), values)

    np.save(path, values * 2)  # NumPy writes, both read
    assert np.array_equal(npy.load_npy(path).to_numpy(), values * 2)
    npy.save_npy(path, npy.load_npy_from_memory(npy.save_npy_to_memory(npy.load_npy(path))))
    assert np.array_equal(np.load(path), values * 2)
    assert os.listdir(bytes(tmp_path)) == [raw]

    missing = os.fsdecode(os.path.join(bytes(tmp_path), b"gone-\xfe.npy"))
    with pytest.raises(RuntimeError) as e:
        npy.load_npy(missing)
    assert str(e.value) == "Cannot open file for reading: " + os.fsencode(missing).decode("utf-8", "backslashreplace")


@pytest.mark.parametrize(
    "call",
    [
        lambda p: npy.save_numpy_to_npy(p, [1.0]),
        lambda p: npy.save_npy(p, npy.load_npy_from_memory(npy.save_npy_to_memory(npy.NpyArray()) + [0] * 8)),
        lambda p: npy.load_npy(p),
        lambda p: npy.load_npy_to_numpy(p),
    ],
    ids=["save_numpy_to_npy", "save_npy", "load_npy", "load_npy_to_numpy"],
)
def test_a_surrogate_that_escapes_no_byte_is_refused_as_os_fsencode_refuses_it(tmp_path, call):
    path = str(tmp_path / "x\ud800.npy")
    with pytest.raises(UnicodeEncodeError):
        os.fsencode(path)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call, refusal",
    [
        (lambda m, p: m.load_from_file(p, "s", serialization.SerializationFormat.BINARY),
         "mmap not supported on this platform"),
        (lambda m, p: m.save_to_file(p, "s", b"x", serialization.SerializationFormat.BINARY),
         "Save to file failed: Schema not found: s"),
    ],
    ids=["load_from_file", "save_to_file"],
)
def test_the_serialization_managers_paths_take_escaped_str_and_still_no_bytes(tmp_path, call, refusal):
    # The path now reaches the manager, which refuses the call as for any path.
    manager = serialization.SerializationManager.instance()
    path = os.fsdecode(os.path.join(bytes(tmp_path), b"frame-\xff.bin"))
    with pytest.raises(RuntimeError) as e:
        call(manager, path)
    assert str(e.value) == refusal
    with pytest.raises(TypeError):
        call(manager, os.fsencode(path))
    assert os.listdir(tmp_path) == []
