import numpy as np
import pytest

from kavil_annex import batching


def counts(p):
    return p.pending, p.processed, p.batches_completed


def test_batch_config_defaults_and_independence():
    cfg = batching.BatchConfig()
    assert (cfg.max_batch_size, cfg.max_wait_time_ms, cfg.min_batch_size) == (32, 10, 1)
    assert (cfg.num_batch_threads, cfg.max_queue_size, cfg.enable_zero_copy) == (4, 1000, True)
    cfg.max_batch_size = 2**64 - 1
    assert cfg.max_batch_size == 2**64 - 1
    p = batching.MicroBatchProcessor()
    for _ in range(31):
        p.submit([1.0])
    assert counts(p) == (31, 0, 0)


def test_default_batch_of_32():
    p = batching.MicroBatchProcessor()
    for i in range(31):
        p.submit([float(i), 2.0])
    assert counts(p) == (31, 0, 0)
    p.submit([1.0])
    assert counts(p) == (0, 32, 1)


def test_flush():
    p = batching.MicroBatchProcessor(batch_size=10)
    p.flush_batch()
    assert counts(p) == (0, 0, 0)
    for _ in range(3):
        p.submit([])
    p.flush_batch()
    assert counts(p) == (0, 3, 1)
    p.flush_batch()
    assert counts(p) == (0, 3, 1)


@pytest.mark.parametrize("size", [0, 1])
def test_batch_size_zero_or_one_completes_every_submit(size):
    p = batching.MicroBatchProcessor(size)
    for i in range(1, 6):
        p.submit([1.0] * i)
        assert counts(p) == (0, i, i)


def test_set_batch_size_takes_effect_on_next_submit():
    p = batching.MicroBatchProcessor(10)
    for _ in range(7):
        p.submit([0.5])
    p.set_batch_size(5)
    assert counts(p) == (7, 0, 0)
    p.submit([0.5])
    assert counts(p) == (0, 8, 1)


def test_capacity_hint_bounds_nothing():
    p = batching.MicroBatchProcessor(batch_size=2000, max_pending=0)
    for _ in range(1000):
        p.submit([1.0, 2.0])
    assert counts(p) == (1000, 0, 0)


def test_huge_capacity_hint_reserves_nothing_up_front():
    p = batching.MicroBatchProcessor(batch_size=3, max_pending=2**64 - 1)
    for _ in range(3):
        p.submit([1.0])
    assert counts(p) == (0, 3, 1)


def test_reference_model_over_a_mixed_sequence():
    rng = np.random.default_rng(5)
    p = batching.MicroBatchProcessor(4, 16)
    size, pending, processed, batches = 4, 0, 0, 0
    for step in range(400):
        action = rng.integers(0, 10)
        if action < 7:
            p.submit(rng.standard_normal(int(rng.integers(0, 4))).tolist())
            pending += 1
            if pending >= size:
                processed, batches, pending = processed + pending, batches + 1, 0
        elif action < 9:
            p.flush_batch()
            if pending:
                processed, batches, pending = processed + pending, batches + 1, 0
        else:
            size = int(rng.integers(0, 8))
            p.set_batch_size(size)
        assert counts(p) == (pending, processed, batches), step


def test_inputs_accept_sequences_of_numbers():
    p = batching.MicroBatchProcessor(100)
    p.submit((1, 2.5, 3))
    p.submit(np.arange(4, dtype=np.float64))
    p.submit([np.float32(1.5)])
    assert p.pending == 3


@pytest.mark.parametrize("bad", [None, "abc", [1.0, "x"], 3.0, [[1.0]]])
def test_bad_input_raises_type_error_and_changes_nothing(bad):
    p = batching.MicroBatchProcessor(100)
    p.submit([1.0])
    with pytest.raises(TypeError):
        p.submit(bad)
    assert counts(p) == (1, 0, 0)


@pytest.mark.parametrize("args", [(-1,), (1.5,), (2**64,), (4, -1), ("8",)])
def test_bad_sizes_raise_type_error(args):
    with pytest.raises(TypeError):
        batching.MicroBatchProcessor(*args)


def test_bad_set_batch_size_changes_nothing():
    p = batching.MicroBatchProcessor(2)
    with pytest.raises(TypeError):
        p.set_batch_size(-3)
    p.submit([])
    p.submit([])
    assert counts(p) == (0, 2, 1)


def test_counts_are_read_only():
    p = batching.MicroBatchProcessor()
    for name in ("processed", "batches_completed", "pending"):
        with pytest.raises(AttributeError):
            setattr(p, name, 5)
