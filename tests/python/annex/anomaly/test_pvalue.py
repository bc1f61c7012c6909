"""OnlinePValueCalculator: empirical p-values, Bonferroni and Benjamini-Hochberg
(against SciPy and a short reference), effect size, confidence half-width."""
import math

import numpy as np
import pytest
from scipy import stats

from kavil_annex import anomaly

NAN, INF = math.nan, math.inf


def calculator(**fields):
    cfg = anomaly.PValueConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return anomaly.OnlinePValueCalculator(cfg)


def bh_reference(p):
    """Step-up adjustment written from its definition: q_i = min over k >= rank_i of n p_(k) / k, capped at 1."""
    n = len(p)
    key = [(math.isnan(v), 0.0 if math.isnan(v) else v, i) for i, v in enumerate(p)]
    order = [i for *_, i in sorted(key)]
    raw = [1.0 if math.isnan(p[i]) else min(1.0, n * p[i] / (k + 1)) for k, i in enumerate(order)]
    out = [0.0] * n
    for k, i in enumerate(order):
        out[i] = min(raw[k:])
    return out


def test_config_defaults():
    cfg = anomaly.PValueConfig()
    assert (cfg.significance_level, cfg.min_samples, cfg.enable_fdr_control, cfg.fdr_rate) == (0.05, 30, True, 0.1)


@pytest.mark.parametrize(
    "t, values, expected",
    [
        (2.0, [1, -3, 2, 0.5], 0.5),  # |-3| and |2| count
        (-2.0, [1, -3, 2, 0.5], 0.5),
        (2.0, [], 1.0),
        (0.0, [NAN, 1.0, -1.0, 0.0], 0.75),  # a NaN value never counts
        (NAN, [1.0, 2.0], 1.0),  # a NaN statistic is never significant
        (NAN, [NAN], 1.0),
        (INF, [INF, -INF, 1e308], 2 / 3),
    ],
)
def test_empirical_p_values(t, values, expected):
    c = calculator()
    assert c.compute_p_value(t, values) == pytest.approx(expected)
    assert c.compute_empirical_p_value(test_statistic=t, sample_distribution=values) == pytest.approx(expected)


@pytest.mark.parametrize(
    "p, expected",
    [([0.01, 0.5], [0.02, 1.0]), ([], []), ([0.2, NAN, 0.1], [0.6000000000000001, 1.0, 0.30000000000000004]),
     ([-0.1, INF], [-0.2, 1.0])],
)
def test_bonferroni(p, expected):
    assert calculator().bonferroni_correction(p) == expected


@pytest.mark.parametrize(
    "p, expected",
    [
        ([0.01, 0.04, 0.03], [0.03, 0.04, 0.04]),
        ([], []),
        ([0.5], [0.5]),
        ([0.02, 0.02, 0.02], [0.02, 0.02, 0.02]),  # ties adjust equally
        ([NAN, 0.01], [1.0, 0.02]),  # NaN ranks last; n counts it
        ([0.01, NAN, NAN, 0.02], [0.04, 1.0, 1.0, 0.04]),
        ([INF, 0.0, -0.0], [1.0, 0.0, 0.0]),
    ],
)
def test_benjamini_hochberg_table(p, expected):
    assert calculator().benjamini_hochberg_fdr(p) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("seed, n", [(0, 1), (1, 7), (2, 100), (3, 5000), (4, 40000)])
