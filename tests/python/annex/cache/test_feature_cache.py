"""kavil_annex.cache.FeatureCache: storage, tolerance lookups, eviction and statistics."""
import gc
import time

import numpy as np
import pytest

from kavil_annex import cache as kc

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
DEFAULT_TTL = 60_000_000_000


def make_cache(max_entries=100000, ttl_ns=DEFAULT_TTL):
    config = kc.CacheConfig()
    config.max_entries = max_entries
    config.ttl_ns = ttl_ns
    return kc.FeatureCache(config)


def f32(values):
    return [float(v) for v in np.asarray(values, dtype=np.float32)]


def stats_tuple(cache):
    s = cache.get_stats()
    return (s.total_entries, s.memory_usage_bytes, s.hit_rate, s.miss_rate, s.evictions, s.accesses)


def slot_timestamps(cache, symbol, candidates):
    """Timestamps of the live slots in slot order (destroys the contents).

    Needs ttl_ns == 1, so a lookup matches its exact timestamp only; truncating
    one slot at a time tells which entry sat in the slot just dropped.
    """
    present = [t for t in candidates if cache.get_feature(symbol, t)[0]]
    order = []
    for keep in range(len(present) - 1, -1, -1):
        cache.evict_lru(keep)
        still = [t for t in present if cache.get_feature(symbol, t)[0]]
        (gone,) = set(present) - set(still)
        order.append(gone)
        present = still
    return order[::-1]


# --- configuration and records ------------------------------------------------


def test_config_defaults_and_fields_are_read_write():
    c = kc.CacheConfig()
    assert (c.max_entries, c.feature_dim, c.ttl_ns) == (100000, 128, DEFAULT_TTL)
    assert c.eviction_threshold == pytest.approx(0.8)
    assert (c.enable_lru, c.enable_shared_memory, c.shm_name) == (True, True, "kavil_cache")
    c.max_entries, c.feature_dim, c.ttl_ns, c.shm_name = 5, 3, -7, "x"
    assert (c.max_entries, c.feature_dim, c.ttl_ns, c.shm_name) == (5, 3, -7, "x")
    with pytest.raises(TypeError):
        c.max_entries = -1


def test_records_are_read_only_with_default_constructors():
    e = kc.FeatureEntry()
    assert (e.timestamp_ns, e.symbol_id, e.features, e.access_count, e.is_valid) == (0, 0, [], 0, False)
    with pytest.raises(AttributeError):
        e.timestamp_ns = 5
    with pytest.raises(TypeError):
        kc.FeatureEntry(1)
    s = kc.CacheStats()
    assert (s.total_entries, s.hit_rate, s.accesses) == (0, 0.0, 0)
    with pytest.raises(AttributeError):
        s.accesses = 1


def test_max_entries_zero_is_refused():
    with pytest.raises(ValueError, match="max_entries must be positive"):
        make_cache(max_entries=0)
    with pytest.raises(TypeError):
        kc.FeatureCache()


# --- lookups ------------------------------------------------------------------


def test_fresh_cache_and_first_miss_statistics():
    c = make_cache()
    assert stats_tuple(c) == (0, 0, 0.0, 0.0, 0, 0)
    assert c.get_feature(1, 0) == (False, [])
    assert stats_tuple(c) == (0, 0, 0.0, 1.0, 0, 1)
    assert c.get_stats() is not c.get_stats()


@pytest.mark.parametrize("ttl", [DEFAULT_TTL, 10, 1])
@pytest.mark.parametrize(
    "offset_from_ttl, found",
    [(lambda t: t - 1, True), (lambda t: t, False), (lambda t: -(t - 1), True), (lambda t: -t, False)],
    ids=["ttl-1", "ttl", "-(ttl-1)", "-ttl"],
)
def test_tolerance_is_strict_in_both_directions(ttl, offset_from_ttl, found):
    c = make_cache(ttl_ns=ttl)
    assert c.put_feature(7, 1000, [1.0, 2.0]) is True
    expected = (True, [1.0, 2.0]) if found else (False, [])
    assert c.get_feature(7, 1000 + offset_from_ttl(ttl)) == expected


