import gc
import time

import pytest
from conftest import run_python
from .conftest import breaker_config

from kavil_annex import error

EC = error.ErrorCode
State = error.CircuitBreakerState


@pytest.fixture
def mgr():
    """The process-wide manager with fresh components."""
    m = error.ErrorHandlingManager.instance()
    m.set_circuit_breaker_config(breaker_config(enable_automatic_recovery=False))
    m.set_retry_config(error.RetryConfig())
    m.set_observability_config(error.ObservabilityConfig())
    return m


def test_fresh_process_state():
    out = run_python(
        """
        import os
        from kavil_annex import error

        threads = len(os.listdir("/proc/self/task"))
        m = error.ErrorHandlingManager.instance()
        assert m is error.ErrorHandlingManager.instance()
        assert len(os.listdir("/proc/self/task")) == threads  # nothing started yet
        assert m.get_circuit_breaker() is None
        assert m.get_retry_manager() is None
        assert m.get_observability() is None
        m.log_error("fit", error.GPU_OOM, error.CallContract(), "dropped")
        m.reset_stats()
        s = m.get_stats()
        assert s.circuit_breaker_stats.total_operations == 0
        assert s.circuit_breaker_stats.current_state == error.CLOSED
        assert s.observability_stats.total_error_events == 0
        assert s.retry_stats.total_retries == 0
        assert m.is_healthy() and m.get_health_issues() == []

        # The first set call of any kind creates all three; the breaker runs its monitor.
        m.set_retry_config(error.RetryConfig())
        assert len(os.listdir("/proc/self/task")) == threads + 1
        b = m.get_circuit_breaker()
        for _ in range(4):
            b.record_failure("a", error.NUM_NAN)
        assert b.get_state() == error.CLOSED
        b.record_failure("a", error.NUM_NAN)  # the default limit is 5
        assert not m.is_healthy()
        obs = m.get_observability()
        assert "kavil_tda_total_error_events 0" in obs.export_metrics()
        assert m.get_retry_manager().calculate_backoff(0, "x") == 0
        print("ok")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_instance_is_the_only_way_in():
    assert error.ErrorHandlingManager.instance() is error.ErrorHandlingManager.instance()
    with pytest.raises(TypeError):
        error.ErrorHandlingManager()


def test_log_error_reaches_observability(mgr):
    c = error.CallContract()
    c.params_hash = 99
    mgr.log_error("fit", EC.GPU_OOM, c)
    s = mgr.get_stats().observability_stats
    assert s.total_error_events == 1
    assert s.error_code_counts == {EC.GPU_OOM: 1}
    assert s.duration_histograms == {"fit": [0.0]}
    with pytest.raises(TypeError):
        mgr.log_error("fit", 512, c)
    with pytest.raises(TypeError):
        mgr.log_error("fit", EC.GPU_OOM, None)
    assert mgr.get_stats().observability_stats.total_error_events == 1


def test_health_follows_the_breaker():
    m = error.ErrorHandlingManager.instance()
    m.set_circuit_breaker_config(breaker_config(cooldown_ms=200))
    b = m.get_circuit_breaker()
    start = time.monotonic_ns()
    for _ in range(5):
        b.record_failure("op", EC.IO_TIMEOUT)
    assert not m.is_healthy()
    assert m.get_health_issues() == ["Circuit breaker is tripped"]
    end = time.monotonic() + 20
    while b.get_state() == State.OPEN and time.monotonic() < end:
        time.sleep(0.005)
    assert b.get_state() == State.HALF_OPEN
    assert time.monotonic_ns() - start >= 200_000_000
    assert m.is_healthy() and m.get_health_issues() == []
    m.set_circuit_breaker_config(breaker_config(enable_automatic_recovery=False))


def test_replacing_the_breaker_keeps_old_references_valid(mgr):
    old = mgr.get_circuit_breaker()
    obs = mgr.get_observability()
    old.record_failure("a", EC.GPU_OOM)
    mgr.log_error("a", EC.GPU_OOM, error.CallContract())
    mgr.set_circuit_breaker_config(breaker_config(max_consecutive_failures=1))
    new = mgr.get_circuit_breaker()
    assert new is not old
    assert new.get_state() == State.CLOSED and new.get_stats().total_operations == 0
    assert mgr.get_observability() is obs
    assert mgr.get_stats().observability_stats.total_error_events == 1
    # The old breaker is now owned by Python alone and still works.
    gc.collect()
    for _ in range(4):
        old.record_failure("a", EC.GPU_OOM)
    assert old.get_state() == State.OPEN
    assert old.get_stats().total_operations == 5
    assert mgr.get_stats().circuit_breaker_stats.total_operations == 0
    assert mgr.is_healthy()


@pytest.mark.parametrize(
    "setter, getter, cfg",
    [
        ("set_retry_config", "get_retry_manager", error.RetryConfig),
        ("set_observability_config", "get_observability", error.ObservabilityConfig),
    ],
)
def test_replacing_other_components(mgr, setter, getter, cfg):
    breaker = mgr.get_circuit_breaker()
    old = getattr(mgr, getter)()
    getattr(mgr, setter)(cfg())
    assert getattr(mgr, getter)() is not old
    assert mgr.get_circuit_breaker() is breaker
    old.get_stats()  # still alive


def test_new_observability_config_is_used(mgr):
    oc = error.ObservabilityConfig()
    oc.metric_prefix = "myapp"
    mgr.set_observability_config(oc)
    oc.metric_prefix = "changed"
    mgr.log_error("x", EC.CPU_OVERLOAD, error.CallContract())
    assert "myapp_error_code_1280 1" in mgr.get_observability().export_metrics()


def test_reset_stats_closes_breaker_and_zeroes_counts(mgr):
    b = mgr.get_circuit_breaker()
    obs = mgr.get_observability()
    for _ in range(5):
        b.record_failure("op", EC.GPU_TIMEOUT)
    mgr.log_error("op", EC.GPU_TIMEOUT, error.CallContract())
    s = mgr.get_stats()
    assert s.circuit_breaker_stats.current_state == State.OPEN
    assert s.circuit_breaker_stats.failed_operations == 5
    assert s.observability_stats.total_error_events == 1
    mgr.reset_stats()
    s = mgr.get_stats()
    assert s.circuit_breaker_stats.current_state == State.CLOSED
    assert s.circuit_breaker_stats.total_operations == 0
    assert s.observability_stats.total_error_events == 0
    assert mgr.get_circuit_breaker() is b and mgr.get_observability() is obs


def test_stats_record_fields_are_views():
    s = error.ErrorHandlingStats()
    assert s.circuit_breaker_stats.current_state == State.CLOSED
    assert s.retry_stats.total_retries == 0 and s.observability_stats.total_error_events == 0
    view = s.circuit_breaker_stats
    view.total_operations = 3
    assert s.circuit_breaker_stats.total_operations == 3
    replacement = error.CircuitBreakerStats()
    replacement.failing_operations = ["x"]
    s.circuit_breaker_stats = replacement
    replacement.failing_operations = []
    assert s.circuit_breaker_stats.failing_operations == ["x"]
    assert view.failing_operations == ["x"]  # still a view of the same field
    del s
    gc.collect()
    assert view.failing_operations == ["x"]  # the view keeps its record alive
    with pytest.raises(TypeError):
        error.ErrorHandlingStats().retry_stats = error.CircuitBreakerStats()
