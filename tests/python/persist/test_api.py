"""The kavil_persist surface: module frame, options, argument conversion, result dict."""
import importlib.util
import math
import pickle
import re

import numpy as np
import pytest

import kavil_persist as kp
from conftest import run_python

COMPUTE = [
    kp.compute_persistence,
    kp.compute_persistence_ph4,
    kp.compute_persistence_ph5,
    kp.compute_persistence_ph6,
    kp.compute_persistence_cohomology,
]
SQUARE = [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]


def options(**fields):
    o = kp.PersistenceOptions()
    for k, v in fields.items():
        setattr(o, k, v)
    return o


def test_frame_reexec_returns_the_cached_module():
    spec = importlib.util.find_spec("kavil_persist")
    assert importlib.util.module_from_spec(spec) is kp


@pytest.mark.parametrize(
    "enum, members",
    [
        (kp.PersistenceMode, {"EXACT": 0, "APPROX": 1}),
        (kp.PersistenceBackend, {"CPU_EXACT": 0, "CPU_ADAPTIVE_ACCELERATION": 1, "CUDA_HYBRID": 2}),
    ],
)
def test_enum_values_are_exported(enum, members):
    assert {k: int(v) for k, v in enum.__members__.items()} == members
    for name, value in members.items():
        assert getattr(kp, name) == getattr(enum, name)
        assert enum(value) == getattr(enum, name)
        assert getattr(enum, name).name == name
        assert pickle.loads(pickle.dumps(getattr(enum, name))) == getattr(enum, name)


def test_options_defaults_and_field_types():
    o = kp.PersistenceOptions()
    assert (o.mode, o.backend, o.max_dim, o.max_radius, o.threads, o.error_tolerance) == (
        kp.EXACT, kp.CPU_EXACT, 2, 1.0, 0, 1e-12)
    for field, value in [("max_dim", -1), ("threads", -1), ("mode", 1), ("backend", 0)]:
        with pytest.raises(TypeError):
            setattr(o, field, value)
    with pytest.raises(TypeError):
        kp.PersistenceOptions(max_dim=1)


@pytest.mark.parametrize(
    "points",
    [
        [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]],
        ((0, 0), (1, 0), (1, 1), (0, 1)),
        np.array(SQUARE, dtype=np.float32),
        np.array(SQUARE, dtype=np.int64),
        np.asfortranarray(np.array(SQUARE)),
        np.array(SQUARE, dtype=">f8"),
        np.array(SQUARE)[::1, ::1],
        np.array([[0, 0, 9], [1, 0, 9], [1, 1, 9], [0, 1, 9]], dtype=float)[:, :2],
        np.array([["0", "0"], ["1", "0"], ["1", "1"], ["0", "1"]]),
    ],
    ids=["lists", "int tuples", "float32", "int64", "fortran", "big-endian", "c float64", "strided", "numeric strings"],
)
def test_accepted_conversions_give_the_same_diagram(points):
    ref = kp.compute_persistence(np.array(SQUARE), options(max_dim=0, max_radius=1.5))
    got = kp.compute_persistence(points, options(max_dim=0, max_radius=1.5))
    assert got["pairs"] == ref["pairs"]
    assert got["pairs"] == [(0.0, 1.0, 0)] * 3 + [(0.0, math.inf, 0)]


@pytest.mark.parametrize(
    "points, exc, text",
    [
        ([1.0, 2.0, 3.0], ValueError, "points must be a 2D array"),
        (np.zeros(3), ValueError, "points must be a 2D array"),
        (np.zeros((2, 2, 2)), ValueError, "points must be a 2D array"),
        ("abc", ValueError, "points must be a 2D array"),
        (5.0, ValueError, "points must be a 2D array"),
        ([], ValueError, "points must be a 2D array"),
        ([[]], ValueError, "points cannot be empty"),
        (np.zeros((0, 3)), ValueError, "points cannot be empty"),
        (np.zeros((3, 0)), ValueError, "points cannot be empty"),
        ([[1.0, 2.0], [3.0]], ValueError, "points must be a 2D array-like object"),
        ([[0.0, math.nan]], ValueError, "points contain NaN or infinite values"),
        (np.array([[0.0, np.inf]], dtype=np.float32), ValueError, "points contain NaN or infinite values"),
        ([["a", "b"]], ValueError, "could not convert string to float"),
        ([[object(), 1.0]], TypeError, None),
    ],
)
def test_rejected_points(points, exc, text):
    for fn in COMPUTE:
        with pytest.raises(exc) as info:
            fn(points)
        if text is not None:
            assert text in str(info.value)


