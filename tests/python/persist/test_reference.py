"""Persistence in every dimension against a brute-force boundary-matrix reduction,
plus known answers."""
import itertools
import math

import numpy as np
import pytest

import kavil_persist as kp

TOL = 1.1e-6  # deaths are rounded to millionths


def options(radius, max_dim):
    o = kp.PersistenceOptions()
    o.max_radius = radius
    o.max_dim = max_dim
    return o


def distance(a, b):
    s = 0.0
    for x, y in zip(a, b):
        s += (x - y) * (x - y)
    return math.sqrt(s)


def brute_force(points, radius, max_dim):
    """Every simplex up to max_dim + 1 within the radius, the full boundary
    matrix reduced over Z/2 in filtration order."""
    pts = [list(map(float, p)) for p in points]
    n = len(pts)
    d = [[distance(pts[i], pts[j]) for j in range(n)] for i in range(n)]
    simplices = []
    for k in range(1, min(n, max_dim + 2) + 1):
        for s in itertools.combinations(range(n), k):
            f = max((d[i][j] for i, j in itertools.combinations(s, 2)), default=0.0)
            if f <= radius:
                simplices.append((f, k - 1, s))
    simplices.sort()
    pos = {s: i for i, (_, _, s) in enumerate(simplices)}
    pivot_of = {}
    columns = {}
    paired = set()
    pairs = []
    for j, (f, k, s) in enumerate(simplices):
        col = 0
        if k > 0:
            for face in itertools.combinations(s, k):
                col ^= 1 << pos[face]
        while col:
            low = col.bit_length() - 1
            if low not in pivot_of:
                break
            col ^= columns[pivot_of[low]]
        if col:
            low = col.bit_length() - 1
            pivot_of[low] = j
            columns[j] = col
            paired.update((low, j))
            birth = simplices[low][0]
            if f - birth >= 1e-5:
                pairs.append((birth, f, simplices[low][1]))
    for i, (f, k, s) in enumerate(simplices):
        if i not in paired and k <= max_dim:
            pairs.append((f, math.inf, k))
    return pairs


def assert_same_multiset(got, want):
    got = sorted(got, key=lambda p: (p[2], p[0], p[1]))
    want = sorted(want, key=lambda p: (p[2], p[0], p[1]))
    assert len(got) == len(want), (got, want)
    unused = list(got)
    for b, dth, k in want:
        for i, (gb, gd, gk) in enumerate(unused):
            if gk == k and abs(gb - b) <= TOL and (gd == dth or abs(gd - dth) <= TOL):
                del unused[i]
                break
        else:
            pytest.fail(f"pair {(b, dth, k)} missing from {got}; expected {want}")


def compare(points, radius, max_dim):
    got = kp.compute_persistence(np.asarray(points, dtype=float), options(radius, max_dim))["pairs"]
    assert_same_multiset(got, brute_force(points, radius, max_dim))
    return got


RANDOM_CASES = [
    (n, dim, radius, max_dim, seed)
    for seed, (n, dim) in enumerate([(7, 2), (9, 2), (10, 3), (12, 2), (11, 4), (12, 3)])
    for radius, max_dim in [(math.inf, 1), (0.6, 2), (math.inf, 2), (0.8, 3)]
]


@pytest.mark.parametrize("n, dim, radius, max_dim, seed", RANDOM_CASES)
def test_random_clouds_match_the_brute_force(n, dim, radius, max_dim, seed):
    rng = np.random.default_rng(1000 + seed)
    pts = rng.random((n, dim))
    got = compare(pts, radius, max_dim)
    shuffled = kp.compute_persistence(pts[rng.permutation(n)], options(radius, max_dim))["pairs"]
    assert_same_multiset(shuffled, got)


@pytest.mark.parametrize("seed", range(12))
def test_lattice_clouds_with_ties_match_the_brute_force(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(6, 13))
    dim = int(rng.integers(1, 4))
    pts = rng.integers(0, 3, size=(n, dim)).astype(float)
    radius = [1.0, 1.5, 2.0, math.inf][seed % 4]
    max_dim = 1 + seed % 3
    got = compare(pts, radius, max_dim)
    perm = rng.permutation(n)
    assert_same_multiset(kp.compute_persistence(pts[perm], options(radius, max_dim))["pairs"], got)


