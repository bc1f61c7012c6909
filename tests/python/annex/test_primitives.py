"""kavil_annex.simd_nn and kavil_annex.filtration: in-place float64 primitives.

Known answers come from Python's math module, which calls the same C library
functions, so they agree bit for bit.
"""
import math

import numpy as np
import pytest

from kavil_annex import filtration, simd_nn


def exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def ref_relu(xs):
    return [0.0 if x < 0 else x for x in xs]


def ref_sigmoid(xs):
    return [1.0 / (exp(-x) + 1.0) for x in xs]


def ref_tanh(xs):
    return [math.tanh(x) for x in xs]


def ref_softmax(xs):
    m = xs[0]
    for x in xs[1:]:
        if x > m:
            m = x
    e = [exp(x - m) for x in xs]
    s = 0.0
    for v in e:
        s += v
    r = 1.0 / s
    return [r * v for v in e]


def same_bits(got, want):
    return np.asarray(got, dtype=np.float64).tobytes() == np.asarray(want, dtype=np.float64).tobytes()


VALUES = [-3.5, -1.0, -0.0, 0.0, 1e-300, 0.25, 1.0, 2.0, 7.5, 40.0, -745.5, 710.0, math.inf, -math.inf]
RANDOM = list(np.random.default_rng(3).normal(0.0, 4.0, 37))

ACTIVATIONS = [
    (simd_nn.relu, ref_relu),
    (simd_nn.sigmoid, ref_sigmoid),
    (simd_nn.tanh, ref_tanh),
    (simd_nn.softmax, ref_softmax),
]
IDS = ["relu", "sigmoid", "tanh", "softmax"]


@pytest.mark.parametrize("fn, ref", ACTIVATIONS, ids=IDS)
@pytest.mark.parametrize("xs", [VALUES[:-4] + [-745.5], RANDOM, [2.0]], ids=["special", "random", "one"])
def test_known_answers(fn, ref, xs):
    a = np.array(xs)
    out = fn(a)
    assert out is a
    assert same_bits(a, ref(list(xs)))


@pytest.mark.parametrize("fn, ref", ACTIVATIONS[:3], ids=IDS[:3])
def test_activations_with_infinities_and_nan(fn, ref):
    a = np.array(VALUES + [math.nan])
    fn(a)
    assert same_bits(a[:-1], ref(VALUES))
    assert math.isnan(a[-1])


def test_relu_keeps_negative_zero_and_nan():
    a = np.array([-2.0, -0.0, math.nan])
    simd_nn.relu(a)
    assert a[0] == 0.0 and not math.copysign(1.0, a[0]) < 0
    assert math.copysign(1.0, a[1]) < 0
    assert math.isnan(a[2])


@pytest.mark.parametrize("fn", [simd_nn.relu, simd_nn.sigmoid, simd_nn.tanh, simd_nn.softmax,
                                lambda a: simd_nn.batch_norm(a, 1.0, 2.0),
                                lambda a: filtration.batch_filter_values(a, 0, 0, 0.5)])
def test_identity_for_c_float64_and_copy_otherwise(fn):
    a = np.array([-1.0, 0.0, 2.0])
    assert fn(a) is a
    for source in ([-1.0, 0.0, 2.0], np.array([-1.0, 0.0, 2.0], dtype=np.float32),
                   np.asfortranarray(np.arange(6.0).reshape(2, 3) - 2), (np.arange(6.0) - 2)[::2],
                   np.array([-1.0, 0.0, 2.0], dtype=">f8")):
        before = np.array(source, copy=True)
        out = fn(source)
        assert out is not source
        assert out.dtype == np.float64 and out.flags.c_contiguous
        assert np.array_equal(np.asarray(source), before)  # the argument is untouched


def test_relu_examples():
    a = np.array([-1.0, 0.0, 2.0])
    assert simd_nn.relu(a) is a
    assert a.tolist() == [0.0, 0.0, 2.0]
    out = simd_nn.relu([-1.0, 2.0])
    assert isinstance(out, np.ndarray) and out.tolist() == [0.0, 2.0]
    f = np.asfortranarray([[-1.0, 2.0], [3.0, -4.0]])
    out = simd_nn.relu(f)
    assert out.flags.c_contiguous and out.tolist() == [[0.0, 2.0], [3.0, 0.0]]
    assert f.tolist() == [[-1.0, 2.0], [3.0, -4.0]]


@pytest.mark.parametrize("n", [0, 1, 3, 4, 7, 8, 9, 12, 15, 16, 17, 33])
def test_batch_norm_matches_the_plain_loop_at_every_length(n):
    xs = [float(v) for v in np.random.default_rng(n).normal(0.3, 3.0, n)]
    a = np.array(xs)
    simd_nn.batch_norm(a, 0.1, 1.0 / 3.0)
    assert same_bits(a, [(x - 0.1) * (1.0 / 3.0) for x in xs])


def test_batch_norm_example_and_keywords():
    a = np.array([1.0, 3.0])
    assert simd_nn.batch_norm(data=a, mean=1.0, std_inv=0.5) is a
    assert a.tolist() == [0.0, 1.0]
    with pytest.raises(TypeError):
        simd_nn.batch_norm(a, "1", 0.5)


