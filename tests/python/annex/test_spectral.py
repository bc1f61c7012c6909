"""kavil_annex.spectral from Python: configuration records and the operators
as Python can make them (empty).  The solver and the operators' numbers are
tested in C++ (tests/cpp/spectral), where their matrices can be supplied."""
import pytest

from kavil_annex import spectral

# Every call that reads a dimension of an empty Laplacian, given dimension d.
DIMENSION_CALLS = {
    "get_laplacian": lambda lap, d: lap.get_laplacian(d),
    "get_up_laplacian": lambda lap, d: lap.get_up_laplacian(d),
    "get_down_laplacian": lambda lap, d: lap.get_down_laplacian(d),
    "get_hodge_laplacian": lambda lap, d: lap.get_hodge_laplacian(d),
    "eigenvalues": lambda lap, d: lap.eigenvalues(d),
    "eigenvalues_k": lambda lap, d: lap.eigenvalues(d, k=3),
    "eigenvectors": lambda lap, d: lap.eigenvectors(dimension=d, k=1),
    "spectrum": lambda lap, d: lap.spectrum(d),
    "compute_embedding": lambda lap, d: lap.compute_embedding(d),
    "heat_kernel": lambda lap, d: lap.heat_kernel(d, 0.5),
    "heat_flow": lambda lap, d: lap.heat_flow([1.0, 2.0], d, 0.5),
    "compute_spectral_gap": lambda lap, d: lap.compute_spectral_gap(d),
    "compute_morse_index": lambda lap, d: lap.compute_morse_index(d),
}


@pytest.mark.parametrize(
    "cls, defaults",
    [
        (
            spectral.LaplacianConfig,
            {"enable_gpu": False, "threshold": 1000, "prefer_tiled_kernels": True, "max_gpu_memory_mb": 0},
        ),
        (
            spectral.SpectralConfig,
            {"num_eigenpairs": 50, "convergence_tolerance": 1e-8, "max_iterations": 1000, "spectral_shift": 0.0},
        ),
    ],
)
def test_config_defaults_and_fields(cls, defaults):
    config = cls()
    fields = [name for name in vars(cls) if not name.startswith("_")]
    assert fields == list(defaults)
    for name, value in defaults.items():
        assert getattr(config, name) == value
        assert type(getattr(config, name)) is type(value)
    changed = {name: (not v if isinstance(v, bool) else v * 3 + 7) for name, v in defaults.items()}
    for name, value in changed.items():
        setattr(config, name, value)
    assert {name: getattr(config, name) for name in defaults} == changed
    assert {name: getattr(cls(), name) for name in defaults} == defaults


@pytest.mark.parametrize(
    "cls, field, value",
    [
        (spectral.LaplacianConfig, "threshold", -1),
        (spectral.LaplacianConfig, "max_gpu_memory_mb", 2**64),
        (spectral.SpectralConfig, "num_eigenpairs", -5),
        (spectral.SpectralConfig, "convergence_tolerance", "small"),
    ],
)
def test_config_fields_refuse_values_of_the_wrong_type(cls, field, value):
    with pytest.raises(TypeError):
        setattr(cls(), field, value)


def test_empty_laplacian():
    lap = spectral.Laplacian()
    assert lap.size() == 0
    assert lap.max_dimension() == 0
    # Both ask for dimension 0, which an empty Laplacian does not have.
    for call in (lap.compute_cheeger_constants, lap.compute_diffusion_map, lambda: lap.compute_diffusion_map(5)):
        with pytest.raises(IndexError, match="^Dimension out of range$"):
            call()


@pytest.mark.parametrize("dimension", [0, 1, -1, 2**31 - 1, -(2**31)])
@pytest.mark.parametrize("call", list(DIMENSION_CALLS.values()), ids=list(DIMENSION_CALLS))
def test_every_dimension_is_out_of_range_on_an_empty_laplacian(call, dimension):
    with pytest.raises(IndexError, match="^Dimension out of range$"):
        call(spectral.Laplacian(), dimension)


@pytest.mark.parametrize(
    "call",
    [
        lambda lap: lap.eigenvalues(0, -1),
        lambda lap: lap.eigenvectors(0, k=-1),
        lambda lap: lap.compute_embedding(0, -2),
        lambda lap: lap.compute_diffusion_map(-1),
        lambda lap: lap.get_laplacian(2**31),
        lambda lap: lap.spectrum(-(2**31) - 1),
        lambda lap: lap.eigenvalues(0, 2**64),
        lambda lap: lap.heat_kernel("0", 1.0),
        lambda lap: lap.heat_flow(["a"], 0, 1.0),
        lambda lap: lap.heat_flow(None, 0, 1.0),
    ],
)
def test_laplacian_arguments_are_converted_before_anything_runs(call):
    with pytest.raises(TypeError):
        call(spectral.Laplacian())


def test_configs_do_not_change_results():
    config = spectral.SpectralConfig()
    config.num_eigenpairs = 1
    config.max_iterations = 0
    dirac = spectral.DiracOperator()
    assert dirac.eigenvalues() == [] and dirac.compute_analytical_index() == [0]


def test_empty_dirac_operator():
    dirac = spectral.DiracOperator()
    assert dirac.get_dirac() == []
    assert dirac.get_dirac_squared() == []
    assert dirac.eigenvalues() == []
    assert dirac.eigenvalues(k=3) == []
    assert dirac.eigenvectors() == []
    assert dirac.eigenvectors(7) == []
    assert dirac.get_spinor_laplacian() == []
    assert dirac.get_chirality_operator() == []
    assert dirac.compute_atiyah_singer_index() == 0
    assert dirac.compute_analytical_index() == [0]
    assert dirac.compute_topological_index() == [0]


@pytest.mark.parametrize("k", [-1, 2**64, "1", 1.5])
def test_dirac_k_must_be_an_unsigned_integer(k):
    dirac = spectral.DiracOperator()
    for method in (dirac.eigenvalues, dirac.eigenvectors):
        with pytest.raises(TypeError):
            method(k)


def test_results_are_fresh_objects():
    dirac = spectral.DiracOperator()
    first = dirac.compute_topological_index()
    first.append(5)
    assert dirac.compute_topological_index() == [0]
