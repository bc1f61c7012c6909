"""Arrays whose buffer starts at an odd byte offset (np.frombuffer with an offset).

NumPy's conversion hands such buffers through unchanged; reading doubles from
them is undefined behaviour that UBSan reports, so every entry point must give
the results it gives for the same values in an aligned array, and the in-place
primitives must still write into the caller's own array.
"""
import numpy as np
import pytest

import kavil_annex as ka
import kavil_geom as kg
import kavil_persist as kp


def unaligned(values, dtype=np.float64):
    values = np.ascontiguousarray(values, dtype=dtype)
    raw = bytearray(values.nbytes + 1)
    out = np.frombuffer(raw, dtype=dtype, count=values.size, offset=1).reshape(values.shape)
    out[...] = values
    assert not out.flags.aligned and out.flags.c_contiguous and out.flags.writeable
    return out


RNG = np.random.default_rng(7)
CLOUD = RNG.random((12, 3))


@pytest.mark.parametrize(
    "compute",
    [
        kp.compute_persistence,
        kp.compute_persistence_ph4,
        kp.compute_persistence_ph5,
        kp.compute_persistence_ph6,
        kp.compute_persistence_cohomology,
    ],
)
def test_persistence_reads_unaligned_points(compute):
    expected = compute(CLOUD)
    got = compute(unaligned(CLOUD))
    assert got["pairs"] == expected["pairs"]
    assert got["betti_numbers"] == expected["betti_numbers"]


@pytest.mark.parametrize("suffix, dtype", [("F", np.float32), ("D", np.float64)])
def test_diagram_conv_reads_unaligned_arrays(suffix, dtype):
    config = getattr(kg, "DiagramConvConfigDiagramConv1D" + suffix)()
    config.in_channels, config.out_channels, config.kernel_size = 2, 3, 3
    layer = getattr(kg, "DiagramConv1D" + suffix)(config)
    births = RNG.random((2, 5))
    diagram = np.stack([births, births + RNG.random((2, 5)), np.zeros((2, 5))], axis=-1).astype(dtype)
    features = RNG.random((2, 2, 5)).astype(dtype)
    expected = layer.forward(diagram, features, 2, 5)
    got = layer.forward(unaligned(diagram, dtype), unaligned(features, dtype), 2, 5)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("suffix, dtype", [("F", np.float32), ("D", np.float64)])
def test_mapper_reads_unaligned_points(suffix, dtype):
    points = np.column_stack([np.arange(10.0), np.zeros(10)]).astype(dtype)
    algorithm = getattr(kg, "MapperAlgorithm" + suffix)()
    expected = algorithm.compute(points, 10, 2)
    got = algorithm.compute(unaligned(points, dtype), 10, 2)
    assert got.cover_sets == expected.cover_sets
    assert [n.centroid for n in got.graph.nodes] == [n.centroid for n in expected.graph.nodes]


VALUES = np.array([-2.0, -0.5, 0.0, 0.25, 1.5, 3.0, -1.0, 0.75, 2.5])


@pytest.mark.parametrize(
    "apply, values",
    [
        (ka.simd_nn.relu, VALUES),
        (ka.simd_nn.sigmoid, VALUES),
        (ka.simd_nn.tanh, VALUES),
        (lambda a: ka.simd_nn.batch_norm(a, 0.5, 2.0), VALUES),
        (ka.simd_nn.softmax, VALUES),
        (lambda a: ka.filtration.batch_filter_values(a, 0, 0, 0.3), VALUES),
        (ka.filtration.sort_pairs_by_birth, np.array([[0.3, 1.0], [0.1, 2.0], [0.2, np.inf]])),
    ],
)
def test_in_place_primitives_write_into_unaligned_arrays(apply, values):
    expected = apply(values.copy())
    target = unaligned(values)
    assert apply(target) is target
    np.testing.assert_array_equal(target, expected)


DIAGRAM = np.array([[0.0, 1.0], [0.25, 2.0], [0.5, np.inf], [1.5, 1.0], [0.1, 0.9]])


@pytest.mark.parametrize("dtype, suffix", [(np.float32, "f32"), (np.float64, "f64")])
def test_annex_algorithms_read_unaligned_arrays(dtype, suffix):
    alg = ka.algorithms
    calls = [
        (getattr(alg, "pairwise_distances_" + suffix), CLOUD, lambda r: r),
        (lambda x: getattr(alg, "knn_" + suffix)(x, 3), CLOUD, lambda r: np.concatenate([r[0], r[1]], axis=1)),
        (getattr(alg, "compute_betti_curve_" + suffix), DIAGRAM, lambda r: np.array(r)),
        (getattr(alg, "compute_landscape_" + suffix), DIAGRAM, lambda r: np.array(r.landscape_levels)),
        (getattr(alg, "compute_persistence_image_" + suffix), DIAGRAM, lambda r: np.array(r.image)),
    ]
    for call, values, result in calls:
        expected = result(call(values.astype(dtype)))
        np.testing.assert_array_equal(result(call(unaligned(values, dtype))), expected)


def sparse_morphism():
    m = ka.sheaf.morphism.SparseMorphism()
    m.from_dim, m.to_dim, m.row_ptr, m.col_idx, m.values = 4, 2, [0, 2, 3], [0, 3, 1], [0.5, -2.0, 1.25]
    return m


# Calls that take lists of numbers read arrays straight from their buffers.
@pytest.mark.parametrize(
    "call, values, dtype",
    [
        (ka.anomaly.OnlinePValueCalculator(ka.anomaly.PValueConfig()).benjamini_hochberg_fdr, VALUES / 4, np.float64),
        (lambda a: sparse_morphism().apply(a), VALUES[:4], np.float32),
        (lambda a: sparse_morphism().apply_simd(a), VALUES[:4], np.float64),
        (lambda a: ka.anomaly.RegimeChangeDetector(ka.anomaly.RegimeConfig()).extract_regime_features(a), CLOUD,
         np.float64),
        (lambda a: ka.anomaly.BettiChangeDetector(ka.anomaly.ChangeConfig()).compute_statistical_distance(a, a[::-1]),
         np.round(VALUES * 4), np.int64),
        (lambda a: setattr(m := sparse_morphism(), "row_ptr", a) or m.row_ptr, np.array([0, 1, 3]), np.int32),
        (lambda a: setattr(p := ka.anomaly.PersistenceProfile(), "birth_histogram", a) or p.birth_histogram,
         np.array([0, 2, 2**40]), np.uint64),
        (lambda a: setattr(h := ka.anomaly.HMMModel(), "emission_means", a) or h.emission_means, CLOUD, np.float32),
    ],
)
def test_number_list_parameters_read_unaligned_arrays(call, values, dtype):
    assert repr(call(unaligned(values, dtype))) == repr(call(values.astype(dtype)))
