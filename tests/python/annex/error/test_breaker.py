import time

import pytest
from conftest import THREAD_COUNT, WAIT_FOR_CHILD, run_python
from .conftest import breaker_config

from kavil_annex import error

EC = error.ErrorCode
State = error.CircuitBreakerState
U64_MAX = 2**64 - 1
DEADLINE_S = 20.0  # generous: the machine may be loaded


def breaker(**fields):
    return error.CircuitBreaker(breaker_config(**fields))


def fail(b, op, times=1, code=EC.GPU_OOM):
    for _ in range(times):
        b.record_failure(op, code)


def wait_for_state(b, state, deadline_s=DEADLINE_S):
    end = time.monotonic() + deadline_s
    while b.get_state() != state and time.monotonic() < end:
        time.sleep(0.005)
    return b.get_state()


def half_open(ratio=0.1, max_failures=5, ops=()):
    """A breaker driven to HALF_OPEN by its own monitor after `ops` ran."""
    b = breaker(cooldown_ms=0, max_consecutive_failures=max_failures, recovery_sample_ratio=ratio)
    for op, outcome in ops:
        b.record_success(op) if outcome == "s" else b.record_failure(op, EC.IO_TIMEOUT)
    assert wait_for_state(b, State.HALF_OPEN) == State.HALF_OPEN
    return b


# --- records, enumeration and types -----------------------------------------------------------


def test_config_defaults_and_ranges():
    cfg = error.CircuitBreakerConfig()
    assert (cfg.max_consecutive_failures, cfg.cooldown_ms) == (5, 5000)
    assert cfg.enable_automatic_recovery is True and cfg.recovery_sample_ratio == 0.1
    cfg.cooldown_ms = U64_MAX
    assert cfg.cooldown_ms == U64_MAX
    for bad in (-1, 2**64, 1.5):
        with pytest.raises(TypeError):
            cfg.max_consecutive_failures = bad
    assert cfg.max_consecutive_failures == 5


def test_state_enumeration():
    assert [(s.name, s.value) for s in State.__members__.values()] == [("CLOSED", 0), ("OPEN", 1), ("HALF_OPEN", 2)]
    assert error.OPEN is State.OPEN and error.HALF_OPEN is State.HALF_OPEN
    assert State.OPEN != 1 and int(State.OPEN) == 1
    assert State(2) == State.HALF_OPEN


def test_stats_record():
    s = error.CircuitBreakerStats()
    assert (s.total_operations, s.successful_operations, s.failed_operations, s.consecutive_failures) == (0,) * 4
    assert s.current_state == State.CLOSED and s.failing_operations == []
    state = s.current_state
    s.current_state = State.OPEN
    assert state == State.CLOSED  # a value, not a view
    s.failing_operations.append("x")
    assert s.failing_operations == []
    s.failing_operations = ["a", "b"]
    assert s.failing_operations == ["a", "b"]
    with pytest.raises(TypeError):
        s.current_state = 1


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.record_failure("a", 512),
        lambda b: b.record_failure(1, EC.GPU_OOM),
        lambda b: b.record_failure(b"\xff", EC.GPU_OOM),
        lambda b: b.record_success(b"fit"),
        lambda b: b.should_allow_operation(bytearray(b"fit")),
        lambda b: b.record_success(None),
        lambda b: b.should_allow_operation(1.5),
        lambda b: error.CircuitBreaker(),
        lambda b: error.CircuitBreaker(error.RetryConfig()),
        lambda b: error.CircuitBreaker(None),
    ],
)
def test_wrong_types_raise_type_error(call):
    b = breaker(enable_automatic_recovery=False)
    with pytest.raises(TypeError):
        call(b)
    assert b.get_stats().total_operations == 0


# --- the state machine without the monitor ----------------------------------------------------