@pytest.mark.parametrize(
    "fields, text",
    [
        ({"max_radius": -0.5}, "max_radius must be finite and non-negative (inf allowed)"),
        ({"max_radius": math.nan}, "max_radius must be finite and non-negative (inf allowed)"),
        ({"max_radius": -math.inf}, "max_radius must be finite and non-negative (inf allowed)"),
        ({"error_tolerance": -1e-3}, "error_tolerance must be finite and non-negative"),
        ({"error_tolerance": math.inf}, "error_tolerance must be finite and non-negative"),
        ({"error_tolerance": math.nan}, "error_tolerance must be finite and non-negative"),
    ],
)
def test_options_are_checked_before_points(fields, text):
    for fn in COMPUTE:
        with pytest.raises(ValueError, match=None) as info:
            fn([[math.nan]], options(**fields))  # the points are bad too
        assert str(info.value) == text


def test_options_must_be_persistence_options():
    with pytest.raises(TypeError):
        kp.compute_persistence(SQUARE, {"max_dim": 1})
    with pytest.raises(TypeError):
        kp.compute_persistence(SQUARE, None)


def test_inf_radius_is_the_full_filtration():
    r = kp.compute_persistence([[0.0], [1.0], [3.0]], options(max_radius=math.inf, max_dim=0))
    assert r["pairs"] == [(0.0, 1.0, 0), (0.0, 2.0, 0), (0.0, math.inf, 0)]
    assert r["betti_numbers"] == [1]


def test_a_full_radius_graph_beyond_memory_is_refused_at_once():
    """Every pair of 200000 points would be an edge: refused before anything is
    allocated, under a 3 GiB address-space limit so that a failed check
    cannot hurt the machine, with a MemoryError that is also the RuntimeError
    it used to be, saying what was needed and what was left."""
    result = run_python(
        """
        import math, resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import numpy as np
        import kavil_persist as kp
        o = kp.PersistenceOptions()
        o.max_radius = math.inf
        o.max_dim = 1
        try:
            kp.compute_persistence(np.zeros((200000, 2)), o)
            print("returned")
        except RuntimeError as e:
            print(type(e).__name__, isinstance(e, MemoryError), e)
        """
    )
    found = re.fullmatch(
        r"PersistenceMemoryError True the radius graph needs [0-9.]+ GB, more than the ([0-9.]+) GB available",
        result.stdout.strip(),
    )
    assert found, result.stdout + result.stderr
    assert float(found[1]) < 3.2  # what the interpreter leaves of the limit


def test_refused_input_raises_with_the_cause():
    with pytest.raises(RuntimeError, match="too large for safe distance arithmetic"):
        kp.compute_persistence([[0.0], [4e153]])
    with pytest.raises(RuntimeError, match="rounded filtration key"):
        kp.compute_persistence([[0.0], [1e13], [2e13]], options(max_radius=math.inf, max_dim=1))


def test_result_dict_keys_order_and_types():
    r = kp.compute_persistence(SQUARE, options(max_radius=1.2, max_dim=0))
    assert list(r) == ["pairs", "betti_numbers", "diagnostics"]
    d = r["diagnostics"]
    assert list(d) == ["elapsed_ms", "operations", "pairs", "memory_bytes", "backend", "mode",
                       "approximation_applied", "approximation_tolerance"]
    types = [float, int, int, int, int, int, bool, float]
    assert [type(v) for v in d.values()] == types
    assert d["pairs"] == len(r["pairs"]) == d["operations"]
    assert d["memory_bytes"] == 8 * (8 + 4 * len(r["pairs"]))
    for birth, death, dim in r["pairs"]:
        assert type(birth) is float and type(death) is float and type(dim) is int
    assert all(type(b) is int for b in r["betti_numbers"])


def test_variants_report_backend_and_clamp_nothing_visible():
    base = kp.compute_persistence(SQUARE)
    assert base["diagnostics"]["backend"] == 0
    assert kp.compute_persistence_cohomology(SQUARE)["diagnostics"]["backend"] == 1
    o = options(backend=kp.CUDA_HYBRID, mode=kp.APPROX)
    r = kp.compute_persistence_ph4(SQUARE, o)
    assert (r["diagnostics"]["backend"], r["diagnostics"]["mode"]) == (2, 1)
    assert r["diagnostics"]["approximation_applied"] is True
    for fn in COMPUTE:
        assert fn(SQUARE)["pairs"] == base["pairs"]


def test_approx_mode_drops_short_pairs():
    pts = [[0.0], [1e-4], [1.0]]
    exact = kp.compute_persistence(pts, options(max_radius=5.0, max_dim=0, error_tolerance=1e-3))
    approx = kp.compute_persistence(pts, options(max_radius=5.0, max_dim=0, error_tolerance=1e-3, mode=kp.APPROX))
    assert len(exact["pairs"]) == 3
    assert [p[1] for p in approx["pairs"]] == [1.0 - 1e-4, math.inf]
