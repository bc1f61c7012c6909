"""kavil_annex.algorithms diagram vectorizations (Betti curves, landscapes,
images) against independent NumPy references written from their definitions,
hand-computed examples, the records' reprs and fields, and argument errors."""
import math

import numpy as np
import pytest

from conftest import run_python
from kavil_annex import algorithms as a

DTYPES = [pytest.param(np.float32, "f32", id="f32"), pytest.param(np.float64, "f64", id="f64")]


def fn(name, suffix):
    return getattr(a, f"{name}_{suffix}")


def random_diagram(n, dtype, seed, *, ties=False):
    """Births and lifetimes with infinite and NaN deaths and reversed pairs;
    with ties, values on a 1/8 grid so that births and deaths coincide."""
    rng = np.random.default_rng(seed)
    birth = rng.uniform(-2.0, 3.0, n)
    death = birth + rng.exponential(1.0, n)
    if ties:
        birth, death = np.round(birth * 8) / 8, np.round(death * 8) / 8
    kind = rng.integers(0, 10, n)
    death[kind == 0] = np.inf
    death[kind == 1] = np.nan
    rev = kind == 2
    birth[rev], death[rev] = death[rev].copy(), birth[rev].copy()
    return np.column_stack([birth, death]).astype(dtype)


# ---------------------------------------------------------------- Betti curves


def betti_reference(diagram):
    """Count at each distinct event value v: births <= v minus finite deaths <= v."""
    d = diagram.astype(np.float64)
    births, deaths = d[:, 0], d[:, 1]
    deaths = deaths[np.isfinite(deaths)]
    values = np.unique(np.concatenate([births, deaths]))
    return [(float(v), int((births <= v).sum() - (deaths <= v).sum())) for v in values]


@pytest.mark.parametrize("dtype, suffix", DTYPES)
@pytest.mark.parametrize("seed, ties", [(0, False), (1, True), (2, True), (3, False)])
def test_betti_curve_matches_counting_reference(dtype, suffix, seed, ties):
    diagram = random_diagram(200, dtype, seed, ties=ties)
    curve = fn("compute_betti_curve", suffix)(diagram)
    assert curve == betti_reference(diagram)
    assert all(type(x) is float and type(c) is int for x, c in curve)


INF = math.inf


@pytest.mark.parametrize(
    "pairs, expected",
    [
        ([(0, 1)], [(0.0, 1), (1.0, 0)]),
        ([(0, INF)], [(0.0, 1)]),
        ([(0, 1), (0, 2)], [(0.0, 2), (1.0, 1), (2.0, 0)]),
        ([(2, 1)], [(1.0, -1), (2.0, 0)]),
        ([(0, 1), (1 + 1e-11, 2)], [(0.0, 1), (1.00000000001, 1), (2.0, 0)]),
        # A death and a birth at one value: one step, the death counted first.
        ([(0, 1), (1, 2)], [(0.0, 1), (1.0, 1), (2.0, 0)]),
        # NaN deaths never die; NaN births sort after every number.
        ([(0, math.nan), (1, 2)], [(0.0, 1), (1.0, 2), (2.0, 1)]),
    ],
)
def test_betti_curve_hand_examples(pairs, expected):
    assert a.compute_betti_curve_f64(np.array(pairs, dtype=np.float64)) == expected


def test_betti_curve_nan_birth_is_ordered_last():
    curve = a.compute_betti_curve_f64(np.array([[math.nan, 5.0], [0.0, 1.0]]))
    assert curve[:3] == [(0.0, 1), (1.0, 0), (5.0, -1)]  # the NaN step stands apart
    assert math.isnan(curve[3][0]) and curve[3][1] == 0 and len(curve) == 4
    both = a.compute_betti_curve_f64(np.array([[math.nan, 1.0], [math.nan, INF]]))
    assert both[0] == (1.0, -1) and math.isnan(both[1][0]) and both[1][1] == 1 and len(both) == 2