def test_benjamini_hochberg_matches_scipy(seed, n):
    rng = np.random.default_rng(seed)
    p = rng.random(n)
    p[rng.random(n) < 0.2] = rng.choice(p, size=1)[0]  # ties
    p[: n // 10] = rng.random(n // 10) * 1e-6  # a few strong signals
    got = calculator().benjamini_hochberg_fdr(p.tolist())
    np.testing.assert_allclose(got, stats.false_discovery_control(p, method="bh"), rtol=1e-15, atol=0)
    if n <= 5000:
        assert got == pytest.approx(bh_reference(p.tolist()), rel=1e-15)


def test_benjamini_hochberg_with_nan_matches_reference():
    rng = np.random.default_rng(9)
    p = rng.random(300)
    p[rng.random(300) < 0.1] = NAN
    got = calculator().benjamini_hochberg_fdr(p.tolist())
    assert got == pytest.approx(bh_reference(p.tolist()), rel=1e-15)
    assert all(g == 1.0 for g, v in zip(got, p) if math.isnan(v))


@pytest.mark.parametrize(
    "fdr, level, p, expected",
    [
        (True, 0.05, [0.01, 0.04, 0.03], [True, True, True]),
        (False, 0.05, [0.01, 0.04, 0.03], [True, False, False]),  # Bonferroni 0.03, 0.12, 0.09
        (True, 0.04, [0.01, 0.04, 0.03], [True, False, False]),  # strictly below the level
        (True, 0.05, [], []),
        (True, 2.0, [NAN, 0.5], [True, True]),  # NaN adjusts to 1.0
        (False, 0.05, [NAN, 0.001], [False, True]),
    ],
)
def test_multiple_testing_significance(fdr, level, p, expected):
    c = calculator(enable_fdr_control=fdr, significance_level=level)
    assert c.multiple_testing_significance(p) == expected


@pytest.mark.parametrize("p, expected", [(0.05, False), (0.049, True), (NAN, False), (-1.0, True)])
def test_is_significant(p, expected):
    assert calculator().is_significant(p) is expected


@pytest.mark.parametrize(
    "args, expected",
    [((1, 0, 1, 1), 1.0), ((1, 0, 0, 0), 0.0), ((3, 1, 2, 0), 2 / math.sqrt(2)), ((0, 1, 3, 4), -1 / math.sqrt(12.5))],
)
def test_effect_size(args, expected):
    assert calculator().compute_effect_size(*args) == pytest.approx(expected)


@pytest.mark.parametrize(
    "samples, level, z",
    [
        ([1, 2, 3, 4], None, 1.96),
        ([1, 2, 3, 4], 0.99, 2.576),
        ([1, 2, 3, 4], 0.975, 2.326),
        ([1, 2, 3, 4], 0.98, 2.326),
        ([1, 2, 3, 4], 0.97, 1.96),
        ([1, 2, 3, 4], 0.5, 1.96),
        ([5.0], 0.95, 1.96),
    ],
)
def test_confidence_half_width(samples, level, z):
    c = calculator()
    got = c.compute_confidence_interval(samples) if level is None else c.compute_confidence_interval(samples, level)
    se = np.std(samples) / math.sqrt(len(samples))  # population deviation
    assert got == pytest.approx(z * se, rel=1e-12)


def test_confidence_half_width_of_nothing_is_zero():
    assert calculator().compute_confidence_interval([]) == 0.0
    assert calculator().compute_confidence_interval([1, 2, 3, 4], 0.99) == pytest.approx(1.4400, abs=1e-4)


def test_windows_are_not_visible_and_updates_return_none():
    c = calculator()
    assert c.update_null_distribution(1.0) is None
    assert c.update_sample_distribution(new_sample=NAN) is None
    with pytest.raises(TypeError):
        c.update_null_distribution("1.0")
    assert not any(name.endswith("window") for name in dir(c))


# ---- extreme magnitudes ------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        ((1e200, 0, 1e200, 1e200), 1.0),  # squares overflow
        ((0, 1e-200, 1e-200, 1e-200), -1.0),  # squares underflow
        ((1e308, -1e308, 1e308, 1e308), 2.0),  # the difference overflows too
        ((3e-320, 1e-320, 1e-320, 1e-320), 2.0),  # subnormal
        ((1.0, 0.0, 1e154, 1e154), 1e-154),  # the sum of squares overflows
    ],
)
def test_effect_size_of_extreme_magnitudes(args, expected):
    assert calculator().compute_effect_size(*args) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize(
    "samples, expected",
    [
        ([1e200, -1e200], 1.96 * 1e200 / math.sqrt(2)),
        ([1e-170, -1e-170], 1.96 * 1e-170 / math.sqrt(2)),
        ([1.5e308, 1.5e308, -1.5e308, -1.5e308], 1.5e308 / 2 * 1.96),  # the sum overflows
        ([5e-324, 0.0], 1.96 * 2.5e-324 / math.sqrt(2)),
    ],
)
def test_confidence_half_width_of_extreme_magnitudes(samples, expected):
    assert calculator().compute_confidence_interval(samples) == pytest.approx(expected, rel=1e-12, abs=1e-323)


@pytest.mark.parametrize("k", [-1000, -600, 600, 1000])
def test_effect_size_and_half_width_are_those_of_a_rescaled_copy(k):
    rng = np.random.default_rng(k % 89)
    c = calculator()
    for _ in range(20):
        means = rng.random(2)
        stds = 0.5 + rng.random(2)
        args = [*means, *stds]
        assert c.compute_effect_size(*[math.ldexp(a, k) for a in args]) == c.compute_effect_size(*args)
    x = (1.0 + rng.random(30)).tolist()
    for level in (0.95, 0.99):
        assert c.compute_confidence_interval([math.ldexp(v, k) for v in x], level) == math.ldexp(
            c.compute_confidence_interval(x, level), k)


@pytest.mark.parametrize("scale", [1.0, 1e-100, 1e100])
def test_effect_size_and_half_width_in_range_are_the_plain_arithmetic(scale):
    rng = np.random.default_rng(5)
    c = calculator()
    for a, b, s, t in scale * rng.random((20, 4)):
        assert c.compute_effect_size(a, b, s, t) == (a - b) / math.sqrt((s * s + t * t) * 0.5)
    x = (scale * rng.normal(size=33)).tolist()
    total = 0.0
    for v in x:
        total += v
    mean = total / len(x)
    squares = 0.0
    for v in x:
        squares += (v - mean) * (v - mean)
    assert c.compute_confidence_interval(x) == 1.96 * math.sqrt(squares / len(x) / len(x))
