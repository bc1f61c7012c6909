"""Compression records and the PCA interface of kavil_annex.compression."""

import numpy as np
import pytest

import kavil_annex.compression as comp
from conftest import run_python


def f32(x):
    """The double Python reads back from a 32-bit float field."""
    return float(np.float32(x))


def test_config_defaults_and_fields_round_trip():
    cfg = comp.CompressionConfig()
    assert cfg.compression_method == "pca"
    assert cfg.pca_components == 4
    assert cfg.pca_variance_retained == f32(0.95) and cfg.pca_variance_retained < 0.95
    assert cfg.enable_gpu_acceleration is False
    assert cfg.target_compression_ratio == 2.0
    assert cfg.quality_threshold == f32(0.9)
    cfg.compression_method = "quantize"
    cfg.pca_components = -7
    cfg.quality_threshold = 0.1
    assert (cfg.compression_method, cfg.pca_components, cfg.quality_threshold) == ("quantize", -7, f32(0.1))
    with pytest.raises(TypeError):
        cfg.pca_components = 2**31


def test_result_defaults_and_repr():
    res = comp.CompressionResult()
    assert (res.original_size, res.compressed_size) == (0, 0)
    assert (res.compression_ratio, res.quality_score, res.compression_time_ms) == (1.0, 1.0, 0.0)
    assert res.compressed_data == []
    assert repr(res) == "CompressionResult(ratio=1.000000, quality=1.000000, time=0.000000ms)"
    res.compression_ratio = 3.5
    res.compression_time_ms = 1234.5678
    assert repr(res) == "CompressionResult(ratio=3.500000, quality=1.000000, time=1234.567749ms)"
    res.quality_score = float("inf")
    assert "quality=inf," in repr(res)


def test_compressed_data_is_a_copy():
    res = comp.CompressionResult()
    res.compressed_data = [1.0, 2.5]
    data = res.compressed_data
    data.append(9.0)
    assert res.compressed_data == [1.0, 2.5]


@pytest.mark.parametrize("values", [[1.0, 2.0, 3.0], [], [0.1, -1e30, 7.25, 1e-40]])
def test_compress_reports_fixed_figures(values):
    res = comp.PCACompression().compress(values)
    n = len(values)
    assert (res.original_size, res.compressed_size) == (4 * n, 2 * n)
    assert res.compression_ratio == 2.0
    assert res.quality_score == f32(0.95)
    assert res.compression_time_ms == 0.0
    assert res.compressed_data == [f32(v) for v in values]


def test_compress_repr_known_answer():
    res = comp.PCACompression().compress([1.0, 2.0, 3.0])
    assert repr(res) == "CompressionResult(ratio=2.000000, quality=0.950000, time=0.000000ms)"


def test_decompress_quality_and_train():
    cfg = comp.CompressionConfig()
    cfg.pca_components = 1
    cfg.compression_method = "anything"
    for pca in (comp.PCACompression(), comp.PCACompression(comp.CompressionConfig()), comp.PCACompression(cfg)):
        v = [0.1, 2.0, -3.5]
        assert pca.decompress(v) == [f32(x) for x in v]
        assert pca.decompress(np.arange(3, dtype=np.float64)) == [0.0, 1.0, 2.0]
        assert pca.compute_quality_score([1.0], [5.0, 6.0]) == f32(0.95)
        assert pca.compute_quality_score([], []) == f32(0.95)
        assert pca.train([[1.0, 2.0], [3.0]]) is None
        assert pca.compress([5.0]).compressed_data == [5.0]


def test_constructor_copies_its_configuration():
    cfg = comp.CompressionConfig()
    pca = comp.PCACompression(cfg)
    cfg.pca_components = 99
    del cfg
    assert pca.compress([1.0]).original_size == 4
    assert not hasattr(pca, "config")


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.compress(["a"]),
        lambda p: p.compress(1.0),
        lambda p: p.decompress(None),
        lambda p: p.train([1.0, 2.0]),
        lambda p: p.compute_quality_score([1.0], "x"),
        lambda p: comp.PCACompression(config=None),
    ],
)
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call(comp.PCACompression())


def test_default_config_is_usable_right_after_import():
    code = ("import kavil_annex.compression as c\n"
            "print(repr(c.PCACompression().compress([1.0, 2.0])))")
    out = run_python(code, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "CompressionResult(ratio=2.000000, quality=0.950000, time=0.000000ms)"