@pytest.mark.parametrize("suffix", ["f32", "f64"])
def test_betti_curve_ignores_max_dim_and_accepts_empty(suffix):
    diagram = random_diagram(30, np.float64, 4)
    betti = fn("compute_betti_curve", suffix)
    assert betti(diagram, 0) == betti(diagram, 7) == betti(diagram)
    assert betti(np.zeros((0, 2))) == []


# ----------------------------------------------------------------- landscapes


def grid_size(value_range, resolution):
    with np.errstate(all="ignore"):
        q = np.float64(value_range) / np.float64(resolution)
    return int(q) if 100 <= q < 2**31 else 100


def landscape_reference(diagram, num_levels, resolution):
    """The full pairs x grid tent table, each grid column sorted."""
    b, d = diagram[:, 0], diagram[:, 1]
    sel = np.isfinite(d) & (b < d)
    if not sel.any():
        return 0.0, 1.0, [[] for _ in range(num_levels)]
    b, d = b[sel].min(), d[sel].max()  # in the diagram's own type
    x_min, x_max = float(b), float(d)
    b, d = diagram[sel, 0].astype(np.float64)[:, None], diagram[sel, 1].astype(np.float64)[:, None]
    g = grid_size(x_max - x_min, resolution)
    with np.errstate(all="ignore"):
        x = np.arange(g, dtype=np.float64) * ((x_max - x_min) / (g - 1)) + x_min
        # Halves summed where b + d overflows (both below 1.8e308, the sum not).
        m = np.where(np.isfinite(b + d) | ~np.isfinite(b) | ~np.isfinite(d), (b + d) * 0.5, b * 0.5 + d * 0.5)
        rise = (b <= x) & (x <= m)
        fall = ~rise & (m < x) & (x <= d)
        tents = np.where(rise, x - b, np.where(fall, d - x, 0.0))
    tents = np.where(tents > 0, tents, 0.0)
    ranked = -np.sort(-tents, axis=0)
    rows = [ranked[k] if k < len(ranked) else np.zeros(g) for k in range(num_levels)]
    return x_min, x_max, [row.tolist() for row in rows]


@pytest.mark.parametrize("dtype, suffix", DTYPES)
@pytest.mark.parametrize(
    "seed, n, num_levels, resolution",
    [(0, 60, 5, 0.01), (1, 200, 3, 0.002), (2, 15, 20, 0.05), (3, 1, 2, 0.01), (4, 400, 1, 0.0007)],
)
def test_landscape_matches_table_reference(dtype, suffix, seed, n, num_levels, resolution):
    diagram = random_diagram(n, dtype, seed, ties=seed % 2 == 1)
    got = fn("compute_landscape", suffix)(diagram, num_levels, resolution)
    x_min, x_max, levels = landscape_reference(diagram, num_levels, resolution)
    assert (got.x_min, got.x_max, got.num_levels) == (x_min, x_max, num_levels)
    assert got.landscape_levels == levels


@pytest.mark.parametrize(
    "pairs",
    [
        [(-INF, 1.0), (0.0, 2.0)],  # -inf birth: the grid is NaN, every value 0
        [(-1e308, 1e308), (0.0, 1.0)],  # the range overflows
        [(-1.7e308, -1.6e308), (-1.0e308, -0.9e308)],  # b + d overflows to -inf
        [(1e308, 1.5e308), (1.6e308, 1.7e308)],  # b + d overflows to inf
        [(1.0, 1.0 + 2**-40), (1.0, 1.0 + 2**-41), (1.0 + 2**-42, 1.0 + 2**-40)],  # a few ulps wide
        [(0.0, 1.0)] * 7 + [(0.25, 0.75)] * 3,  # repeated pairs: equal values ranked
        [(0.0, 1.7976931348623157e308), (1e308, 1.5e308)],  # the last grid points overflow to inf
    ],
)
@pytest.mark.parametrize("resolution", [0.001, 1e305])
def test_landscape_extreme_values_match_reference(pairs, resolution):
    diagram = np.array(pairs, dtype=np.float64)
    got = a.compute_landscape_f64(diagram, 4, resolution)
    x_min, x_max, levels = landscape_reference(diagram, 4, resolution)
    assert got.x_min == x_min and got.x_max == x_max
    assert got.landscape_levels == levels