def test_new_breaker_is_closed_and_empty():
    b = breaker()
    assert b.get_state() == State.CLOSED and not b.is_tripped()
    assert b.should_allow_operation("anything")
    s = b.get_stats()
    assert (s.total_operations, s.failed_operations, s.consecutive_failures) == (0, 0, 0)
    assert s.current_state == State.CLOSED and s.failing_operations == []


# Each step: (operation, "s" or "f"); the expected state after all of them.
@pytest.mark.parametrize(
    "max_failures, steps, expected",
    [
        (5, [("a", "f")] * 4, State.CLOSED),
        (5, [("a", "f")] * 5, State.OPEN),
        (5, [("a", "f")] * 4 + [("a", "s")] + [("a", "f")] * 4, State.CLOSED),
        (5, [("a", "f")] * 4 + [("b", "f")] * 4, State.CLOSED),
        (5, [("a", "f")] * 5 + [("a", "s")], State.OPEN),  # success does not close
        (0, [("a", "f")], State.OPEN),
        (0, [("a", "s")] * 3, State.CLOSED),
        (1, [("a", "s"), ("b", "f")], State.OPEN),
    ],
)
def test_opening(max_failures, steps, expected):
    b = breaker(max_consecutive_failures=max_failures, enable_automatic_recovery=False)
    for op, outcome in steps:
        b.record_success(op) if outcome == "s" else b.record_failure(op, EC.NUM_NAN)
    assert b.get_state() == expected
    assert b.is_tripped() == (expected == State.OPEN)
    assert b.should_allow_operation("never-seen") == (expected != State.OPEN)


@pytest.mark.parametrize("code", list(EC.__members__.values()))
def test_every_code_counts_as_a_failure(code):
    b = breaker(max_consecutive_failures=2, enable_automatic_recovery=False)
    fail(b, "op", 2, code)
    assert b.is_tripped()
    assert b.get_stats().failed_operations == 2


def test_stats_aggregate_over_operations():
    b = breaker(max_consecutive_failures=100, enable_automatic_recovery=False)
    fail(b, "a", 3)
    b.record_success("a")
    fail(b, "a", 2)
    b.record_success("b")
    b.record_success("b")
    fail(b, "c", 4)
    s = b.get_stats()
    assert (s.total_operations, s.successful_operations, s.failed_operations) == (12, 3, 9)
    assert s.consecutive_failures == 4  # largest of 2, 0, 4
    assert sorted(s.failing_operations) == ["a", "c"]
    assert s.current_state == State.CLOSED
    fresh = s.failing_operations
    fresh.append("z")
    assert sorted(s.failing_operations) == ["a", "c"]


@pytest.mark.parametrize("close", ["reset", "force_close"])
def test_reset_keeps_totals_and_reset_stats_clears(close):
    b = breaker(enable_automatic_recovery=False)
    fail(b, "a", 5)
    b.record_success("b")
    getattr(b, close)()
    s = b.get_stats()
    assert s.current_state == State.CLOSED and s.consecutive_failures == 0
    assert (s.total_operations, s.successful_operations, s.failing_operations) == (6, 1, ["a"])
    # Counting starts over: four more failures stay below the limit.
    fail(b, "a", 4)
    assert b.get_state() == State.CLOSED
    b.force_open()
    b.reset_stats()
    s = b.get_stats()
    assert (s.total_operations, s.consecutive_failures, s.failing_operations) == (0, 0, [])
    assert s.current_state == State.CLOSED


def test_breaker_keeps_a_copy_of_its_config():
    cfg = breaker_config(max_consecutive_failures=3, enable_automatic_recovery=False)
    b = error.CircuitBreaker(cfg)
    cfg.max_consecutive_failures = 1
    fail(b, "a", 2)
    assert b.get_state() == State.CLOSED
    fail(b, "a")
    assert b.get_state() == State.OPEN


