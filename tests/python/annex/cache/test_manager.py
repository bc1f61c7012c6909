"""kavil_annex.cache.RingBuffer and the process-wide CacheManager."""
import gc

import pytest

from kavil_annex import cache as kc
from conftest import run_python


def new_cache(**fields):
    config = kc.CacheConfig()
    for name, value in fields.items():
        setattr(config, name, value)
    return kc.FeatureCache(config)


# --- ring buffer ----------------------------------------------------------------


def test_ring_buffer_fills_refuses_and_clears():
    ring = kc.RingBuffer(2)
    entry = kc.FeatureEntry()
    assert [ring.push(entry) for _ in range(3)] == [True, True, False]
    assert (ring.size(), ring.capacity(), ring.full(), ring.empty()) == (2, 2, True, False)
    ring.clear()
    assert (ring.size(), ring.empty(), ring.full()) == (0, True, False)
    assert [ring.push(entry), ring.push(entry)] == [True, True]
    assert entry.features == [] and entry.is_valid is False


def test_ring_buffer_of_capacity_zero_is_empty_and_full():
    ring = kc.RingBuffer(0)
    assert (ring.capacity(), ring.empty(), ring.full()) == (0, True, True)
    assert ring.push(kc.FeatureEntry()) is False
    assert ring.size() == 0


@pytest.mark.parametrize(
    "capacity, error",
    [(-1, TypeError), (2**64, TypeError), ("3", TypeError), (2**62, ValueError)],
)
def test_ring_buffer_refuses_bad_capacities(capacity, error):
    with pytest.raises(error):
        kc.RingBuffer(capacity)


def test_ring_buffer_push_refuses_none():
    with pytest.raises(TypeError):
        kc.RingBuffer(1).push(None)


# --- cache manager ---------------------------------------------------------------


def test_manager_has_no_constructor():
    with pytest.raises(TypeError):
        kc.CacheManager()


def test_register_then_get_returns_the_same_object():
    manager = kc.CacheManager.instance()
    c = new_cache()
    manager.register_cache("share-a", c)
    assert manager.get_cache("share-a") is c
    assert kc.CacheManager.instance().get_cache("share-a") is c
    assert manager.get_cache("share-never-registered") is None
    other = new_cache()
    manager.register_cache("share-a", other)
    assert manager.get_cache("share-a") is other
    assert "share-a" in manager.get_cache_names()


@pytest.mark.parametrize("bad", [None, 5, "cache", kc.CacheConfig()])
def test_register_refuses_anything_but_a_feature_cache(bad):
    manager = kc.CacheManager.instance()
    names = sorted(manager.get_cache_names())
    with pytest.raises(TypeError):
        manager.register_cache("refused", bad)
    assert sorted(manager.get_cache_names()) == names
    assert manager.get_cache("refused") is None


def test_cleanup_through_the_manager_is_visible_through_python():
    manager = kc.CacheManager.instance()
    c = new_cache()
    c.put_feature(1, 10, [1.0, 2.0])
    c.get_feature(1, 10)
    c.evict_lru(0)
    c.put_feature(2, 10, [3.0])
    manager.register_cache("share-cleanup", c)
    names = sorted(manager.get_cache_names())
    manager.cleanup_all_caches()
    s = c.get_stats()
    assert (s.total_entries, s.memory_usage_bytes, s.hit_rate, s.miss_rate, s.evictions, s.accesses) == (
        0, 0, 0.0, 0.0, 0, 0)
    assert c.get_feature(2, 10) == (False, [])
    assert sorted(manager.get_cache_names()) == names


def test_manager_keeps_a_cache_python_dropped_alive():
    manager = kc.CacheManager.instance()
    c = new_cache(max_entries=7)
    c.put_feature(3, 10, [4.0])
    manager.register_cache("share-kept", c)
    del c
    gc.collect()
    again = manager.get_cache("share-kept")
    assert again.get_feature(3, 10) == (True, [4.0])
    assert manager.get_cache("share-kept") is again


def test_instance_is_bound_by_reference_and_survives_dropping_every_handle():
    code = """
import gc
from kavil_annex import cache as kc
m = kc.CacheManager.instance()
print(m.get_cache_names())
m.cleanup_all_caches()
c = kc.FeatureCache(kc.CacheConfig())
c.put_feature(1, 5, [1.0])
m.register_cache("x", c)
del m, c
gc.collect()
m = kc.CacheManager.instance()
print(m.get_cache("x").get_feature(1, 5))
"""
    out = run_python(code, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["[]", "(True, [1.0])"]