def test_landscape_midpoints_beyond_the_float_range():
    # Each tent peaks at half its persistence and is 0 at its death.
    got = a.compute_landscape_f64(np.array([[1e308, 1.5e308], [1.6e308, 1.7e308]]), 1)
    top = got.landscape_levels[0]
    assert top[-1] == 0.0 and max(top) <= 0.25e308
    assert max(top) == pytest.approx(0.25e308, rel=0.02)


def test_landscape_of_one_pair():
    got = a.compute_landscape_f64(np.array([[0.0, 1.0]]), 2, 0.01)
    top, second = got.landscape_levels
    assert (got.x_min, got.x_max, len(top), len(second)) == (0.0, 1.0, 100, 100)
    xs = [j * (1.0 / 99) for j in range(100)]
    assert top == [x if x <= 0.5 else 1.0 - x for x in xs]
    assert max(top) == top[49] == pytest.approx(top[50], abs=1e-15) == pytest.approx(0.4949, abs=1e-4)
    assert second == [0.0] * 100


@pytest.mark.parametrize(
    "resolution, points",
    [(0.001, 1000), (0.5, 100), (0.0, 100), (-1.0, 100), (math.nan, 100), (math.inf, 100), (1e-300, 100),
     (1 / 150.5, 150)],
)
def test_landscape_grid_size(resolution, points):
    got = a.compute_landscape_f64(np.array([[0.0, 1.0]]), 1, resolution)
    assert len(got.landscape_levels[0]) == points


@pytest.mark.parametrize("suffix", ["f32", "f64"])
@pytest.mark.parametrize(
    "pairs", [[], [(0.0, INF), (1.0, math.nan)], [(2.0, 1.0), (1.0, 1.0)], [(math.nan, 1.0)]]
)
def test_landscape_without_selected_pairs(suffix, pairs):
    got = fn("compute_landscape", suffix)(np.array(pairs, dtype=np.float64).reshape(-1, 2), 3)
    assert (got.x_min, got.x_max, got.num_levels, got.landscape_levels) == (0.0, 1.0, 3, [[], [], []])


def test_landscape_level_counts():
    diagram = np.array([[0.0, 2.0], [1.0, 3.0]])
    got = a.compute_landscape_f64(diagram, 0)
    assert (got.landscape_levels, got.x_min, got.x_max, got.num_levels) == ([], 0.0, 3.0, 0)
    with pytest.raises(ValueError, match="^vector too long$"):
        a.compute_landscape_f64(diagram, -1)
    with pytest.raises(ValueError, match="^vector too long$"):
        a.compute_landscape_f64(np.zeros((0, 2)), -1)


# --------------------------------------------------------------------- images


def gaussian_exponent(c, d):
    """c x d^2; at distance 0 it is 0 even for a sigma so small that c is -inf."""
    return 0.0 if d * d == 0 else c * (d * d)


def image_reference(diagram, resolution, sigma, exp=math.exp):
    """Pixel by pixel, pairs in input order; windows by Python's own truncation."""
    image = [[0.0] * resolution for _ in range(resolution)]
    sel = [(b, d) for b, d in diagram if math.isfinite(d) and b < d]
    if not sel:
        return image, None
    t = diagram.dtype.type
    pers = [t(d - b) for b, d in sel]  # in the diagram's own type
    births = [b for b, _ in sel]
    b_min, b_max, p_min, p_max = (float(v) for v in (min(births), max(births), min(pers), max(pers)))
    rb = b_max - b_min if b_max - b_min > 0 else 1.0
    rp = p_max - p_min if p_max - p_min > 0 else 1.0
    c, r = -1.0 / ((sigma + sigma) * sigma), 3 * sigma

    def window(coord):
        lo, hi = coord - r, coord + r
        if math.isnan(lo) or math.isnan(hi):
            return range(0)
        return range(max(0, math.trunc(lo)), min(math.trunc(hi), resolution - 1) + 1)

    for b, p in zip(births, pers):
        col = (float(b) - b_min) / rb * (resolution - 1)
        row = (float(p) - p_min) / rp * (resolution - 1)
        for k in window(row):
            row_factor = exp(gaussian_exponent(c, k - row))
            for i in window(col):
                image[k][i] += exp(gaussian_exponent(c, i - col)) * row_factor
    return image, (b_min, b_max, p_min, p_max)