def test_without_recovery_an_open_breaker_stays_open():
    b = breaker(cooldown_ms=0, max_consecutive_failures=1, enable_automatic_recovery=False)
    fail(b, "a")
    time.sleep(0.35)  # several periods of a monitor, had there been one
    assert b.get_state() == State.OPEN
    b.reset()
    assert b.get_state() == State.CLOSED


# --- the monitor ------------------------------------------------------------------------------


def test_monitor_half_opens_after_the_cooldown():
    b = breaker(cooldown_ms=200)
    start = time.monotonic_ns()
    fail(b, "a", 5)
    assert b.get_state() == State.OPEN
    assert wait_for_state(b, State.HALF_OPEN) == State.HALF_OPEN
    assert time.monotonic_ns() - start >= 200_000_000
    # Half-open stays half-open.
    time.sleep(0.25)
    assert b.get_state() == State.HALF_OPEN


def test_force_open_without_failures_is_never_recovered():
    b = breaker(cooldown_ms=0)
    b.force_open()
    time.sleep(0.35)  # three monitor periods
    assert b.get_state() == State.OPEN
    b.record_failure("late", EC.IO_TIMEOUT)  # a failure starts the clock
    assert wait_for_state(b, State.HALF_OPEN) == State.HALF_OPEN


def test_half_open_admission_with_ratio_0_1():
    b = half_open(ops=[("a", "f")] * 5 + [("b", "s")] * 20)
    assert not b.should_allow_operation("a")  # threshold 1, c + s = 5
    assert b.should_allow_operation("never-seen")
    assert not b.should_allow_operation("b")  # threshold 2, c + s = 20


def test_half_open_admission_with_ratio_0_5():
    b = half_open(ratio=0.5, max_failures=2, ops=[("a", "s")] * 3 + [("a", "f")] * 2)
    assert not b.should_allow_operation("a")  # total 5, threshold 3, c + s = 5


@pytest.mark.parametrize("ratio", [float("nan"), -1.0, 0.0, float("-inf")])
def test_half_open_degenerate_ratio_uses_threshold_one(ratio):
    b = half_open(ratio=ratio, max_failures=1, ops=[("a", "f")])
    assert not b.should_allow_operation("a")  # c + s = 1, threshold 1
    assert b.should_allow_operation("never-seen")


def test_half_open_huge_ratio_admits():
    b = half_open(ratio=1e300, max_failures=1, ops=[("a", "f")])
    assert b.should_allow_operation("a")


def test_half_open_success_does_not_close_and_failure_reopens():
    b = half_open(ops=[("a", "f")] * 5)
    b.record_success("b")
    assert b.get_state() == State.HALF_OPEN
    b.record_failure("a", EC.NUM_INF)  # a already had 5 straight failures
    assert b.get_state() == State.OPEN


def test_monitor_does_not_undo_a_reset():
    b = breaker(cooldown_ms=0, max_consecutive_failures=1)
    fail(b, "a")
    b.reset()
    time.sleep(0.35)
    assert b.get_state() == State.CLOSED


# --- lifetime of the monitor thread (in subprocesses) -----------------------------------------