@pytest.mark.parametrize("kind, n, dim, radius, max_dim", [
    ("random", 22, 2, math.inf, 1),
    ("random", 18, 3, 1.2, 1),
    ("integer", 24, 2, math.inf, 1),
    ("integer", 16, 3, 3.0, 2),
    ("random", 14, 3, math.inf, 2),
])
def test_dense_clouds_match_the_brute_force(kind, n, dim, radius, max_dim):
    # Dense graphs: dimensions 1 and up are reduced on the collapsed graph.
    rng = np.random.default_rng(n * dim)
    pts = rng.random((n, dim)) if kind == "random" else rng.integers(0, 4, size=(n, dim)).astype(float)
    compare(pts, radius, max_dim)


def higher(points, radius, max_dim):
    r = kp.compute_persistence(np.asarray(points, dtype=float), options(radius, max_dim))
    return [p for p in r["pairs"] if p[2] > 0], r["betti_numbers"]


def hexagon():
    return [[math.cos(t * math.pi / 3), math.sin(t * math.pi / 3)] for t in range(6)]


def cross_polytope(dim):
    return np.vstack([np.eye(dim), -np.eye(dim)])


SQRT2, SQRT5 = math.sqrt(2.0), math.sqrt(5.0)


def test_unit_square_dies_at_the_rounded_diagonal():
    pairs, betti = higher([[0, 0], [1, 0], [1, 1], [0, 1]], 1.5, 1)
    assert pairs == [(1.0, 1.4142139999999999, 1)]
    assert betti == [1, 0]
    # Without the diagonals the cycle never dies.
    assert higher([[0, 0], [1, 0], [1, 1], [0, 1]], 1.2, 1) == ([(1.0, math.inf, 1)], [1, 1])


def test_hexagon():
    pairs, _ = higher(hexagon(), 2.5, 2)
    assert len(pairs) == 2
    assert pairs[0][2] == 1 and pairs[0][0] == pytest.approx(1.0) and pairs[0][1] == pytest.approx(1.732051, abs=1e-12)
    assert pairs[1][2] == 2 and pairs[1][0] == pytest.approx(math.sqrt(3), abs=TOL) and pairs[1][1] == 2.0


@pytest.mark.parametrize("radius, death", [(1.5, math.inf), (2.0, 2.0), (3.0, 2.0)])
def test_octahedron_encloses_a_void(radius, death):
    pairs, _ = higher(cross_polytope(3), radius, 2)
    assert len(pairs) == 1
    assert pairs[0][0] == pytest.approx(SQRT2) and pairs[0][1] == death and pairs[0][2] == 2


@pytest.mark.parametrize("dim, max_dim, betti", [(4, 3, [1, 0, 0, 1]), (5, 4, [1, 0, 0, 0, 1])])
def test_cross_polytopes_are_spheres(dim, max_dim, betti):
    assert higher(cross_polytope(dim), 1.5, max_dim)[1] == betti


def test_five_generic_points_have_no_h3():
    rng = np.random.default_rng(5)
    pts = rng.random((5, 4))
    pairs, betti = higher(pts, math.inf, 3)
    assert not [p for p in pairs if p[2] == 3]
    assert betti[0] == 1 and sum(betti[1:]) == 0
    compare(pts, math.inf, 3)


def test_apparent_pair_does_not_shadow_a_later_column():
    pairs, _ = higher([[2, 2], [0, 2], [1, 0], [1, 3], [0, 1], [2, 1]], 5.0, 1)
    assert len(pairs) == 1
    assert pairs[0][0] == pytest.approx(SQRT2) and pairs[0][1] == pytest.approx(SQRT5, abs=TOL)


@pytest.mark.parametrize("line, radius, max_dim", [([0, 1, 2.5], 3, 1), ([0, 1, 2, 3], 3, 2)])
def test_points_on_a_line_have_only_h0(line, radius, max_dim):
    pairs, betti = higher([[x] for x in line], radius, max_dim)
    assert pairs == [] and betti[0] == 1 and sum(betti[1:]) == 0


def test_large_filtration_values_are_exact_in_the_key():
    # Filtrations far above 2147.48 (the old 32-bit key limit) keep their order.
    pts = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], dtype=float) * 1e6
    pairs, _ = higher(pts, 1.5e6, 1)
    assert pairs == [(1e6, 1414213.562373, 1)]


def test_many_points_use_64_bit_indices():
    # 700 points exceed the 32-bit tetrahedron index range of C(n, 4).
    rng = np.random.default_rng(3)
    pts = rng.random((700, 3))
    r = kp.compute_persistence(pts, options(0.12, 2))
    assert r["betti_numbers"][0] >= 1
    sub = pts[:11]
    assert_same_multiset(kp.compute_persistence(sub, options(0.5, 2))["pairs"], brute_force(sub, 0.5, 2))
