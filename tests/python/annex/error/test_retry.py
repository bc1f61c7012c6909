import ctypes
import math

import pytest

from kavil_annex import error

EC = error.ErrorCode
LIBC = ctypes.CDLL(None)
RAND_MAX = 2**31 - 1  # glibc


def manager(**fields):
    cfg = error.RetryConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return error.RetryBackoffManager(cfg)


def test_config_defaults():
    cfg = error.RetryConfig()
    assert cfg.max_retries == 2
    assert cfg.backoff_ms == [50, 200]
    assert cfg.enable_exponential_backoff and cfg.enable_jitter
    assert cfg.jitter_factor == 0.1
    assert cfg.transient_errors == [EC.GPU_OOM, EC.GPU_TIMEOUT, EC.IO_TIMEOUT, EC.CPU_OVERLOAD]


def test_config_lists_are_copies():
    cfg = error.RetryConfig()
    cfg.backoff_ms.append(7)
    cfg.transient_errors.clear()
    assert cfg.backoff_ms == [50, 200] and len(cfg.transient_errors) == 4
    cfg.transient_errors = [EC.NUM_NAN]
    assert cfg.transient_errors == [EC.NUM_NAN]
    with pytest.raises(TypeError):
        cfg.transient_errors = [512]
    with pytest.raises(TypeError):
        cfg.backoff_ms = [-1]


@pytest.mark.parametrize(
    "fields, attempts",
    [
        ({"enable_jitter": False}, {0: 0, 1: 50, 2: 400, 3: 800, 4: 1600, 10: 200 * 2**9}),
        ({"enable_jitter": False, "enable_exponential_backoff": False}, {0: 0, 1: 50, 2: 200, 3: 200, 10: 200}),
        ({"jitter_factor": 0.0}, {1: 50, 2: 400, 4: 1600}),
        ({"enable_jitter": False, "backoff_ms": [7]}, {1: 7, 2: 14, 3: 28}),
        ({"enable_jitter": False, "backoff_ms": [], "enable_exponential_backoff": False}, {0: 0}),
        # 200 * 2^57 is past 2^64: saturates instead of wrapping.
        ({"enable_jitter": False}, {57: 200 * 2**56, 58: 2**64 - 1, 2**64 - 1: 2**64 - 1}),
    ],
)
def test_backoff_without_jitter(fields, attempts):
    m = manager(**fields)
    for attempt, expected in attempts.items():
        assert m.calculate_backoff(attempt, "op") == expected


def test_empty_table_raises_value_error():
    m = manager(backoff_ms=[])
    with pytest.raises(ValueError, match="backoff_ms"):
        m.calculate_backoff(1, "op")


@pytest.mark.parametrize("attempt, low, high", [(1, 50, 55), (2, 400, 440), (3, 800, 880)])
def test_jitter_stays_in_bounds(attempt, low, high):
    m = manager()
    values = {m.calculate_backoff(attempt, "op") for _ in range(300)}
    assert min(values) >= low and max(values) <= high
    assert len(values) > 1  # the generator is actually used


@pytest.mark.parametrize("seed", [1, 7, 123456])
@pytest.mark.parametrize("attempt, base", [(1, 50), (2, 400), (5, 3200)])
def test_jitter_is_the_c_generator_scaled_by_rand_max(seed, attempt, base):
    LIBC.srand(seed)
    r = LIBC.rand()
    expected = int(r / RAND_MAX * (base * 0.1) + base)
    LIBC.srand(seed)
    assert manager().calculate_backoff(attempt, "anything") == expected


def test_jitter_factor_can_be_large_or_negative():
    LIBC.srand(3)
    r = LIBC.rand()
    LIBC.srand(3)
    assert manager(jitter_factor=2.0).calculate_backoff(1, "op") == int(r / RAND_MAX * 100.0 + 50)
    LIBC.srand(3)
    assert manager(jitter_factor=-1e12).calculate_backoff(1, "op") == 0  # negative saturates at 0
    LIBC.srand(3)
    assert manager(jitter_factor=math.inf).calculate_backoff(1, "op") == 2**64 - 1


DEFAULT_TRANSIENT = {EC.GPU_OOM, EC.GPU_TIMEOUT, EC.IO_TIMEOUT, EC.CPU_OVERLOAD}


@pytest.mark.parametrize("code", list(EC.__members__.values()) + [EC(0x604)])
def test_classification_with_defaults(code):
    m = manager()
    transient = code in DEFAULT_TRANSIENT
    assert m.is_transient_error(code) == transient
    assert m.is_permanent_error(code) == (not transient and code != EC.SUCCESS)


def test_listed_success_is_transient_and_never_permanent():
    m = manager(transient_errors=[EC.SUCCESS, EC.NUM_NAN])
    assert m.is_transient_error(EC.SUCCESS) and not m.is_permanent_error(EC.SUCCESS)
    assert m.is_transient_error(EC.NUM_NAN) and not m.is_permanent_error(EC.NUM_NAN)
    assert m.is_permanent_error(EC.GPU_OOM)


def test_manager_keeps_its_own_copy_of_the_config():
    cfg = error.RetryConfig()
    cfg.enable_jitter = False
    m = error.RetryBackoffManager(cfg)
    cfg.backoff_ms = [1]
    cfg.transient_errors = []
    assert m.calculate_backoff(1, "op") == 50
    assert m.is_transient_error(EC.GPU_OOM)


def test_stats_are_constant():
    m = manager()
    for i in range(5):
        m.calculate_backoff(i, "op")
        m.is_transient_error(EC.NUM_NAN)
    for _ in range(2):
        s = m.get_stats()
        assert (s.total_retries, s.successful_retries, s.failed_retries) == (0, 0, 0)
        assert s.error_counts == {} and s.operation_retry_counts == {} and s.average_backoff_ms == 0.0
        m.reset_stats()


def test_stats_record_is_writable_and_copies_dicts():
    s = error.RetryStats()
    s.error_counts = {EC.GPU_OOM: 3}
    s.error_counts[EC.NUM_NAN] = 1
    assert s.error_counts == {EC.GPU_OOM: 3}


@pytest.mark.parametrize("args", [(-1, "op"), (1.0, "op"), (1, 5), (None, "op")])
def test_bad_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        manager().calculate_backoff(*args)


@pytest.mark.parametrize("method", ["is_transient_error", "is_permanent_error"])
def test_int_for_a_code_raises_type_error(method):
    with pytest.raises(TypeError):
        getattr(manager(), method)(512)


def test_constructor_needs_a_config():
    with pytest.raises(TypeError):
        error.RetryBackoffManager()
    with pytest.raises(TypeError):
        error.RetryBackoffManager(None)
