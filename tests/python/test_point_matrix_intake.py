"""The point-matrix intake shared by the three modules: what each call site refuses, in which words, and what it accepts."""
import math
import re

import numpy as np
import pytest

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