@pytest.mark.parametrize("dtype, suffix", DTYPES)
@pytest.mark.parametrize(
    "seed, n, resolution, sigma",
    [(0, 40, 16, 1.5), (1, 25, 9, 0.7), (2, 30, 20, 3.0), (3, 10, 1, 2.0), (4, 12, 5, 0.1), (1, 25, 9, 1e-160)],
)
def test_image_matches_math_exp_reference_exactly(dtype, suffix, seed, n, resolution, sigma):
    diagram = random_diagram(n, dtype, seed, ties=seed == 1)
    got = fn("compute_persistence_image", suffix)(diagram, resolution, sigma)
    image, ranges = image_reference(diagram, resolution, sigma)
    assert got.image == image
    assert (got.birth_min, got.birth_max, got.persistence_min, got.persistence_max) == ranges
    assert (got.resolution, got.sigma) == (resolution, sigma)


@pytest.mark.parametrize("sigma", [0.8, 2.5])
def test_image_matches_vectorised_numpy_exp(sigma):
    """Separable Gaussians summed with np.exp, over a larger diagram."""
    diagram = random_diagram(500, np.float64, 9)
    res = 48
    got = np.array(a.compute_persistence_image_f64(diagram, res, sigma).image)
    sel = np.isfinite(diagram[:, 1]) & (diagram[:, 0] < diagram[:, 1])
    b, p = diagram[sel, 0], diagram[sel, 1] - diagram[sel, 0]
    col = (b - b.min()) / (b.max() - b.min()) * (res - 1)
    row = (p - p.min()) / (p.max() - p.min()) * (res - 1)
    pix = np.arange(res)
    c, r = -1.0 / (2 * sigma * sigma), 3 * sigma
    in_col = (pix[None, :] >= np.maximum(0, np.trunc(col - r))[:, None]) & (pix[None, :] <= np.trunc(col + r)[:, None])
    in_row = (pix[None, :] >= np.maximum(0, np.trunc(row - r))[:, None]) & (pix[None, :] <= np.trunc(row + r)[:, None])
    fc = np.where(in_col, np.exp(c * (pix[None, :] - col[:, None]) ** 2), 0.0)
    fr = np.where(in_row, np.exp(c * (pix[None, :] - row[:, None]) ** 2), 0.0)
    np.testing.assert_allclose(got, fr.T @ fc, rtol=1e-13, atol=0)


def test_image_hand_examples():
    one = a.compute_persistence_image_f64(np.array([[0.5, 2.0]]))
    assert one.image[0][0] == 1.0 and sum(map(sum, one.image)) == 1.0 and len(one.image) == 64
    assert (one.birth_min, one.birth_max, one.persistence_min, one.persistence_max) == (0.5, 0.5, 1.5, 1.5)
    two = a.compute_persistence_image_f64(np.array([[0.0, 1.0], [1.0, 3.0]]), 3, 0.1)
    e50 = math.exp(-1.0 / ((0.1 + 0.1) * 0.1))  # exp(-50) with sigma's rounding
    e100 = e50 * e50
    assert two.image == [[1.0, 0.0, 0.0], [0.0, e100, e50], [0.0, e50, 1.0]]
    diagram = random_diagram(50, np.float64, 5)
    selected = sum(1 for b, d in diagram if math.isfinite(d) and b < d)
    assert a.compute_persistence_image_f64(diagram, 1, 0.4).image == [[float(selected)]]


