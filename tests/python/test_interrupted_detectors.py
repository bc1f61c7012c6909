"""Ctrl-C during a detector call that takes a batch or replaces a baseline
leaves the detector as it was.

Each row runs in a fresh interpreter two detectors with the same history: the
twin makes the call (its time is the warm-up's), then the subject makes the
same call and SIGINT comes from this process, as a terminal sends it, a third
of the twin's time in.  The subject must raise KeyboardInterrupt; then it
makes the call again, and every output from then on must be the twin's.  A
signal that comes after the call stored its batch may be raised once the call
has returned: the child tells that case by the subject answering as a
detector that took the batch twice, and, like a call that returned before the
signal came, the row runs again with a batch twice as large.
"""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SCRIPT = """
import hashlib, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
from kavil_annex import anomaly as an

N = {n}
rng = np.random.default_rng(0)

def kind(values):
    return values.tolist() if {as_list} else values

def plain(x):
    # Records as their fields; long lists of numbers as a hash of their bytes.
    if isinstance(x, (list, tuple)):
        if len(x) > 16 and all(isinstance(v, float) for v in x[:16]):
            return (len(x), hashlib.sha1(np.asarray(x, dtype=np.float64).tobytes()).hexdigest())
        return [plain(v) for v in x]
    if type(x).__module__.startswith("kavil"):
        return {{k: plain(getattr(x, k)) for k in dir(x) if not k.startswith("_")}}
    return x

{setup}

def outputs(d, first):
    return repr([first] + [plain(f()) for f in follow(d)])

subject, twin = make(), make()
start = time.monotonic()
first = call(twin)
print("ready", time.monotonic() - start, flush=True)
outcome = "interrupted"
try:
    call(subject)
    outcome = "returned"
    time.sleep(60)  # the signal is on its way
except KeyboardInterrupt:
    pass
seen = outputs(subject, plain(call(subject)))
wanted = outputs(twin, plain(first))
if outcome == "interrupted" and seen != wanted:
    del twin
    other = make()
    call(other)
    if seen == outputs(other, plain(call(other))):
        outcome = "late"
print(outcome, seen == wanted, flush=True)
"""

DRIFT = """
def make():
    config = an.DriftConfig()
    config.reference_window_size = config.detection_window_size = 2
    d = an.LifetimeDriftDetector(config)
    for t, values in enumerate(PRIOR):
        d.update_and_detect(values, t)
    return d

PRIOR = [rng.exponential(size=N).astype(np.float32) for _ in range(2)] + [np.full(10, 3.0, np.float32)]
BATCH = kind(rng.exponential(2.0, size=N).astype(np.float32))

def call(d):
    return d.update_and_detect(BATCH, 3)

# Each window of two holds the batch or the entry after it.
def follow(d):
    return [lambda: d.update_and_detect([5.0, 6.0], 4), lambda: d.update_and_detect([0.5], 5)]
"""

# A window of one: each call compares its entry with the one before.
BETTI = """
def make():
    config = an.ChangeConfig()
    config.min_window_size = config.max_window_size = 1
    d = an.BettiChangeDetector(config)
    d.update_and_detect(PRIOR, 0)
    return d

PRIOR = rng.integers(0, 4, N).astype(np.float64)
BATCH = kind(rng.integers(0, 5, N).astype(np.float64))

def call(d):
    return d.update_and_detect(BATCH, 1)

def follow(d):
    return [lambda: d.update_and_detect([1.0, 2.0], 2), lambda: d.update_and_detect([2.0, 2.0], 3)]
"""

# Two quiet entries, then the level moves; the change's means hold every entry.
REGIME = """
def make():
    config = an.RegimeConfig()
    config.min_regime_duration, config.num_regimes = 2, 2
    d = an.RegimeChangeDetector(config)
    for t, values in enumerate(PRIOR):
        d.update_and_detect(values, t)
    return d

PRIOR = [0.1 * rng.random(N, dtype=np.float32) for _ in range(2)] + [0.9 + 0.1 * rng.random(N, dtype=np.float32)]
BATCH = kind(0.8 + 0.2 * rng.random(N, dtype=np.float32))

def call(d):
    return d.update_and_detect(BATCH, 3)

def follow(d):
    return [lambda: d.update_and_detect([0.95, 0.9], 4)]
"""

