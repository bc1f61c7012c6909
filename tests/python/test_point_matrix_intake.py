"""The point-matrix intake shared by the three modules: what each call site refuses, in which words, and what it accepts."""
import math
import re

import numpy as np
import pytest
from conftest import run_calls, run_python

import kavil_annex
import kavil_geom
import kavil_persist

a = kavil_annex.algorithms
g = kavil_geom
f32, f64 = np.float32, np.float64
GOOD = np.arange(12, dtype=f64).reshape(3, 4)
WITH_NAN = np.where(np.arange(12) == 11, math.nan, 0.0).reshape(3, 4)

# (call site, call, message): each site keeps its own wording.
REFUSED = [
    ("annex points rank 1", lambda: a.pairwise_distances_f32(np.zeros(3, f32)), "points must be a 2D array (n, dim)"),
    ("annex points rank 3", lambda: a.knn_f64(np.zeros((2, 2, 2)), 1), "points must be a 2D array (n, dim)"),
    ("annex diagram 3 wide", lambda: a.compute_landscape_f32(np.zeros((3, 3), f32)), "diagram must be shape (N, 2)"),
    ("annex diagram rank 1", lambda: a.compute_persistence_image_f64(np.zeros(4)), "diagram must be shape (N, 2)"),
    ("annex diagram rank 3", lambda: a.compute_betti_curve_f32(np.zeros((2, 2, 2), f32)),
     "diagram must be shape (N, 2)"),
    ("persist rank 3", lambda: kavil_persist.compute_persistence(np.zeros((2, 2, 2))), "points must be a 2D array"),
    ("persist no rows", lambda: kavil_persist.compute_persistence(np.zeros((0, 3))), "points cannot be empty"),
    ("persist no columns", lambda: kavil_persist.compute_persistence_ph4(np.zeros((3, 0))), "points cannot be empty"),
    ("persist NaN", lambda: kavil_persist.compute_persistence([[0.0, math.nan]]),
     "points contain NaN or infinite values"),
    ("persist float32 inf", lambda: kavil_persist.compute_persistence_ph5(np.array([[0.0, math.inf]], f32)),
     "points contain NaN or infinite values"),
    ("persist engine NaN", lambda: kavil_persist.PH5PH6Engine().compute_persistence_hybrid(WITH_NAN, 1),
     "points contain NaN or infinite values"),
    ("geom no rows", lambda: g.pairwise_distances(np.zeros(12, f32), 0, 0), "points row count must be positive"),
    ("geom no columns", lambda: g.DistanceMatrixComputerD().compute(GOOD, 3, 0), "points dimension must be positive"),
    ("geom overflow before rank", lambda: g.KNNComputerF().compute(np.zeros((3, 4, 1), f32), 2**63, 4),
     "points shape overflows size_t"),
    ("geom size", lambda: g.DistanceMatrixComputerD().compute_pairwise(GOOD, 3, np.zeros(11), 3, 4),
     "set_b size must equal rows * dim"),
    ("geom shape", lambda: g.KNNComputerD().compute_query(GOOD.reshape(2, 6), 3, GOOD, 3, 4),
     "reference shape must match rows and dim"),
    ("geom rank", lambda: g.MapperAlgorithmF().compute(np.zeros((3, 4, 1), f32), 3, 4),
     "point_cloud must be a rank-1 flat or rank-2 array"),
    ("geom NaN", lambda: g.KNNComputerD().compute_query(GOOD, 3, WITH_NAN, 3, 4),
     "queries must contain only finite values"),
]