@pytest.mark.parametrize("cooldown_ms", [3 * 3600 * 1000, U64_MAX])
def test_deleting_a_breaker_with_a_long_cooldown_does_not_hang(cooldown_ms):
    out = run_python(
        f"""
        import gc, time
        from kavil_annex import error
        cfg = error.CircuitBreakerConfig()
        cfg.cooldown_ms = {cooldown_ms}
        b = error.CircuitBreaker(cfg)
        b.record_failure("a", error.GPU_OOM)
        time.sleep(0.2)  # the monitor is inside its wait
        del b
        gc.collect()
        b = error.CircuitBreaker(cfg)  # destroyed at once and at exit
        del b
        keep = error.CircuitBreaker(cfg)
        print("done")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done"


def test_one_monitor_thread_per_breaker():
    out = run_python(
        """
        from kavil_annex import error

        base = threads()
        cfg = error.CircuitBreakerConfig()
        breakers = []
        for i in range(3):
            breakers.append(error.CircuitBreaker(cfg))
            assert threads() == base + i + 1, (base, threads())
        off = error.CircuitBreakerConfig()
        off.enable_automatic_recovery = False
        quiet = error.CircuitBreaker(off)
        assert threads() == base + 3
        while breakers:
            breakers.pop()
            assert settle(base + len(breakers)) == base + len(breakers)
        del quiet
        assert threads() == base
        print("ok")
        """,
        prelude=THREAD_COUNT,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_forked_child_destroys_inherited_breakers_and_exits():
    out = run_python(
        """
        import gc, os, sys, time
        from kavil_annex import error

        cfg = error.CircuitBreakerConfig()
        cfg.cooldown_ms = 3600 * 1000
        b = error.CircuitBreaker(cfg)
        mgr = error.ErrorHandlingManager.instance()
        mgr.set_circuit_breaker_config(cfg)  # the manager's breaker goes at exit
        b.record_failure("a", error.GPU_OOM)
        pid = os.fork()
        if pid == 0:
            b.record_failure("a", error.GPU_OOM)
            del b
            gc.collect()
            own = error.CircuitBreaker(cfg)  # a monitor of the child's own
            del own
            sys.exit(7)  # normal interpreter exit: static destructors run
        print(wait_for_child(pid))
        # The parent's breaker and monitor are untouched.
        b.force_open()
        assert b.get_state() == error.OPEN
        """,
        prelude=WAIT_FOR_CHILD,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == "7"


# --- breakers in forked children (in subprocesses) --------------------------------------------

def test_forked_child_half_opens_an_inherited_breaker():
    # The child's breaker opens there; its own monitor moves it to HALF_OPEN,
    # and the manager's breaker becomes healthy again the same way.
    out = run_python(
        """
from kavil_annex import error

cfg = error.CircuitBreakerConfig()
cfg.cooldown_ms, cfg.max_consecutive_failures = 200, 1
b = error.CircuitBreaker(cfg)
mgr = error.ErrorHandlingManager.instance()
mgr.set_circuit_breaker_config(cfg)
shared = mgr.get_circuit_breaker()
b.record_success("warm")
pid = os.fork()
if pid == 0:
    for breaker in (b, shared):
        breaker.record_failure("a", error.GPU_OOM)
        if breaker.get_state() != error.OPEN:
            os._exit(2)
    end = time.monotonic() + 10
    while time.monotonic() < end and (b.get_state() != error.HALF_OPEN or not mgr.is_healthy()):
        time.sleep(0.01)
    ok = b.get_state() == error.HALF_OPEN and shared.get_state() == error.HALF_OPEN and mgr.is_healthy()
    del b, shared
    os._exit(0 if ok else 3)
print(wait_for_child(pid))
print(b.get_state() == error.CLOSED)  # the parent's breaker saw nothing of it
""",
        prelude=WAIT_FOR_CHILD,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "True"]


def test_forks_during_monitor_scans_never_leave_the_table_locked():
    # A forced-open breaker whose table holds no failure is scanned in full
    # every 100 ms; forks land inside scans.
    out = run_python(
        """
import gc
from kavil_annex import error

cfg = error.CircuitBreakerConfig()
cfg.cooldown_ms = 1000
b = error.CircuitBreaker(cfg)
for i in range(300000):
    b.record_success(str(i))
b.force_open()
results = []
for i in range(200):
    pid = os.fork()
    if pid == 0:
        b.record_failure("x", error.GPU_OOM)
        b.reset()
        if i % 2:
            b.reset_stats()
            del b
            gc.collect()  # stops and joins the child's own monitor
        os._exit(0)
    results.append(wait_for_child(pid))
    time.sleep(0.003)
print(sorted(set(results)))
""",
        prelude=WAIT_FOR_CHILD,
        timeout=300,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[0]"