# A baseline of sixteen long feature vectors; the batch is the seventeenth.
MARKET_UPDATE = """
def make():
    config = an.MarketConfig()
    config.lookback_window = 16
    d = an.MarketAnomalyDetector(config)
    for t, features in enumerate(PRIOR):
        d.update_and_detect(t, 100.0 + t % 3, 1e3 + t % 5, features)
    return d

PRIOR = [rng.random(N // 16, dtype=np.float32) for _ in range(16)]
BATCH = kind(rng.random(N // 16, dtype=np.float32))

def call(d):
    return d.update_and_detect(16, 130.0, 4e3, BATCH)

def follow(d):
    return [lambda: d.update_and_detect(17, 101.0, 1e3, [0.5, 0.5]),
            lambda: d.update_and_detect(18, 101.0, 1e3, [0.5, 0.5])]
"""

# Volumes uniform on [0, 1) lie within two deviations of their window's
# mean, and an infinite price in every window leaves each price test at z = 0
# after an exact pass over its window, which keeps the scan busy: few events,
# and the old baseline, at other levels, makes the next point an anomaly.
MARKET_SERIES = """
OLD = ([10.0, 12.0] * 50, [30.0, 20.0] * 50, [[2.0]] * 100)

def make():
    config = an.MarketConfig()
    config.lookback_window = 300
    d = an.MarketAnomalyDetector(config)
    d.update_normal_behavior(*OLD)
    return d

PRICES = rng.random(N)
PRICES[::64] = np.inf
BATCH = (kind(np.arange(N)), kind(PRICES), kind(rng.random(N, dtype=np.float32)),
         kind(np.full((N, 1), 0.5, np.float32)))

def call(d):
    return d.detect_anomalies(*BATCH)

def follow(d):
    return [lambda: d.update_and_detect(N, 0.5, 0.5, [0.5]), lambda: d.update_and_detect(N + 1, 11.0, 25.0, [2.0])]
"""

MARKET_BASELINE = """
OLD = ([10.0, 12.0] * 50, [30.0, 20.0] * 50, [[2.0]] * 100)

def make():
    config = an.MarketConfig()
    config.lookback_window = 10 ** 8
    d = an.MarketAnomalyDetector(config)
    d.update_normal_behavior(*OLD)
    return d

BATCH = (kind(rng.random(N)), kind(rng.random(N, dtype=np.float32)), kind(np.full((N, 1), 0.5, np.float32)))

def call(d):
    return d.update_normal_behavior(*BATCH)

def follow(d):
    return [lambda: d.update_and_detect(0, 0.5, 0.5, [0.5]), lambda: d.update_and_detect(1, 11.0, 25.0, [2.0])]
"""

# (setup, batch size): each call takes a few tenths of a second on one core.
ROWS = {
    "LifetimeDriftDetector.update_and_detect": (DRIFT, 4_000_000),
    "BettiChangeDetector.update_and_detect": (BETTI, 4_000_000),
    "RegimeChangeDetector.update_and_detect": (REGIME, 2_000_000),
    "MarketAnomalyDetector.update_and_detect": (MARKET_UPDATE, 64_000_000),
    "MarketAnomalyDetector.detect_anomalies": (MARKET_SERIES, 1_000_000),
    "MarketAnomalyDetector.update_normal_behavior": (MARKET_BASELINE, 3_000_000),
}


def interrupted_at_a_third(source):
    """Runs `source`, sends SIGINT a third of the reported warm-up time after
    "ready", and returns the outcome line's words and the standard error."""
    child = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             bufsize=0)
    try:
        ready = child.stdout.readline().split()
        assert ready[:1] == [b"ready"], child.stderr.read().decode()
        time.sleep(float(ready[1]) / 3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
        child.wait()
    return out.decode().split(), err.decode()


@pytest.mark.parametrize("kind", ["list", "array"])
@pytest.mark.parametrize("name", list(ROWS))
def test_an_interrupted_call_leaves_the_detector_as_a_twin_that_never_saw_it(name, kind):
    setup, n = ROWS[name]
    outcomes = []
    for _ in range(4):
        source = SCRIPT.format(n=n, as_list=kind == "list", setup=textwrap.dedent(setup))
        words, err = interrupted_at_a_third(source)
        assert len(words) == 2, err
        outcomes.append(words[0])
        if words[0] == "interrupted":
            assert words[1] == "True", err
            return
        n *= 2  # the batch was stored before the signal came
    pytest.fail(f"no call raised before it stored its batch: {outcomes}")
