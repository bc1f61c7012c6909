"""PH5PH6Engine, its configuration and metrics, and determinism_seed."""
import math
import threading

import numpy as np
import pytest

import kavil_persist as kp

INF = math.inf
METHODS = ["compute_persistence_cohomology", "compute_persistence_compressed_witness",
           "compute_persistence_block_sparse", "compute_persistence_hybrid"]


def config(**fields):
    c = kp.PH5PH6Config()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


def test_config_defaults_and_hidden_fields():
    c = kp.PH5PH6Config()
    assert (c.numerical_tolerance, c.max_iterations, c.validate_results, c.require_bitwise_reproducibility,
            c.enable_checksum_validation, c.computation_id) == (1e-12, 10000, True, False, True, "")
    assert not hasattr(c, "determinism_level")
    assert not hasattr(c, "seeds")
    c.computation_id = "run-1"
    c.max_iterations = 3
    assert (c.computation_id, c.max_iterations) == ("run-1", 3)
    with pytest.raises(TypeError):
        c.max_iterations = -1


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"numerical_tolerance": -1.0}, "PH5PH6Config numerical_tolerance must be finite and non-negative"),
        ({"numerical_tolerance": math.nan}, "PH5PH6Config numerical_tolerance must be finite and non-negative"),
        ({"numerical_tolerance": INF}, "PH5PH6Config numerical_tolerance must be finite and non-negative"),
        ({"max_iterations": 0}, "PH5PH6Config max_iterations must be positive"),
    ],
)
def test_config_errors(fields, message):
    with pytest.raises(ValueError) as info:
        kp.PH5PH6Engine(config(**fields))
    assert str(info.value) == message


def test_engine_constructor_arguments():
    kp.PH5PH6Engine()
    kp.PH5PH6Engine(config=config(numerical_tolerance=0.0))
    with pytest.raises(TypeError):
        kp.PH5PH6Engine(config=None)
    with pytest.raises(TypeError):
        kp.PH5PH6Metrics()


@pytest.mark.parametrize(
    "points, features",
    [
        ([[0.0, 0.0]], [([0, 0], INF)]),
        ([[0.0, 0.0], [0.5, 0.0]], [([0, 0], 0.5), ([0, 1], INF)]),
        # Farther apart than the engine's fixed radius of 1.0: never joined.
        ([[0.0, 0.0], [2.0, 0.0]], [([0, 0], INF), ([0, 1], INF)]),
    ],
    ids=["one_point", "half_apart", "two_apart"],
)
@pytest.mark.parametrize("method", METHODS)
def test_known_answers(points, features, method):
    engine = kp.PH5PH6Engine()
    got = getattr(engine, method)(points, 1)
    assert len(got) == len(features)
    for (indices, persistence), (want_indices, want_persistence) in zip(got, features):
        assert indices == want_indices
        assert persistence == pytest.approx(want_persistence, abs=1e-6)
    assert engine.has_errors() is False
    assert engine.get_last_error() == "No errors recorded"


def test_aliases_and_variants_give_equal_lists():
    pts = np.random.default_rng(3).random((30, 3))
    engine = kp.PH5PH6Engine()
    results = [getattr(engine, m)(pts, 1) for m in METHODS]
    assert results[1] == results[2] == results[3]
    assert results[0] == results[1]  # only the reported backend differs between the variants
    # The features are the pairs of compute_persistence at radius 1, in the same order.
    opts = kp.PersistenceOptions()
    opts.max_dim = 1
    pairs = kp.compute_persistence(pts, opts)["pairs"]
    assert [f[0] for f in results[1]] == [[p[2], i] for i, p in enumerate(pairs)]
    assert [f[1] for f in results[1]] == [p[1] - p[0] for p in pairs]