@pytest.mark.parametrize("call, message", [row[1:] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_refusal_keeps_the_call_sites_words(call, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call()


def test_accepted_forms():
    # A diagram with no pairs: every level empty.
    assert a.compute_landscape_f64(np.zeros((0, 2))).landscape_levels == [[]] * 5
    # The flat form of stated extents: rows of arange(12) lie 8 apart per step.
    flat = g.DistanceMatrixComputerF().compute(np.arange(12, dtype=f32), 3, 4)
    np.testing.assert_allclose(flat, [[0, 8, 16], [8, 0, 8], [16, 8, 0]])
    # Nested lists of ints, cast to float64: two points at distance 1.
    assert kavil_persist.compute_persistence([[0, 0], [1, 0]])["pairs"] == [(0.0, 1.0, 0), (0.0, math.inf, 0)]


# Arrays of every kind NumPy casts to float32: those whose values convert
# without fail are converted only once the call has priced the copy, the others
# as the argument is read; the distances are those of the float32 values.
POINTS = np.array([[0, 1], [1, 1], [4, 5]])
CASTS = [
    ("bool", POINTS.astype(bool)),
    ("int8", POINTS.astype(np.int8)),
    ("uint64", POINTS.astype(np.uint64)),
    ("float16", POINTS.astype(np.float16)),
    ("big-endian float64", POINTS.astype(">f8")),
    ("Fortran order", np.asfortranarray(POINTS, dtype=f32)),
    ("broadcast", np.broadcast_to(f32(2), (3, 2))),
    ("object", POINTS.astype(object)),
    ("text", POINTS.astype(str)),
    ("memoryview", memoryview(POINTS.astype(f64))),
    ("list", POINTS.tolist()),
]


@pytest.mark.parametrize("points", [row[1] for row in CASTS], ids=[row[0] for row in CASTS])
def test_arrays_of_other_kinds_give_the_distances_of_their_float32_values(points):
    x = np.asarray(points, dtype=f32)
    expected = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    np.testing.assert_allclose(g.pairwise_distances(points, 3, 2), expected, rtol=1e-6)
    np.testing.assert_allclose(a.pairwise_distances_f64(points), expected, rtol=1e-6)


# Oversized inputs and results under a 1 GiB address-space limit, in one fresh
# interpreter: each row is (id, call, what the refusal names).  Broadcast
# arrays hold one value however large their shape, so only the C-contiguous
# copy NumPy would make, or the result, is large; both must be priced, and
# refused with MemoryError, before NumPy allocates either.
CAP_MIB = 1024
UNDER_A_CAP = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, ({CAP_MIB} << 20, {CAP_MIB} << 20))
import numpy as np
import kavil_annex as ka, kavil_geom as g, kavil_persist as kp

N = 10**9
F32 = np.broadcast_to(np.float32(1), (N, 2))
F64 = np.broadcast_to(np.float64(1), (N, 2))
SMALL = np.zeros((3, 2))
SMALL32 = np.zeros((3, 2), np.float32)
DIAGRAM = np.broadcast_to(np.float32(1), (1, N, 3))
FEATURES = np.broadcast_to(np.float32(1), (1, 1, N))
PAIRS = np.broadcast_to(np.float32([0, 1]), (N, 2))  # births before deaths
PAIRS16 = np.broadcast_to(np.float16([0, 1]), (N, 2))
FITS = np.zeros((30000, 2), np.float32)  # 240 kB in, a 3.6 GB matrix out

class Exporting:  # hands over a broadcast view, priced as the view it is
    def __array__(self, dtype=None, copy=None):
        return np.broadcast_to(np.float64(1), (N, 2))

conv = g.DiagramConvConfigDiagramConv1DF()
conv.in_channels = 1
"""
OVERSIZED = [
    ("pairwise_distances", "g.pairwise_distances(F32, N, 2)", "points and the result"),
    ("knn", "g.knn(F32, N, 2)", "points and the result"),
    ("distance compute", "g.DistanceMatrixComputerD().compute(F32, N, 2)", "points and the result"),
    ("distance compute_pairwise set_a", "g.DistanceMatrixComputerF().compute_pairwise(F64, N, SMALL32, 3, 2)",
     "set_a and the result"),
    ("distance compute_pairwise set_b", "g.DistanceMatrixComputerD().compute_pairwise(SMALL, 3, F32, N, 2)",
     "set_b and the result"),
    ("distance compute_pairwise both", "g.DistanceMatrixComputerF().compute_pairwise(F64, N, F64[:1], 1, 2)",
     "set_a, set_b and the result"),
    ("knn compute", "g.KNNComputerF().compute(F64, N, 2)", "points and the result"),
    ("knn compute_query", "g.KNNComputerD().compute_query(SMALL, 3, F32, N, 2)", "queries and the result"),
    ("mapper", "g.MapperAlgorithmF().compute(F64, N, 2)", "point_cloud"),
    ("diagram conv", "g.DiagramConv1DF(conv).forward(DIAGRAM, FEATURES, 1, N)", "diagram, features and the result"),
    ("compute_persistence", "kp.compute_persistence(F32)", "points"),
    ("compute_persistence_cohomology", "kp.compute_persistence_cohomology(F64)", "points"),
    ("persistence engine", "kp.PH5PH6Engine().compute_persistence_hybrid(F32, 1)", "points and the result"),
    ("persistence of nested ranges", "kp.compute_persistence([range(10**5)] * 10**5)", "points"),
    ("annex pairwise_distances_f32", "ka.algorithms.pairwise_distances_f32(F32)", "points and the result"),
    ("annex knn_f64", "ka.algorithms.knn_f64(F32, 3)", "points and the result"),
    ("annex landscape", "ka.algorithms.compute_landscape_f64(PAIRS)", "diagram"),
    ("annex image", "ka.algorithms.compute_persistence_image_f32(PAIRS16)", "diagram"),
    ("annex betti curve", "ka.algorithms.compute_betti_curve_f64(PAIRS)", "diagram"),
    ("relu", "ka.simd_nn.relu(F32[:, 0])", "data"),
    ("sort_pairs_by_birth", "ka.filtration.sort_pairs_by_birth(PAIRS)", "pairs"),
    ("save_numpy_to_npy", "ka.npy.save_numpy_to_npy('/nonexistent/never.npy', F32)", "array"),
    # Objects other than ndarrays are converted when the argument is read:
    # what NumPy would build from them is priced first.
    ("range into float32", "g.pairwise_distances(range(N), N, 1)", "converting an array argument to numpy.float32"),
    ("nested ranges into float64", "g.KNNComputerD().compute([range(10**5)] * 10**5, 10**5, 10**5)",
     "converting an array argument to numpy.float64"),
    ("__array__ view", "g.knn(Exporting(), N, 2)", "points and the result"),
    ("__array__ view into float64", "g.KNNComputerD().compute(Exporting(), N, 2)", "points and the result"),
    # Inputs that fit, results that do not.
    ("pairwise result", "g.pairwise_distances(FITS, 30000, 2)", "the result"),
    ("compute_pairwise result", "g.DistanceMatrixComputerF().compute_pairwise(FITS, 30000, FITS, 30000, 2)",
     "the result"),
    ("annex pairwise result", "ka.algorithms.pairwise_distances_f64(FITS)", "points and the result"),
]


@pytest.fixture(scope="module")
def under_a_cap():
    """The outcome of every row of OVERSIZED: [type, message, VmPeak growth, VmHWM growth] (MiB)."""
    return run_calls(OVERSIZED, UNDER_A_CAP)


@pytest.mark.parametrize("name, call, names", OVERSIZED, ids=[row[0] for row in OVERSIZED])
def test_oversized_copies_and_results_are_refused_before_numpy_allocates(under_a_cap, name, call, names):
    kind, message, peak_growth, resident_growth = under_a_cap[name]
    assert kind == "MemoryError", message
    assert resident_growth < CAP_MIB // 16, resident_growth
    assert re.fullmatch(rf"((allocating|copying|converting) )?{re.escape(names)} needs (over )?\d+\.\d [kMGTPE]B, "
                        r"more than the \d+\.\d [kMG]B available", message), message
    assert peak_growth < CAP_MIB // 16, peak_growth


def test_what_fits_under_the_cap_is_computed():
    result = run_python(
        """
        x = np.broadcast_to(np.float32([3, 4]), (1000, 2))  # every point (3, 4)
        print(g.pairwise_distances(x, 1000, 2).max(), ka.simd_nn.relu(x[:, 0] - 5).max())
        print(kp.compute_persistence([[0, 0], [0.3, 0.4]])["pairs"])
        """,
        prelude=UNDER_A_CAP,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["0.0 0.0", "[(0.0, 0.5, 0), (0.0, inf, 0)]"]


def test_unconvertible_arguments_stay_argument_mismatches():
    for call in (lambda: g.pairwise_distances([["a"]], 1, 1), lambda: g.knn({1: 2}, 1, 1),
                 lambda: a.compute_betti_curve_f32(np.array([["x", "y"]]))):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


# Array-typed parameters against the same items in a list.  A masked entry
# reads as its item does, NaN (np.ma.masked converts to NaN), so it is
# refused wherever NaN is; whatever hides under the mask is never read, and
# the caller's data is never written (the in-place primitives hand back a
# copy).  Nothing masked reads as the plain array.
ARRAY_CALLS = {
    "compute_persistence": lambda x: kavil_persist.compute_persistence(x)["pairs"],
    "geom pairwise_distances": lambda x: g.pairwise_distances(x, 3, 2),
    "DistanceMatrixComputerD.compute": lambda x: g.DistanceMatrixComputerD().compute(x, 3, 2),
    "KNNComputerF.compute": lambda x: g.KNNComputerF().compute(x, 3, 2).distances,
    "annex pairwise_distances_f64": a.pairwise_distances_f64,
    "sort_pairs_by_birth": kavil_annex.filtration.sort_pairs_by_birth,
    "relu": kavil_annex.simd_nn.relu,
}
ROWS = [[3.0, 1.0], [0.0, 2.0], [5.0, -4.0]]
MASK = [[False, False], [False, True], [False, False]]


def answer(call, arg):
    """A call's result as exact text (NaN included), or its exception's type and message."""
    try:
        return ("result", repr(np.asarray(call(arg), dtype=object).tolist()))
    except Exception as error:  # noqa: BLE001 - every refusal is compared
        return (type(error).__name__, str(error).split("Invoked with")[0])


def with_nan(rows, mask):
    return [[math.nan if m else v for v, m in zip(row, row_mask)] for row, row_mask in zip(rows, mask)]


MASKED = [
    # (id, masked array, the list of its items as Python numbers)
    ("float64", lambda: np.ma.array(ROWS, mask=MASK), with_nan(ROWS, MASK)),
    ("float32", lambda: np.ma.array(ROWS, mask=MASK, dtype=f32), with_nan(ROWS, MASK)),
    ("int32 hiding a huge value", lambda: np.ma.array([[3, 1], [0, 2**31 - 1], [5, -4]], mask=MASK, dtype=np.int32),
     with_nan(ROWS, MASK)),
    ("object hiding None", lambda: np.ma.array([[3.0, 1.0], [0.0, None], [5.0, -4.0]], mask=MASK, dtype=object),
     with_nan(ROWS, MASK)),
    ("broadcast mask", lambda: np.ma.array(ROWS, mask=np.broadcast_to([False, True], (3, 2))),
     with_nan(ROWS, [[False, True]] * 3)),
    ("nothing masked", lambda: np.ma.array(ROWS, mask=False), ROWS),
    ("no mask", lambda: np.ma.array(ROWS), ROWS),
]


@pytest.mark.parametrize("make, items", [row[1:] for row in MASKED], ids=[row[0] for row in MASKED])
@pytest.mark.parametrize("call", ARRAY_CALLS.values(), ids=list(ARRAY_CALLS))
def test_masked_arrays_read_as_their_items(call, make, items):
    masked = make()
    hidden = masked.data.copy()
    assert answer(call, masked) == answer(call, [list(row) for row in items])
    if masked.mask.any():  # nothing masked: the in-place primitives write through, as into any array
        np.testing.assert_array_equal(masked.data, hidden)


@pytest.mark.parametrize("call", ARRAY_CALLS.values(), ids=list(ARRAY_CALLS))
def test_generators_of_rows_are_refused_where_arrays_are_taken(call):
    kind, _ = answer(call, (row for row in ROWS))
    assert kind in ("TypeError", "ValueError")
    assert answer(call, ROWS)[0] == "result"