@pytest.mark.parametrize("suffix", ["f32", "f64"])
@pytest.mark.parametrize("sigma", [1e-160, 1e-200, 5e-324])
def test_image_sigma_so_small_that_the_coefficient_overflows(suffix, sigma):
    # -1/(2 sigma^2) is -inf: a pixel under a pair gets exp(0) = 1, any other 0.
    image = fn("compute_persistence_image", suffix)
    assert image(np.array([[0.0, 1.0], [1.0, 3.0]]), 3, sigma).image == [[1.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
    # Three pairs, the middle one off the pixel grid.
    assert image(np.array([[0.0, 1.0], [0.5, 2.25], [1.0, 3.0]]), 3, sigma).image == [
        [1.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
    diagram = random_diagram(50, np.float32 if suffix == "f32" else np.float64, 5)
    selected = sum(1 for b, d in diagram if math.isfinite(d) and b < d)
    assert image(diagram, 1, sigma).image == [[float(selected)]]


@pytest.mark.parametrize("suffix", ["f32", "f64"])
def test_image_without_selected_pairs_and_sizes(suffix):
    image = fn("compute_persistence_image", suffix)
    empty = image(np.zeros((0, 2)), 4)
    assert empty.image == [[0.0] * 4] * 4
    assert (empty.birth_min, empty.birth_max, empty.persistence_min, empty.persistence_max) == (0, 0, 0, 0)
    assert image(np.array([[1.0, INF], [2.0, 1.0]]), 2).image == [[0.0, 0.0], [0.0, 0.0]]
    assert image(random_diagram(10, np.float64, 1), 0).image == []
    with pytest.raises(ValueError, match="^vector too long$"):
        image(random_diagram(10, np.float64, 1), -1)


@pytest.mark.parametrize("sigma", [0.0, -0.5, -math.inf, math.inf, math.nan])
def test_image_sigma_must_be_positive_and_finite(sigma):
    with pytest.raises(ValueError, match="^sigma must be positive and finite$"):
        a.compute_persistence_image_f64(np.array([[0.0, 1.0]]), 8, sigma)
    # Checked after the shape and before the resolution.
    with pytest.raises(ValueError, match=r"^diagram must be shape \(N, 2\)$"):
        a.compute_persistence_image_f64(np.zeros((2, 3)), 8, sigma)
    with pytest.raises(ValueError, match="^sigma must be positive and finite$"):
        a.compute_persistence_image_f32(np.zeros((0, 2)), -1, sigma)


def test_image_windows_for_extreme_coordinates():
    # -inf birth: every pixel coordinate is NaN, so no pair adds anything.
    nan_coords = a.compute_persistence_image_f64(np.array([[-INF, 1.0], [0.0, 2.0]]), 4, 1.0)
    assert nan_coords.image == [[0.0] * 4] * 4 and nan_coords.birth_min == -INF
    # A radius far beyond int32 covers the whole image; the coefficient is -0.
    wide = a.compute_persistence_image_f64(np.array([[0.0, 1.0], [1.0, 3.0], [2.0, 2.5]]), 5, 1e300)
    assert wide.image == [[3.0] * 5] * 5


def test_float32_variant_rounds_and_finds_ranges_in_float():
    diagram = np.array([[0.1, 0.3], [0.2, 1.7]])
    got = a.compute_persistence_image_f32(diagram, 8, 1.0)
    f = diagram.astype(np.float32)
    assert got.birth_min == float(f[0, 0])
    assert got.persistence_max == float(np.float32(f[1, 1] - f[1, 0]))
    assert got.image == image_reference(f, 8, 1.0)[0]
    assert a.compute_landscape_f32(diagram).x_max == float(np.float32(1.7))


# ------------------------------------------------------- records and arguments


def test_reprs():
    assert repr(a.PersistenceLandscape()) == "PersistenceLandscape(levels=0, x=[0.000000, 0.000000])"
    assert repr(a.PersistenceImage()) == "PersistenceImage(res=0, sigma=0.000000)"
    assert repr(a.compute_persistence_image_f64(np.array([[0.0, 1.0]]))) == "PersistenceImage(res=64, sigma=0.100000)"
    got = a.compute_landscape_f64(np.array([[-2.5, 1e20]]), 3)
    assert repr(got) == "PersistenceLandscape(levels=3, x=[-2.500000, 100000000000000000000.000000])"


def test_record_defaults_and_fields():
    land, img = a.PersistenceLandscape(), a.PersistenceImage()
    assert (land.landscape_levels, land.x_min, land.x_max, land.num_levels) == ([], 0.0, 0.0, 0)
    assert (img.image, img.resolution, img.sigma, img.birth_min, img.persistence_max) == ([], 0, 0.0, 0.0, 0.0)
    land.landscape_levels = (np.array([1.0, 2.5]), [3])
    assert land.landscape_levels == [[1.0, 2.5], [3.0]]
    land.landscape_levels[0].append(9.0)  # a read is a new list
    assert land.landscape_levels == [[1.0, 2.5], [3.0]]
    img.image, img.resolution, img.sigma = [[1, 2], (3, 4)], 2, 0.5
    assert (img.image, img.resolution, img.sigma) == ([[1.0, 2.0], [3.0, 4.0]], 2, 0.5)
    with pytest.raises(TypeError):
        land.landscape_levels = [["x"]]


@pytest.mark.parametrize(
    "name", ["compute_landscape", "compute_persistence_image", "compute_betti_curve"]
)
@pytest.mark.parametrize("suffix", ["f32", "f64"])
def test_diagram_shape_and_conversion(name, suffix):
    call = fn(name, suffix)
    for bad in (np.zeros((3, 3)), np.zeros(4), np.zeros((2, 2, 2)), []):
        with pytest.raises(ValueError, match=r"^diagram must be shape \(N, 2\)$"):
            call(bad)
    # Nested lists, other dtypes and layouts are converted.
    pairs = [[0, 1], [2, 5]]
    expected = call(np.array(pairs, dtype=np.float64))
    for other in (pairs, np.array(pairs, dtype=np.int64), np.asfortranarray(pairs, dtype=np.float64)):
        got = call(other)
        assert (got if isinstance(got, list) else repr(got)) == (
            expected if isinstance(expected, list) else repr(expected)
        )
    with pytest.raises(TypeError):
        call([["a", "b"]])


def test_integer_arguments_are_32_bit():
    with pytest.raises(TypeError):
        a.compute_landscape_f64(np.zeros((0, 2)), 2**31)
    with pytest.raises(TypeError):
        a.compute_persistence_image_f64(np.zeros((0, 2)), 2**31)
    with pytest.raises(TypeError):
        a.compute_betti_curve_f64(np.zeros((0, 2)), -(2**31) - 1)


def test_sizes_beyond_memory_raise_memory_error():
    """Under a 4 GiB address-space limit (so a failed check cannot hurt the
    machine): grids, level counts and images too large for memory."""
    result = run_python(
        """
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        import numpy as np
        from kavil_annex import algorithms as a
        one = np.array([[0.0, 1.0]])
        calls = [
            lambda: a.compute_landscape_f64(one, 5, 1e-9),            # 5 x 1e9 grid points
            lambda: a.compute_landscape_f64(one, 2**31 - 1, 0.01),    # 2^31 levels of 100
            lambda: a.compute_landscape_f64(np.zeros((0, 2)), 2**31 - 1),  # 2^31 empty levels
            lambda: a.compute_persistence_image_f64(one, 2**31 - 1),
            lambda: a.compute_persistence_image_f32(np.zeros((0, 2)), 40000),
        ]
        for call in calls:
            try:
                call()
                print("returned")
            except MemoryError:
                print("MemoryError")
        print(len(a.compute_landscape_f64(one, 1, 1e-6).landscape_levels[0]))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError"] * 5 + ["1000000"]


def test_empty_rows_are_priced_as_the_python_lists_they_become():
    """Each empty landscape row is read as an empty list, 72 bytes in Python
    against 24 in C++: under a 1 GiB address-space limit, 15 million rows
    (1.4 GB once read) are refused when computed, not when first read, and a
    million are computed and read."""
    result = run_python(
        """
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import numpy as np
        from kavil_annex import algorithms as a
        empty = np.zeros((0, 2))
        try:
            got = a.compute_landscape_f64(empty, 15_000_000)
            print("computed")
            got.landscape_levels
        except MemoryError:
            print("MemoryError")
        print(len(a.compute_landscape_f64(empty, 10**6).landscape_levels))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "1000000"]
