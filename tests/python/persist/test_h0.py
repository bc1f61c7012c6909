"""Dimension-0 persistence against an independent minimum spanning tree (SciPy)."""
import math

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components, minimum_spanning_tree
from scipy.spatial.distance import pdist, squareform

import kavil_persist as kp


def options(radius, max_dim=0):
    o = kp.PersistenceOptions()
    o.max_radius = radius
    o.max_dim = max_dim
    return o


def mst_reference(points, radius):
    """Finite H0 deaths (MST edge lengths within the radius that pass the end
    filter) and the number of components of the radius graph."""
    d = squareform(pdist(points))
    within = np.where(d <= radius, d, 0.0)
    # SciPy reads 0 as "no edge"; coincident points are joined at a tiny weight
    # so they still count as one component (their merge gives no pair).
    np.fill_diagonal(within, 0.0)
    tiny = np.where((d == 0) & ~np.eye(len(d), dtype=bool), 1e-300, 0.0)
    graph = csr_matrix(within + tiny)
    mst = minimum_spanning_tree(graph).toarray()
    deaths = sorted(w for w in mst[mst > 0] if w >= 1e-5)
    components = connected_components(graph, directed=False)[0]
    return deaths, components


@pytest.mark.parametrize("n, dim", [(5, 1), (40, 2), (120, 3), (250, 2), (300, 5)])
@pytest.mark.parametrize("radius", [0.15, 0.4, math.inf])
def test_h0_is_the_minimum_spanning_forest(n, dim, radius):
    rng = np.random.default_rng(n * 31 + dim)
    pts = rng.random((n, dim))
    r = kp.compute_persistence(pts, options(radius))
    finite = sorted(d for b, d, k in r["pairs"] if k == 0 and math.isfinite(d))
    essential = sum(1 for b, d, k in r["pairs"] if k == 0 and math.isinf(d))
    deaths, components = mst_reference(pts, radius)
    assert finite == pytest.approx(deaths, rel=0, abs=1e-12)
    assert essential == components
    assert r["betti_numbers"] == [components]
    assert all(b == 0.0 for b, d, k in r["pairs"])
    # Sorted by (dimension, birth, death).
    assert r["pairs"] == sorted(r["pairs"], key=lambda p: (p[2], p[0], p[1]))


@pytest.mark.parametrize("seed", range(3))
def test_shuffling_the_points_leaves_the_diagram_unchanged(seed):
    rng = np.random.default_rng(seed)
    pts = rng.integers(0, 4, size=(150, 2)).astype(float)  # many ties and duplicates
    pts = np.vstack([pts, rng.random((100, 2)) * 3])
    for radius in (1.0, 1.5, math.inf):
        a = kp.compute_persistence(pts, options(radius))["pairs"]
        b = kp.compute_persistence(pts[rng.permutation(len(pts))], options(radius))["pairs"]
        assert a == b


def test_lattice_with_duplicates_matches_the_reference():
    rng = np.random.default_rng(11)
    pts = rng.integers(0, 5, size=(200, 3)).astype(float)
    for radius in (1.0, 1.5, 2.0):
        r = kp.compute_persistence(pts, options(radius))
        finite = sorted(d for b, d, k in r["pairs"] if math.isfinite(d))
        deaths, components = mst_reference(pts, radius)
        assert finite == pytest.approx(deaths, abs=1e-12)
        assert r["betti_numbers"] == [components]


@pytest.mark.parametrize("dim, far", [(1, 0.0), (3, 1e7)])
def test_radius_zero_joins_exactly_the_coincident_points(dim, far):
    """Six values a coordinate, so coincident points crowd the cells: at radius
    0 the components are the distinct points.  Cells of the radius are then
    numbered past what a double holds exactly (the last one used to be missed)."""
    rng = np.random.default_rng(dim)
    pts = rng.integers(0, 6, size=(300, dim)) * 0.5
    pts[-1, 0] += far
    r = kp.compute_persistence(pts, options(0.0))
    assert r["betti_numbers"] == [len(np.unique(pts, axis=0))]
    assert r["pairs"] == [(0.0, math.inf, 0)] * len(np.unique(pts, axis=0))


def pair_whose_lengths_differ(rng):
    """Two points of R^3 whose length summed with fused multiply-adds (the
    path of clouds of at most 200 points) is one bit above the length summed
    square by square (the standard path): points, plain length, fused length."""
    while True:
        a, b = rng.random(3), rng.random(3)
        plain = fused = 0.0
        for x, y in zip(a.tolist(), b.tolist()):
            plain += (x - y) * (x - y)
            fused = math.fma(x - y, x - y, fused)
        plain, fused = math.sqrt(plain), math.sqrt(fused)
        if fused == math.nextafter(plain, math.inf):
            return np.array([a, b]), plain, fused


def test_a_radius_set_to_a_length_may_keep_the_edge_on_one_path_only():
    """docs/persistence.md: the two paths may give a length in the last bit
    differently, so a radius exactly at one of them decides differently."""
    pts, plain, fused = pair_whose_lengths_differ(np.random.default_rng(5))
    far = np.column_stack([10.0 * np.arange(1, 201), np.zeros(200), np.zeros(200)])
    larger = np.vstack([pts, far])  # 202 points, none near another: the standard path

    def finite(points, radius):
        return [d for _, d, _ in kp.compute_persistence(points, options(radius))["pairs"] if math.isfinite(d)]

    assert finite(pts, plain) == []  # the small path's length is above the radius
    assert finite(larger, plain) == [plain]
    assert finite(pts, fused) == [fused]
    assert finite(larger, fused) == [plain]
    # The radius docs/persistence.md advises keeps the edge on either path.
    assert finite(pts, plain * (1 + 1e-12)) == [fused]
    assert finite(larger, plain * (1 + 1e-12)) == [plain]