@pytest.mark.parametrize(
    "stored, query, found",
    [
        (INT64_MIN, INT64_MAX, False),  # a naive difference wraps to -1
        (INT64_MAX, INT64_MIN, False),
        (INT64_MIN, 0, False),
        (INT64_MAX, -1, False),
        (INT64_MAX, INT64_MAX - DEFAULT_TTL + 1, True),
        (INT64_MIN, INT64_MIN + DEFAULT_TTL - 1, True),
    ],
)
def test_extreme_timestamps_give_no_false_hits(stored, query, found):
    c = make_cache()
    c.put_feature(1, stored, [3.0])
    assert c.get_feature(1, query) == ((True, [3.0]) if found else (False, []))
    assert c.get_features_batch([1], [query]) == ([found], [[3.0]] if found else [[]])


def test_extreme_timestamps_are_expired():
    c = make_cache()
    c.put_feature(1, INT64_MIN, [1.0])
    c.put_feature(1, INT64_MAX, [2.0])
    c.put_feature(1, time.monotonic_ns(), [3.0])
    c.evict_expired()
    assert c.get_stats().total_entries == 1
    assert c.get_latest_feature(1)[1] == [3.0]


def test_first_match_in_slot_order_wins_over_the_nearest():
    c = make_cache(max_entries=3, ttl_ns=100)
    for t in (10, 20, 30):
        c.put_feature(1, t, [float(t)])
    assert c.get_feature(1, 29) == (True, [10.0])
    c.put_feature(1, 40, [40.0])  # overwrites slot 0
    assert c.get_feature(1, 29) == (True, [40.0])
    assert c.get_feature(1, -60) == (True, [20.0])


def test_ring_overwrites_from_slot_zero_and_latest_follows_time():
    c = make_cache(max_entries=3, ttl_ns=1)
    for t in (1, 2, 3, 4):
        c.put_feature(9, t, [float(t)])
    assert c.get_latest_feature(9) == (True, [4.0], 4)
    assert c.get_stats().total_entries == 3
    c.put_feature(9, 5, [5.0])
    assert c.get_latest_feature(9) == (True, [5.0], 5)
    assert c.get_stats().total_entries == 3
    assert slot_timestamps(c, 9, range(1, 6)) == [4, 5, 3]


def test_write_position_survives_an_eviction():
    c = make_cache(max_entries=3, ttl_ns=1)
    for t in (1, 2, 3, 4):  # slots 4, 2, 3; next overwrite at slot 1
        c.put_feature(9, t, [float(t)])
    c.evict_lru(2)  # 4, 2
    c.put_feature(9, 5, [5.0])  # appends: 4, 2, 5
    c.put_feature(9, 6, [6.0])  # full again: overwrites slot 1
    assert slot_timestamps(c, 9, range(1, 7)) == [4, 6, 5]


def test_latest_ignores_non_positive_timestamps():
    c = make_cache()
    c.put_feature(2, 0, [1.0])
    c.put_feature(2, -5, [2.0])
    assert c.get_latest_feature(2) == (False, [], 0)
    assert c.get_stats().accesses == 1 and c.get_stats().miss_rate == 1.0
    assert c.get_feature(2, 0) == (True, [1.0])
    assert c.get_feature(2, -5 - DEFAULT_TTL + 1) == (True, [2.0])


def test_latest_ties_go_to_the_lower_slot():
    c = make_cache()
    c.put_feature(3, 50, [1.0])
    c.put_feature(3, 50, [2.0])
    c.put_feature(3, 20, [3.0])
    assert c.get_latest_feature(3) == (True, [1.0], 50)


def test_batches_pair_by_index_and_count_per_item():
    c = make_cache(ttl_ns=10)
    assert c.get_features_batch([], []) == ([], [])
    c.put_features_batch([1, 2, 1], [100, 100, 200], [[1.0], (2.0, 2.5), [3.0]])
    found, feats = c.get_features_batch([1, 2, 1, 3, 2], [105, 91, 195, 100, 50])
    assert found == [True, True, True, False, False]
    assert feats == [[1.0], [2.0, 2.5], [3.0], [], []]
    s = c.get_stats()
    assert (s.accesses, s.hit_rate, s.miss_rate) == (5, 0.6, 0.4)


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.put_features_batch([1, 2], [1], [[1.0], [2.0]]),
        lambda c: c.put_features_batch([1, 2], [1, 2], [[1.0]]),
        lambda c: c.put_features_batch([1], [1, 2], [[1.0], [2.0]]),
        lambda c: c.get_features_batch([1, 2], [1]),
        lambda c: c.get_features_batch([1], [1, 2]),
    ],
)
def test_batches_of_unequal_length_are_refused_before_any_work(call):
    c = make_cache()
    with pytest.raises(ValueError, match="must have the same length"):
        call(c)
    assert stats_tuple(c) == (0, 0, 0.0, 0.0, 0, 0)