def test_softmax_groups_and_edges():
    a = np.array([1.0, 2.0, 3.0])
    simd_nn.softmax(a)
    assert abs(a.sum() - 1.0) < 1e-15 and a[0] < a[1] < a[2]
    m = np.arange(6.0).reshape(2, 3)
    simd_nn.softmax(m)
    assert m.shape == (2, 3)
    assert same_bits(m.ravel(), ref_softmax([0.0, 1.0, 2.0, 3.0, 4.0, 5.0]))  # one group over all six
    e = np.array([])
    assert simd_nn.softmax(e) is e and e.size == 0
    z = np.zeros((0, 3))
    assert simd_nn.softmax(z).shape == (0, 3)
    big = np.array([1000.0, 1000.0])
    simd_nn.softmax(big)
    assert big.tolist() == [0.5, 0.5]
    first_nan = np.array([math.nan, 1.0, 2.0])
    simd_nn.softmax(first_nan)
    assert np.isnan(first_nan).all()


def test_filter_below_threshold():
    a = np.array([0.1, 0.5, math.nan, 0.9])
    assert filtration.batch_filter_values(a, 0, 0, 0.5) is a
    assert a[:2].tolist() == [0.0, 0.5] and math.isnan(a[2]) and a[3] == 0.9
    b = np.array([0.1, 0.5, math.nan, 0.9])
    filtration.batch_filter_values(b, 7, 2**64 - 1, 0.5)
    assert b.tobytes() == a.tobytes()
    c = np.array([-0.0, -1.0, -math.inf, 0.0])
    filtration.batch_filter_values(c, 0, 0, 0.0)
    assert [math.copysign(1.0, v) for v in c] == [-1.0, 1.0, 1.0, 1.0]
    assert c.tolist() == [0.0, 0.0, 0.0, 0.0]
    with pytest.raises(TypeError):
        filtration.batch_filter_values(c, -1, 0, 0.0)


def test_sort_pairs_by_birth():
    p = np.array([[0.3, 1.0], [0.1, 2.0], [0.2, math.inf]])
    assert filtration.sort_pairs_by_birth(p) is p
    assert p.tolist() == [[0.1, 2.0], [0.2, math.inf], [0.3, 1.0]]
    empty = np.zeros((0, 2))
    assert filtration.sort_pairs_by_birth(empty) is empty
    out = filtration.sort_pairs_by_birth([[2, 0], [1, 5]])
    assert out.tolist() == [[1.0, 5.0], [2.0, 0.0]]


def test_sort_places_nan_births_last_and_keeps_every_row():
    rng = np.random.default_rng(11)
    p = rng.normal(size=(500, 2))
    p[rng.choice(500, 60, replace=False), 0] = math.nan
    p[:, 1] = np.arange(500)  # tags, to check that rows move whole
    before = p.copy()
    filtration.sort_pairs_by_birth(p)
    births = p[:, 0]
    assert np.isnan(births[-60:]).all() and not np.isnan(births[:-60]).any()
    assert (np.diff(births[:-60]) >= 0).all()
    assert sorted(p[:, 1].tolist()) == list(range(500))
    for birth, tag in p:
        assert same_bits([birth], [before[int(tag), 0]])


@pytest.mark.parametrize("shape", [(3,), (3, 3), (2, 2, 2), (4, 1)])
def test_sort_rejects_wrong_shapes_and_leaves_the_array(shape):
    a = np.arange(float(np.prod(shape))).reshape(shape)[::-1].copy()
    before = a.copy()
    with pytest.raises(ValueError) as e:
        filtration.sort_pairs_by_birth(a)
    assert str(e.value) == "pairs must be a 2D array with shape (N, 2): [birth, death]"
    assert np.array_equal(a, before)


CALLS = [
    ("data", lambda a: simd_nn.relu(a)),
    ("data", lambda a: simd_nn.sigmoid(a)),
    ("data", lambda a: simd_nn.tanh(a)),
    ("data", lambda a: simd_nn.batch_norm(a, 1.0, 2.0)),
    ("data", lambda a: simd_nn.softmax(a)),
    ("values", lambda a: filtration.batch_filter_values(a, 0, 0, 10.0)),
    ("pairs", lambda a: filtration.sort_pairs_by_birth(a)),
]


@pytest.mark.parametrize("name, call", CALLS, ids=["relu", "sigmoid", "tanh", "batch_norm", "softmax",
                                                   "filter", "sort"])
def test_read_only_arrays_raise_and_stay_unchanged(name, call):
    a = np.array([[3.0, -1.0], [1.0, 2.0]])
    a.flags.writeable = False
    before = a.copy()
    with pytest.raises(ValueError, match=f"^{name} is a read-only array$"):
        call(a)
    assert np.array_equal(a, before)
    # A read-only view of immutable bytes, which must never be written through.
    raw = np.array([[3.0, -1.0], [1.0, 2.0]]).tobytes()
    view = np.frombuffer(raw, dtype=np.float64).reshape(2, 2)
    with pytest.raises(ValueError):
        call(view)
    assert raw == before.tobytes()
    # A read-only array of another type is converted, so the call works on the copy.
    f32 = before.astype(np.float32)
    f32.flags.writeable = False
    assert call(f32).flags.writeable


@pytest.mark.parametrize("call", [c for _, c in CALLS])
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call(["a", "b"])
