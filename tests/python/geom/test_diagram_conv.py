"""DiagramConv1DF / DiagramConv1DD: seeded weights, padding, weighting, checks."""
import math

import numpy as np
import pytest

import kavil_geom as kg
from conftest import run_python

PRECISIONS = [
    pytest.param(kg.DiagramConv1DF, kg.DiagramConvConfigDiagramConv1DF, np.float32, id="F"),
    pytest.param(kg.DiagramConv1DD, kg.DiagramConvConfigDiagramConv1DD, np.float64, id="D"),
]


class MT19937:
    """The 32-bit Mersenne twister with its standard single-word seeding."""

    def __init__(self, seed):
        self.mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            prev = self.mt[-1]
            self.mt.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
        self.index = 624

    def next(self):
        if self.index >= 624:
            for i in range(624):
                y = (self.mt[i] & 0x80000000) | (self.mt[(i + 1) % 624] & 0x7FFFFFFF)
                self.mt[i] = self.mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)


def test_reference_twister_is_the_standard_one():
    gen = MT19937(5489)
    assert gen.next() == 3499211612


def reference_weights(in_ch, out_ch, k, dtype):
    seed = ((out_ch * 19349663) ^ (k * 83492791) ^ (in_ch * 73856093)) & 0xFFFFFFFF
    gen = MT19937(seed)
    quotient = 2.0 / (2.0 * in_ch * k)
    scale = np.sqrt(np.float32(quotient)) if dtype is np.float32 else np.float64(math.sqrt(quotient))
    weights = []
    for _ in range(out_ch * in_ch * 2 * k):
        first, second = gen.next(), gen.next()
        u = (second * 2.0**21 + (first >> 11)) * 2.0**-53
        weights.append(dtype(dtype(u * 2.0 - 1.0) * scale))
    return np.array(weights, dtype=dtype)


def make_layer(Layer, Config, in_ch=1, out_ch=1, k=5, weighting=False, stride=1):
    config = Config()
    config.in_channels, config.out_channels, config.kernel_size = in_ch, out_ch, k
    config.use_persistence_weighting = weighting
    config.stride = stride
    return Layer(config)


def flat_diagram(batch, n_pairs, dtype, persistence=0.0):
    diagram = np.zeros((batch, n_pairs, 3), dtype=dtype)
    diagram[..., 1] = persistence
    return diagram


def impulse_response(layer, in_ch, out_ch, channel, position, n_pairs, dtype):
    features = np.zeros((1, in_ch, n_pairs), dtype=dtype)
    features[0, channel, position] = 1.0
    out = layer.forward(flat_diagram(1, n_pairs, dtype), features, 1, n_pairs)
    assert out.shape == (1, out_ch * n_pairs) and out.dtype == dtype
    return out.reshape(out_ch, n_pairs)


@pytest.mark.parametrize("Layer, Config, dtype", PRECISIONS)
@pytest.mark.parametrize("in_ch, out_ch, k", [(1, 1, 4), (1, 1, 5), (2, 3, 4), (3, 2, 5), (1, 2, 1)])
def test_impulse_response_recovers_seeded_weights_and_padding(Layer, Config, dtype, in_ch, out_ch, k):
    layer = make_layer(Layer, Config, in_ch, out_ch, k)
    weights = reference_weights(in_ch, out_ch, k, dtype)
    pad = k // 2
    n_pairs = 3 * k + 4
    for c in range(in_ch):
        for position in (k + 1, 0, n_pairs - 1):
            response = impulse_response(layer, in_ch, out_ch, c, position, n_pairs, dtype)
            for o in range(out_ch):
                expected = np.zeros(n_pairs, dtype=dtype)
                # output t reads input t - pad + m; zero padding hides taps off the ends
                for m in range(k):
                    t = position + pad - m
                    if 0 <= t < n_pairs:
                        expected[t] = weights[(o * in_ch + c) * k + m]
                np.testing.assert_array_equal(response[o], expected)


@pytest.mark.parametrize("Layer, Config, dtype", PRECISIONS)
def test_forward_matches_a_direct_convolution(Layer, Config, dtype):
    rng = np.random.default_rng(3)
    in_ch, out_ch, k, batch, n_pairs = 2, 3, 4, 2, 9
    layer = make_layer(Layer, Config, in_ch, out_ch, k)
    weights = reference_weights(in_ch, out_ch, k, dtype)
    features = rng.normal(size=(batch, in_ch, n_pairs)).astype(dtype)
    out = layer.forward(flat_diagram(batch, n_pairs, dtype), features, batch, n_pairs)
    assert out.shape == (batch, out_ch * n_pairs)
    expected = np.zeros((batch, out_ch, n_pairs), dtype=dtype)
    for b in range(batch):
        for o in range(out_ch):
            for t in range(n_pairs):
                total = dtype(0)
                for c in range(in_ch):
                    for m in range(k):
                        p = t - k // 2 + m
                        if 0 <= p < n_pairs:
                            total = dtype(total + dtype(weights[(o * in_ch + c) * k + m] * features[b, c, p]))
                expected[b, o, t] = total
    np.testing.assert_array_equal(out, expected.reshape(batch, out_ch * n_pairs))