def test_metrics_after_success():
    engine = kp.PH5PH6Engine()
    features = engine.compute_persistence_hybrid(np.random.default_rng(0).random((12, 2)), 1)
    m = engine.get_computation_metrics()
    assert isinstance(m, kp.PH5PH6Metrics)
    assert m.computation_time_ms >= 0.0
    assert m.final_simplices == len(features)
    assert m.original_simplices == m.final_simplices
    assert m.peak_memory_bytes > 0
    assert (m.compression_ratio, m.quality_score, m.passed_stability_checks, m.numerical_errors,
            m.checksum_validation_passed) == (1.0, 1.0, True, 0, True)
    for hidden in ("input_checksum", "output_checksum", "seed_bytes", "determinism_level"):
        assert not hasattr(m, hidden)
    with pytest.raises(AttributeError):
        m.quality_score = 0.5
    # A copy: later runs do not change it.
    engine.compute_persistence_hybrid([[0.0]], 1)
    assert m.final_simplices == len(features)
    assert engine.get_computation_metrics().final_simplices == 1


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.compute_persistence_cohomology([[math.nan]], 0), "max_dimension must be positive"),
        (lambda e: e.compute_persistence_hybrid([[0.0]], 0), "max_dimension must be positive"),
        (lambda e: e.validate_deterministic_result("junk", 0), "max_dimension must be positive"),
        (lambda e: e.run_stability_test([[0.0]], 0, 0), "max_dimension must be positive"),
        (lambda e: e.run_stability_test([[0.0]], 1, 0), "num_runs must be positive"),
        (lambda e: e.compute_persistence_hybrid([1.0, 2.0], 1), "points must be a 2D array"),
        (lambda e: e.compute_persistence_hybrid(np.zeros((0, 2)), 1), "points cannot be empty"),
        (lambda e: e.compute_persistence_hybrid([[0.0, math.inf]], 1), "points contain NaN or infinite values"),
        (lambda e: e.validate_deterministic_result([[0.0, math.nan]], 1), "points contain NaN or infinite values"),
        (lambda e: e.run_stability_test([[]], 1), "points cannot be empty"),
    ],
)
def test_argument_errors_record_nothing(call, message):
    engine = kp.PH5PH6Engine()
    with pytest.raises(ValueError) as info:
        call(engine)
    assert str(info.value) == message
    assert engine.has_errors() is False


def test_refused_cloud_is_logged_and_fails_the_checks():
    engine = kp.PH5PH6Engine()
    huge = [[0.0], [4e153]]  # too large for safe distance arithmetic
    with pytest.raises(RuntimeError) as info:
        engine.compute_persistence_hybrid(huge, 1)
    assert str(info.value) == "Canonical persistence engine failed"
    assert engine.has_errors() is True
    assert engine.get_last_error() == "Canonical persistence engine failed"
    assert engine.get_computation_metrics().final_simplices == 0
    assert engine.validate_deterministic_result(huge, 1) is False
    assert engine.run_stability_test(huge, 1) is False
    # The next good run clears the log.
    engine.compute_persistence_cohomology([[0.0], [0.5]], 1)
    assert engine.has_errors() is False


@pytest.mark.parametrize("seed", range(4))
def test_reproducibility_checks_hold_for_valid_input(seed):
    rng = np.random.default_rng(seed)
    pts = rng.random((int(rng.integers(1, 40)), int(rng.integers(1, 4))))
    engine = kp.PH5PH6Engine(config(numerical_tolerance=0.0))
    assert engine.validate_deterministic_result(pts, 1) is True
    assert engine.run_stability_test(pts, 1) is True
    assert engine.run_stability_test(pts.tolist(), 2, num_runs=1) is True
    assert engine.has_errors() is False


def test_determinism_seed_is_per_thread_and_changes_nothing():
    pts = np.random.default_rng(7).random((20, 2))
    before = kp.PH5PH6Engine().compute_persistence_hybrid(pts, 1)
    assert kp.determinism_seed(5) is None
    assert kp.PH5PH6Engine().compute_persistence_hybrid(pts, 1) == before
    errors = []
    thread = threading.Thread(target=lambda: errors.append(kp.determinism_seed(2**64 - 1)))
    thread.start()
    thread.join()
    assert errors == [None]
    with pytest.raises(TypeError):
        kp.determinism_seed(-1)
    with pytest.raises(TypeError):
        kp.determinism_seed(seed=1)
