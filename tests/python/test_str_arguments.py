"""Parameters and fields documented as a str take str only: bytes raise
TypeError before anything changes, so no byte string can come back out of a
report, a name list or a field as a UnicodeDecodeError."""
import pytest

import kavil_persist
from kavil_annex import cache, compression, error, npy

EC = error.ErrorCode
BAD = [b"\xff", b"fit", bytearray(b"fit")]


def off_breaker():
    cfg = error.CircuitBreakerConfig()
    cfg.enable_automatic_recovery = False
    return error.CircuitBreaker(cfg)


def observability():
    return error.ErrorObservability(error.ObservabilityConfig())


# (name, call taking the bad value); each call must raise TypeError.
CALLS = [
    ("breaker.record_failure", lambda v: off_breaker().record_failure(v, EC.GPU_OOM)),
    ("breaker.record_success", lambda v: off_breaker().record_success(v)),
    ("breaker.should_allow_operation", lambda v: off_breaker().should_allow_operation(v)),
    ("manager.log_error name", lambda v: error.ErrorHandlingManager.instance().log_error(v, EC.GPU_OOM, error.CallContract())),
    ("manager.log_error message",
     lambda v: error.ErrorHandlingManager.instance().log_error("op", EC.GPU_OOM, error.CallContract(), v)),
    ("observability.log_error_event_simple name",
     lambda v: observability().log_error_event_simple(v, EC.GPU_OOM, error.CallContract())),
    ("observability.log_error_event_simple message",
     lambda v: observability().log_error_event_simple("op", EC.GPU_OOM, error.CallContract(), v)),
    ("observability.increment_metric name", lambda v: observability().increment_metric(v)),
    ("observability.increment_metric label key", lambda v: observability().increment_metric("m", {v: "x"})),
    ("observability.increment_metric label value", lambda v: observability().increment_metric("m", {"k": v})),
    ("observability.update_error_histogram", lambda v: observability().update_error_histogram(v, EC.GPU_OOM, 1.0)),
    ("observability.correlate_performance_with_errors",
     lambda v: observability().correlate_performance_with_errors(v, 1.0, EC.GPU_OOM)),
    ("observability.export_error_report", lambda v: observability().export_error_report(v)),
    ("observability.export_metrics", lambda v: observability().export_metrics(v)),
    ("retry.calculate_backoff", lambda v: error.RetryBackoffManager(error.RetryConfig()).calculate_backoff(1, v)),
    ("cache_manager.register_cache",
     lambda v: cache.CacheManager.instance().register_cache(v, cache.FeatureCache(cache.CacheConfig()))),
    ("cache_manager.get_cache", lambda v: cache.CacheManager.instance().get_cache(v)),
    ("npy.dtype_from_string", lambda v: npy.dtype_from_string(v)),
]

# (record class, field) of every str field.
FIELDS = [
    (error.CallContract, "operation_name"),
    (error.ErrorEvent, "operation_name"),
    (error.ErrorEvent, "error_message"),
    (error.ErrorEvent, "recovery_reason"),
    (error.ObservabilityConfig, "log_format"),
    (error.ObservabilityConfig, "metric_prefix"),
    (cache.CacheConfig, "shm_name"),
    (compression.CompressionConfig, "compression_method"),
    (kavil_persist.PH5PH6Config, "computation_id"),
]


@pytest.mark.parametrize("value", BAD, ids=["non-utf8", "bytes", "bytearray"])
@pytest.mark.parametrize("call", [c for _, c in CALLS], ids=[n for n, _ in CALLS])
def test_bytes_for_a_str_parameter_raise_type_error(call, value):
    with pytest.raises(TypeError):
        call(value)


@pytest.mark.parametrize("record, field", FIELDS, ids=[f"{r.__name__}.{f}" for r, f in FIELDS])
def test_str_fields_take_str_only(record, field):
    r = record()
    before = getattr(r, field)
    for value in BAD:
        with pytest.raises(TypeError):
            setattr(r, field, value)
    assert getattr(r, field) == before
    setattr(r, field, "caf\u00e9 \u2713")
    assert getattr(r, field) == "caf\u00e9 \u2713"


def test_breaker_stats_names_take_str_only():
    s = error.CircuitBreakerStats()
    for bad in ([b"\xff"], ["a", b"b"], [bytearray(b"c")], "ab"):
        with pytest.raises(TypeError):
            s.failing_operations = bad
    assert s.failing_operations == []
    s.failing_operations = ("a", "caf\u00e9")
    assert s.failing_operations == ["a", "caf\u00e9"]


def test_event_metadata_takes_str_keys_and_values_only():
    ev = error.ErrorEvent()
    for bad in ({b"\xff": "v"}, {"k": b"\xff"}, {"k": 1}):
        with pytest.raises(TypeError):
            ev.metadata = bad
    assert ev.metadata == {}
    ev.metadata = {"k\u00e9": "v"}
    assert ev.metadata == {"k\u00e9": "v"}


def test_refused_names_leave_no_trace():
    # Once refused, nothing is stored that a report or a name list could fail on.
    mgr = cache.CacheManager.instance()
    names = set(mgr.get_cache_names())
    with pytest.raises(TypeError):
        mgr.register_cache(b"\xff", cache.FeatureCache(cache.CacheConfig()))
    assert set(mgr.get_cache_names()) == names

    obs = observability()
    with pytest.raises(TypeError):
        obs.log_error_event_simple(b"\xff", EC.GPU_OOM, error.CallContract())
    assert obs.get_stats().total_error_events == 0
    obs.log_error_event_simple("caf\u00e9", EC.GPU_OOM, error.CallContract(), "m\u00e9ssage")
    assert "caf\u00e9" in obs.export_error_report()
    assert "caf" in obs.export_metrics("json")


def test_str_defaults_still_apply():
    obs = observability()
    assert obs.export_metrics() == obs.export_metrics("prometheus")
    assert obs.export_error_report() == obs.export_error_report("1h")
    error.ErrorHandlingManager.instance().log_error("op", EC.GPU_OOM, error.CallContract())