@pytest.mark.parametrize("Layer, Config, dtype", PRECISIONS)
def test_persistence_weighting(Layer, Config, dtype):
    rng = np.random.default_rng(5)
    batch, n_pairs, out_ch = 2, 5, 2
    features = rng.normal(size=(batch, 1, n_pairs)).astype(dtype)
    diagram = np.zeros((batch, n_pairs, 3), dtype=dtype)
    diagram[..., 0] = 0.5
    persistence = np.array([[1.0, 0.0, -0.25, 2.5, 1e-3], [0.0, 1.0, 3.0, -1.0, 0.75]], dtype=dtype)
    diagram[..., 1] = diagram[..., 0] + persistence
    diagram[..., 2] = 7.0  # the third value is never read
    plain = make_layer(Layer, Config, 1, out_ch, 5, weighting=False).forward(diagram, features, batch, n_pairs)
    weighted = make_layer(Layer, Config, 1, out_ch, 5, weighting=True).forward(diagram, features, batch, n_pairs)
    plain = plain.reshape(batch, out_ch, n_pairs)
    weighted = weighted.reshape(batch, out_ch, n_pairs)
    w = diagram[..., 1] - diagram[..., 0]
    factor = np.where(w > 0, np.log1p(np.maximum(w, 0)), 1).astype(dtype)
    np.testing.assert_allclose(weighted, plain * factor[:, None, :], rtol=1e-6 if dtype is np.float32 else 1e-15)
    # Pairs with death <= birth keep the plain output exactly.
    keep = w <= 0
    np.testing.assert_array_equal(weighted.transpose(0, 2, 1)[keep], plain.transpose(0, 2, 1)[keep])
    assert math.isclose(float(factor[0, 0]), math.log(2), rel_tol=1e-6)


@pytest.mark.parametrize("Layer, Config, dtype", PRECISIONS)
def test_equal_configurations_give_equal_outputs(Layer, Config, dtype):
    rng = np.random.default_rng(9)
    diagram = np.abs(rng.normal(size=(3, 6, 3))).astype(dtype)
    features = rng.normal(size=(3, 2, 6)).astype(dtype)
    outs = [make_layer(Layer, Config, 2, 2, 3, weighting=True, stride=s).forward(diagram, features, 3, 6)
            for s in (1, 1, 4, -2, 0)]
    for out in outs[1:]:
        np.testing.assert_array_equal(out, outs[0])
    # The layer copied its configuration: later edits change nothing.
    config = Config()
    layer = Layer(config)
    before = layer.forward(diagram[:1], features[:1, :1], 1, 6)
    config.kernel_size = 1
    np.testing.assert_array_equal(layer.forward(diagram[:1], features[:1, :1], 1, 6), before)


@pytest.mark.parametrize("Layer, Config, dtype", PRECISIONS)
def test_output_shapes(Layer, Config, dtype):
    layer = make_layer(Layer, Config, 1, 3, 5)
    assert layer.forward(np.zeros((2, 0, 3)), np.zeros(0), 2, 0).shape == (2, 0)
    assert Layer().forward(np.zeros((1, 4, 3)), np.ones(4), 1, 4).shape == (1, 4)
    # Any array-like is accepted and converted.
    assert layer.forward([[0.0, 1.0, 0.0]] * 2, [1.0, 2.0], 2, 1).shape == (2, 3)


@pytest.mark.parametrize(
    "in_ch, out_ch, k, message",
    [
        (1, 1, 0, "DiagramConv1D::DiagramConv1D: channels and kernel_size must be positive"),
        (0, 1, 5, "DiagramConv1D::DiagramConv1D: channels and kernel_size must be positive"),
        (1, -3, 5, "DiagramConv1D::DiagramConv1D: channels and kernel_size must be positive"),
        (2**31 - 1, 2**31 - 1, 2**31 - 1, "DiagramConv1D::DiagramConv1D: kernel size overflows"),
        (2**31 - 1, 2**31 - 1, 2**2, "DiagramConv1D::DiagramConv1D: kernel size overflows"),
    ],
)
@pytest.mark.parametrize("Layer, Config, dtype", PRECISIONS)
def test_constructor_checks(Layer, Config, dtype, in_ch, out_ch, k, message):
    with pytest.raises(ValueError) as err:
        make_layer(Layer, Config, in_ch, out_ch, k)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "Layer, Config, in_ch, out_ch, k",
    [
        # Weight counts above the standard library's max_size() (2^61 - 1 floats,
        # 2^60 - 1 doubles) but within the layer's own 2^62 - 1 / 2^61 - 1.
        (kg.DiagramConv1DF, kg.DiagramConvConfigDiagramConv1DF, 2**30, 2**30, 1),
        (kg.DiagramConv1DF, kg.DiagramConvConfigDiagramConv1DF, 2**30, 2**30 - 1, 2),
        (kg.DiagramConv1DD, kg.DiagramConvConfigDiagramConv1DD, 2**30, 2**29, 1),
        (kg.DiagramConv1DD, kg.DiagramConvConfigDiagramConv1DD, 2**30, 2**30, 1),
    ],
)
def test_weight_counts_beyond_the_vector_limit_give_the_layers_message(Layer, Config, in_ch, out_ch, k):
    with pytest.raises(ValueError) as err:
        make_layer(Layer, Config, in_ch, out_ch, k)
    assert str(err.value) == "DiagramConv1D::DiagramConv1D: kernel size overflows"