# --- conversion ---------------------------------------------------------------


class Floaty:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


@pytest.mark.parametrize(
    "features",
    [
        [0.1, -2.5, 1e-3],
        (0.1, -2.5, 1e-3),
        [1, 2, 3],
        range(4),
        np.array([0.1, 1e300, -1e-50]),
        np.array([0.1, 0.2], dtype=np.float32),
        [np.float32(0.3), np.float64(0.7), 2, Floaty(0.9)],
        [1.5, float("inf"), -float("inf")],
        [],
    ],
    ids=["list", "tuple", "ints", "range", "f64-array", "f32-array", "mixed", "inf", "empty"],
)
def test_features_round_through_float32(features):
    with np.errstate(over="ignore"):
        expected = f32([float(v) for v in features])
    c = make_cache()
    c.put_feature(1, 10, features)
    c.put_features_batch([2], [10], [features])
    assert c.get_feature(1, 10) == (True, expected)
    assert c.get_features_batch([2], [10]) == ([True], [expected])


def test_nan_is_stored_as_given():
    c = make_cache()
    c.put_feature(1, 10, [float("nan"), 1.0])
    found, v = c.get_feature(1, 10)
    assert found and np.isnan(v[0]) and v[1] == 1.0


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.put_feature(1, 0, "abc"),
        lambda c: c.put_feature(1, 0, b"abc"),
        lambda c: c.put_feature(1, 0, [1.0, "x"]),
        lambda c: c.put_feature(1, 0, [None]),
        lambda c: c.put_feature(1, 0, 1.5),
        lambda c: c.put_feature(1, 0, [[1.0]]),
        lambda c: c.put_feature(1, 0, [10**400]),
        lambda c: c.put_feature(2**63, 0, [1.0]),
        lambda c: c.put_feature(1, 1.5, [1.0]),
        lambda c: c.get_feature("1", 0),
        lambda c: c.put_features_batch([1], [0], [1.0]),
        lambda c: c.put_features_batch([1], [0], ["ab"]),
        lambda c: c.put_features_batch([1], [0], [[1.0], None]),
        lambda c: c.put_features_batch([2**64], [0], [[1.0]]),
        lambda c: c.get_features_batch([1], [None]),
        lambda c: c.evict_lru(-1),
    ],
)
def test_unconvertible_arguments_raise_type_error_and_store_nothing(call):
    c = make_cache()
    with pytest.raises(TypeError):
        call(c)
    assert c.get_stats().total_entries == 0


def test_a_float_hook_that_mutates_its_own_list_is_safe():
    victim = [1.0, 2.0, None, 4.0, 5.0]

    class Evil:
        def __float__(self):
            victim.clear()
            gc.collect()
            return 3.0

    victim[2] = Evil()
    c = make_cache()
    c.put_feature(1, 10, victim)
    assert c.get_feature(1, 10) == (True, [1.0, 2.0, 3.0])


def test_generators_and_sets_are_accepted_like_sequences():
    c = make_cache()
    c.put_feature(1, 10, (x / 2 for x in range(3)))
    c.put_features_batch([2], [10], ([x] for x in (1.0,)))
    assert c.get_feature(1, 10) == (True, [0.0, 0.5, 1.0])
    assert c.get_feature(2, 10) == (True, [1.0])


# --- eviction, clearing and statistics ----------------------------------------


def fill(cache, per_symbol=(3, 1, 2)):
    for s, n in enumerate(per_symbol):
        for t in range(1, n + 1):
            cache.put_feature(s, t, [float(t)])


