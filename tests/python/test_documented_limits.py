"""Limits the README states: absolute persistence thresholds, the simplex
index bound, and what the pools' deallocate calls do."""
import numpy as np
import pytest

import kavil_persist
from kavil_annex import memory


def finite_h0(points):
    options = kavil_persist.PersistenceOptions()
    options.max_dim, options.max_radius = 1, float("inf")
    pairs = kavil_persist.compute_persistence(points, options)["pairs"]
    return [p for p in pairs if p[2] == 0 and np.isfinite(p[1])]


def test_thresholds_are_absolute_not_relative_to_the_scale():
    cloud = np.random.default_rng(1).random((30, 3))
    assert len(finite_h0(cloud)) == 29  # n - 1 merges
    assert finite_h0(cloud * 5e-6) == []  # every distance below 1e-5


@pytest.mark.parametrize("n, refused", [(4868, False), (4869, True)])
def test_max_dim_4_is_bounded_by_the_point_count(n, refused):
    options = kavil_persist.PersistenceOptions()
    options.max_dim, options.max_radius = 4, 0.0
    points = np.random.default_rng(2).random((n, 2))
    if refused:
        with pytest.raises(RuntimeError, match="^too many points for 64-bit simplex indices at this max_dim$"):
            kavil_persist.compute_persistence(points, options)
    else:
        assert len(kavil_persist.compute_persistence(points, options)["pairs"]) == n


def test_pool_served_blocks_only_lower_the_count():
    pool = memory.RawArrayPool(1 << 20)
    p = pool.allocate(100)
    assert pool.total_allocated == 128
    pool.deallocate(p, 100)  # the count given, unrounded; the memory stays in the pool
    assert pool.total_allocated == 28
    sizes = memory.SizeClassAllocator()
    block = sizes.allocate(1)
    before = sizes.total_allocated()
    sizes.deallocate(block, 1)
    assert sizes.total_allocated() == before - 1


def test_plain_path_refuses_an_address_it_does_not_hold():
    sizes = memory.SizeClassAllocator()
    pooled = sizes.allocate(100)
    with pytest.raises(ValueError, match="plain path"):
        sizes.deallocate(pooled, 600000)  # a plain-path size for a pool-served block
    plain = sizes.allocate(600000)
    sizes.deallocate(plain, 600000)
    with pytest.raises(TypeError, match="released already"):
        sizes.deallocate(plain, 600000)