@pytest.mark.parametrize("Layer, Config, dtype", PRECISIONS)
def test_weights_beyond_memory_raise_memory_error(Layer, Config, dtype):
    with pytest.raises(MemoryError):
        make_layer(Layer, Config, 2**28, 2**28, 2)


@pytest.mark.parametrize("Layer, Config, dtype", PRECISIONS)
@pytest.mark.parametrize("batch", [1, 7, 10**6])
def test_no_pairs_give_an_empty_result_per_batch_item(Layer, Config, dtype, batch):
    out = make_layer(Layer, Config, 2, 3, 5).forward(np.zeros(0), np.zeros(0), batch, 0)
    assert out.shape == (batch, 0) and out.dtype == dtype


def test_no_pairs_with_a_huge_batch_return_at_once():
    # Nothing to compute: the call returns (or NumPy refuses the shape) at
    # once instead of looping over 2^63 empty batch items with the GIL held.
    out = run_python(
        """
        import numpy as np, kavil_geom as kg
        wide = kg.DiagramConvConfigDiagramConv1DD()
        wide.out_channels = 5
        for layer in (kg.DiagramConv1DF(), kg.DiagramConv1DD(wide)):
            for batch in (2**63 - 1, 2**63, 2**64 - 1):
                try:
                    layer.forward(np.zeros(0), np.zeros(0), batch, 0)
                    print("returned")
                except ValueError as e:
                    np_error = None
                    try:
                        np.empty((batch, 0))
                    except ValueError as n:
                        np_error = str(n)
                    print(str(e) == np_error)
        """,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True"] * 6


def forward_case(dtype, batch=2, n_pairs=3, diagram=None, features=None):
    d = np.zeros(18) if diagram is None else np.asarray(diagram, np.float64)
    f = np.zeros(6) if features is None else np.asarray(features, np.float64)
    return d, f, batch, n_pairs


NAN = float("nan")


def with_value(size, index, value):
    a = np.zeros(size)
    a[index] = value
    return a


CHECKS = [
    # (label, arguments(dtype), message); the first failing check decides
    ("batch_first", dict(batch=0, diagram=[NAN], features=[NAN]), "batch_size must be positive"),
    ("shape_overflow", dict(batch=2**63, n_pairs=4), "diagram shape overflows size_t"),
    ("triple_overflow", dict(batch=2**62, n_pairs=2), "diagram shape overflows size_t"),
    ("layout_before_nan", dict(diagram=[NAN] * 17, features=[NAN]), "diagram size does not match expected layout"),
    ("diagram_nan", dict(diagram=with_value(18, 17, NAN), features=[NAN]), "diagram must contain only finite values"),
    ("features_nan", dict(features=with_value(6, 0, math.inf)), "features must contain only finite values"),
    ("diagram_unsafe_before_features_length", dict(diagram=with_value(18, 4, 1e19), features=np.zeros(5)),
     "DiagramConv1D::forward: diagram contains non-finite or unsafe values"),
    ("features_short", dict(features=np.zeros(5)), "DiagramConv1D::forward: feature size mismatch; expected 6, got 5"),
    ("features_long", dict(features=np.zeros(7)), "DiagramConv1D::forward: feature size mismatch; expected 6, got 7"),
    ("features_unsafe", dict(features=with_value(6, 3, -1e19)),
     "DiagramConv1D::forward: features contains non-finite or unsafe values"),
]


@pytest.mark.parametrize("label, kwargs, message", CHECKS, ids=[c[0] for c in CHECKS])
def test_forward_check_order_float(label, kwargs, message):
    d, f, batch, n_pairs = forward_case(np.float32, **kwargs)
    with pytest.raises(ValueError) as err:
        kg.DiagramConv1DF().forward(d, f, batch, n_pairs)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "Layer, big, fine",
    [(kg.DiagramConv1DF, 1e19, 1e18), (kg.DiagramConv1DD, 1e154, 1e153)],
)
def test_safe_magnitude_bound(Layer, big, fine):
    assert Layer().forward(np.zeros(3), [fine], 1, 1).shape == (1, 1)
    with pytest.raises(ValueError, match="features contains non-finite or unsafe values"):
        Layer().forward(np.zeros(3), [big], 1, 1)


def test_negative_sizes_are_type_errors():
    with pytest.raises(TypeError):
        kg.DiagramConv1DF().forward(np.zeros(3), np.zeros(1), -1, 1)
    with pytest.raises(TypeError):
        kg.DiagramConv1DD(None)