def test_evict_lru_truncates_each_shard_and_counts():
    c = make_cache()
    fill(c)
    c.evict_lru(3)
    assert (c.get_stats().total_entries, c.get_stats().evictions) == (6, 0)
    c.evict_lru(1)
    assert (c.get_stats().total_entries, c.get_stats().evictions) == (3, 3)
    assert c.get_latest_feature(0) == (True, [1.0], 1)
    c.evict_lru(0)
    assert (c.get_stats().total_entries, c.get_stats().evictions) == (0, 6)


def test_clear_symbol_keeps_counters_and_clear_all_zeroes_them():
    c = make_cache()
    fill(c)
    c.get_feature(0, 1)
    c.get_feature(5, 1)
    c.evict_lru(2)
    c.clear_symbol(42)  # never seen
    assert stats_tuple(c) == (5, 320, 0.5, 0.5, 1, 2)
    c.clear_symbol(0)
    assert stats_tuple(c) == (3, 192, 0.5, 0.5, 1, 2)
    assert c.get_latest_feature(0) == (False, [], 0)
    c.put_feature(0, 9, [9.0])  # the emptied shard fills from slot 0 again
    assert c.get_latest_feature(0) == (True, [9.0], 9)
    c.clear_all()
    assert stats_tuple(c) == (0, 0, 0.0, 0.0, 0, 0)
    assert c.get_feature(1, 1) == (False, [])


def test_reset_stats_keeps_entries():
    c = make_cache()
    fill(c)
    c.get_feature(0, 1)
    c.evict_lru(2)
    c.reset_stats()
    assert stats_tuple(c) == (5, 320, 0.0, 0.0, 0, 0)


def test_evict_expired_compares_with_the_steady_clock():
    c = make_cache()
    now_wall = time.time_ns()
    now_steady = time.monotonic_ns()
    c.put_feature(1, now_wall, [1.0])
    c.put_feature(1, now_steady, [2.0])
    c.put_feature(2, now_wall - 5, [3.0])
    c.put_feature(2, now_steady - DEFAULT_TTL - 1, [4.0])
    c.put_feature(2, now_steady + 5, [5.0])
    c.evict_expired()
    assert (c.get_stats().total_entries, c.get_stats().evictions) == (2, 3)
    assert c.get_feature(1, now_steady) == (True, [2.0])
    assert c.get_feature(2, now_steady) == (True, [5.0])


@pytest.mark.parametrize("ttl", [0, -5])
def test_non_positive_ttl_matches_nothing_and_expires_everything(ttl):
    c = make_cache(ttl_ns=ttl)
    c.put_feature(1, 10, [1.0])
    assert c.get_feature(1, 10) == (False, [])
    assert c.get_latest_feature(1) == (True, [1.0], 10)
    c.evict_expired()
    assert c.get_stats().total_entries == 0


def test_vectors_of_any_length_and_memory_estimate():
    c = make_cache(ttl_ns=1)
    lengths = [0, 1, 300, 5]
    for t, n in enumerate(lengths, start=1):
        c.put_feature(4, t, [0.5] * n)
    assert c.get_stats().memory_usage_bytes == 4 * 64
    assert [c.get_feature(4, t) for t in (1, 2, 3, 4)] == [(True, [0.5] * n) for n in lengths]


# --- memory -------------------------------------------------------------------


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_unknown_symbols_allocate_nothing():
    c = make_cache()  # 100000 slots per symbol: pre-allocating shards would need gigabytes
    c.put_feature(-1, 5, [1.0])
    ids = list(range(100000))
    ts = [5] * 100000
    gc.collect()
    before = rss_bytes()
    for s in ids:
        c.get_feature(s, 5)
        c.get_latest_feature(s)
    found, feats = c.get_features_batch(ids, ts)
    del found, feats
    gc.collect()
    grown = rss_bytes() - before
    assert grown < 32 * 2**20, grown
    s = c.get_stats()
    assert (s.total_entries, s.accesses, s.miss_rate) == (1, 300000, 1.0)


def test_slots_are_allocated_as_entries_arrive():
    c = make_cache()
    gc.collect()
    before = rss_bytes()
    for s in range(2000):
        c.put_feature(s, 1, [1.0])
    grown = rss_bytes() - before
    # 2000 full pre-allocations would be about 11 GB.
    assert grown < 64 * 2**20, grown
    assert c.get_stats().total_entries == 2000
