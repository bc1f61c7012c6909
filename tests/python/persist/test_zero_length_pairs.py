"""No pair of zero length: coincident points add nothing to a diagram, and
points closer than the rounding of deaths (a millionth) but not equal give no
pair that dies before it is born."""
import math

import numpy as np
import pytest
from scipy.spatial.distance import pdist, squareform

import kavil_persist as kp


def pairs_of(points, radius, max_dim):
    o = kp.PersistenceOptions()
    o.max_radius, o.max_dim = radius, max_dim
    return kp.compute_persistence(np.asarray(points, dtype=float), o)["pairs"]


def assert_small_dense_path(points, radius):
    """Both clouds of a row take the small dense path, so their lengths are
    summed alike and their pairs can agree to the bit: at most 200 points in
    at most 16 dimensions, none with more than 64 neighbours within the radius."""
    points = np.asarray(points, dtype=float)
    neighbours = (squareform(pdist(points)) <= radius).sum(axis=1) - 1
    assert len(points) <= 200 and points.shape[1] <= 16 and neighbours.max() <= 64


def circle(n):
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    return np.column_stack([np.cos(t), np.sin(t)])


CLOUDS = {
    # A loop born at 0.518 that dies at sqrt(3).
    "circle of 12": (circle(12), math.inf, 1),
    # A void born at sqrt(2) that dies at 2.
    "octahedron": (np.vstack([np.eye(3), -np.eye(3)]), math.inf, 2),
    # Loops and voids of all lengths, and a radius that cuts some of them off.
    "random in R^3": (np.random.default_rng(1).random((60, 3)), 0.45, 2),
}


@pytest.mark.parametrize("k", [3, 5])
@pytest.mark.parametrize("name", CLOUDS)
def test_coincident_points_give_the_pairs_of_one_point(name, k):
    points, radius, max_dim = CLOUDS[name]
    stacked = np.vstack([np.repeat(points[:1], k, axis=0), points[1:]])   # point 0 k times
    assert_small_dense_path(stacked, radius)
    single = pairs_of(points, radius, max_dim)
    assert [p for p in single if p[2] == max_dim], "the row must have pairs in its top dimension"
    got = pairs_of(stacked, radius, max_dim)
    assert got == single                       # sorted by (dimension, birth, death), to the bit
    assert not [p for p in got if p[1] == p[0]]


NEARLY_COINCIDENT = {
    "three on a line and one far": ([[0.0], [1e-7], [2e-7], [3.0]], 5.0, 1),
    "four on a line and one far": ([[0.0, 0.0], [1e-7, 0.0], [2e-7, 0.0], [3e-7, 0.0], [3.0, 0.0]], 5.0, 1),
    "square of side 1e-7": ([[0.0, 0.0], [1e-7, 0.0], [0.0, 1e-7], [1e-7, 1e-7]], 5.0, 2),
    "3 x 3 grid of step 1e-7": ([[i * 1e-7, j * 1e-7] for i in range(3) for j in range(3)], 5.0, 2),
    "square of side 1e-7 on a circle": (np.vstack([circle(12), 1e-7 * np.array([[0, 1], [1, 0], [1, 1]]) + [1, 0]]),
                                        math.inf, 2),
}


@pytest.mark.parametrize("name", NEARLY_COINCIDENT)
def test_nearly_coincident_points_give_no_pair_dying_before_its_birth(name):
    """Deaths of dimensions 1 and up are rounded to millionths: a triangle of
    such points dies at 0, below the length of the edge it would pair with."""
    points, radius, max_dim = NEARLY_COINCIDENT[name]
    got = pairs_of(points, radius, max_dim)
    assert not [p for p in got if p[1] < p[0]]
    assert not [p for p in got if p[1] == p[0]]
    # One component lives on; the clusters add nothing else that does.
    assert [p[2] for p in got if math.isinf(p[1])] == [0]
