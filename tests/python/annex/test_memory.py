"""Memory pools, allocation counters and allocators of kavil_annex.memory."""
import ctypes
import textwrap

import pytest

import kavil_annex.memory as mem
from conftest import run_python

MIB = 1 << 20
PAGE = 2 * MIB

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_pointer.restype = ctypes.c_void_p


def address(capsule):
    return _get_pointer(capsule, None)


@pytest.fixture
def counters():
    """Counters zeroed before the test; returns a reader of all four."""
    mem.reset_global_memory_stats()

    def read():
        return (
            mem.get_global_allocation_count(),
            mem.get_global_deallocation_count(),
            mem.get_global_current_bytes(),
            mem.get_global_peak_bytes(),
        )

    return read


# ---- registration -------------------------------------------------------------------------------

def test_size_class_enum():
    assert len(mem.SizeClass.__members__) == 15
    assert mem.TINY16 is mem.SizeClass.TINY16
    assert int(mem.HUGE262144) == 262144
    assert mem.SizeClass(4096) == mem.SMALL4096
    assert [int(v) for v in mem.SizeClass.__members__.values()] == [1 << (i + 4) for i in range(15)]


@pytest.mark.parametrize(
    "call",
    [
        lambda: mem.GlobalPagePool(),
        lambda: mem.track_alloc_event(-1),
        lambda: mem.RawArrayPool(-1),
        lambda: mem.RawArrayPool(1024).allocate(-1),
        lambda: mem.NumaAwareAllocator().allocate(64, -8),
        lambda: mem.estimate_memory_overhead(1, 2**64),
        lambda: mem.NumaAwareAllocator(2**31),
    ],
)
def test_arguments_that_cannot_be_converted_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# ---- counters -----------------------------------------------------------------------------------

def test_counter_events(counters):
    mem.track_alloc_event(100)
    mem.track_free_event(100)
    assert counters() == (1, 1, 0, 100)
    assert mem.get_slab_allocator_diagnostic_count() == 1
    mem.reset_global_memory_stats()
    assert counters() == (0, 0, 0, 0)
    mem.track_free_event(5)
    assert mem.get_global_current_bytes() == 2**64 - 5
    mem.track_alloc_event(10)
    assert counters() == (1, 1, 5, 5)  # wrapped back above zero; the peak follows the current bytes


# ---- page pool ----------------------------------------------------------------------------------

def test_page_pool_singleton_and_constants():
    pool = mem.GlobalPagePool.instance()
    assert pool is mem.GlobalPagePool.instance()
    assert pool.page_size == PAGE
    assert pool.hugetlb_pages_allocated() == 0


def test_page_pool_is_last_in_first_out():
    pool = mem.GlobalPagePool.instance()
    before = pool.pages_allocated()
    a, b = pool.allocate_page(), pool.allocate_page()
    assert pool.pages_allocated() == before + 2
    assert address(a) != address(b)
    ctypes.memset(address(a), 0x5A, PAGE)  # the whole page is usable
    pool.deallocate_page(a)
    pool.deallocate_page(b)
    assert pool.pages_allocated() == before
    c = pool.allocate_page()
    assert address(c) == address(b)
    pool.deallocate_page(c)
    pool.deallocate_page(None)
    assert pool.pages_allocated() == before


# ---- raw-array pool -----------------------------------------------------------------------------

def test_raw_array_pool_bump_allocation(counters):
    pool = mem.RawArrayPool(1000)
    assert counters()[:3] == (1, 0, 1024)  # one block of 1000 rounded up to 64
    p, q = pool.allocate(1), pool.allocate(1)
    assert address(q) - address(p) == 64
    assert (pool.total_allocated, pool.peak_utilization) == (128, 128)
    assert counters()[0] == 1  # inside the block: not recorded
    pool.deallocate(p, 1)
    assert pool.total_allocated == 127
    pool.reset()
    assert (pool.total_allocated, pool.peak_utilization) == (0, 128)

    big = pool.allocate(2000)  # does not fit: a new block of max(2 * 1024, 2048)
    assert big is not None
    assert counters()[:3] == (2, 0, 1024 + 2048)
    r = pool.allocate(64)  # the new block is full; the first one serves it
    assert address(r) == address(p)
    del pool
    assert counters()[:3] == (2, 2, 0)


def test_raw_array_pool_zero_bytes(counters):
    pool = mem.RawArrayPool(0)
    assert counters()[2] == 0
    assert pool.allocate(100) is not None
    assert counters()[2] == 128  # exactly the rounded request


def test_raw_array_pool_huge_page_mode(counters):
    pages = mem.GlobalPagePool.instance()
    before = pages.pages_allocated()
    pool = mem.RawArrayPool(4 * MIB, True)
    assert pages.pages_allocated() == before + 1
    assert counters()[2] == PAGE  # one page, whatever was asked
    del pool
    assert pages.pages_allocated() == before
    assert counters()[:3] == (1, 1, 0)


def test_raw_array_pool_defaults():
    pool = mem.RawArrayPool()
    assert pool.total_allocated == 0
    assert pool.allocate(64 * MIB) is not None  # the whole default block
    assert pool.total_allocated == 64 * MIB


# ---- allocators ---------------------------------------------------------------------------------

def test_numa_allocator_over_aligned_block(counters):
    numa = mem.NumaAwareAllocator()
    assert numa.preferred_node == -1
    numa.preferred_node = 3
    assert numa.preferred_node == 3
    p = numa.allocate(100)
    a = address(p)
    assert a % 64 == 0
    raw = ctypes.c_uint64.from_address(a - 8).value
    assert 8 <= a - raw <= 71
    assert counters()[:3] == (1, 0, 172)
    numa.deallocate(p, 100)
    assert counters()[:3] == (1, 1, 72)


@pytest.mark.parametrize("alignment", [1, 2, 4, 8])
def test_numa_allocator_small_alignment(counters, alignment):
    numa = mem.NumaAwareAllocator(0)
    p = numa.allocate(100, alignment)
    assert address(p) % alignment == 0
    assert counters()[:3] == (1, 0, 100)
    numa.deallocate(p, 100)
    assert counters()[:3] == (1, 1, 0)
    numa.deallocate(None, 100)
    assert counters()[1] == 1


def test_size_class_allocator(counters):
    sca = mem.SizeClassAllocator()
    assert counters()[:3] == (16, 0, 268431360)
    assert sca.total_allocated() == 0
    p = sca.allocate(1)
    assert sca.total_allocated() == 64
    sca.deallocate(p, 1)
    assert sca.total_allocated() == 63

    large = sca.allocate(600000)
    ctypes.memset(address(large), 1, 600000)
    assert sca.total_allocated() == 63
    assert counters()[:3] == (16, 0, 268431360)
    sca.deallocate(large, 600000)
    assert counters()[:3] == (16, 0, 268431360)
    del sca
    assert counters()[:3] == (16, 16, 0)


def test_size_class_requests_share_the_pool_of_their_class():
    sca = mem.SizeClassAllocator()
    a, b = sca.allocate(17), sca.allocate(32)  # both in the 32-byte class, rounded to 64
    assert address(b) - address(a) == 64
    assert sca.total_allocated() == 128


@pytest.mark.parametrize(
    "nbytes, expected",
    [(0, 16), (16, 16), (17, 32), (33, 64), (1000, 1024), (262145, 524288), (524288, 524288), (524289, 0)],
)
def test_get_size_class(nbytes, expected):
    assert mem.SizeClassAllocator().get_size_class(nbytes) == expected


def _slab_reference(count, size, capacity):
    if capacity == 0:
        return 0
    slabs = -(-count // capacity)  # ceiling division
    return ((size + 8) * slabs * capacity) % 2**64


@pytest.mark.parametrize(
    "args, expected",
    [((1000, 32), 40960), ((256, 32), 10240), ((257, 32), 20480), ((0, 32), 0), ((1000, 32, 0), 0),
     ((7, 5, 3), None), ((10**6, 100, 1000), None)],
)
def test_estimate_memory_overhead(args, expected):
    if expected is None:
        expected = _slab_reference(*args)
    assert mem.estimate_memory_overhead(*args) == expected


# ---- the capsule boundary: every abuse ends in an exception with the process alive --------------

PRELUDE = """
import ctypes, datetime
import kavil_annex.memory as mem
pages = mem.GlobalPagePool.instance()
pool = mem.RawArrayPool(4096)
numa = mem.NumaAwareAllocator()
sca = mem.SizeClassAllocator()
api = ctypes.pythonapi
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_GetContext.argtypes = [ctypes.py_object]
api.PyCapsule_GetContext.restype = ctypes.c_void_p
api.PyCapsule_SetContext.argtypes = [ctypes.py_object, ctypes.c_void_p]
api.PyCapsule_SetContext.restype = ctypes.c_int
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
scratch = ctypes.create_string_buffer(4096)
def bare_capsule():
    return api.PyCapsule_New(ctypes.addressof(scratch), None, None)
def forged_like(genuine, where):
    # Same hidden tag as a genuine capsule, address of a block nobody handed out.
    fake = api.PyCapsule_New(where, None, None)
    api.PyCapsule_SetContext(fake, api.PyCapsule_GetContext(genuine))
    return fake
"""

EPILOGUE = """
# The owners are still sound after the refused call: a normal round trip works.
p = pages.allocate_page(); pages.deallocate_page(p)
q = numa.allocate(256, 128); numa.deallocate(q, 256)
r = sca.allocate(700000); sca.deallocate(r, 700000)
s = pool.allocate(100); pool.deallocate(s, 100)
del pool, sca
print("alive")
"""

ABUSE_CASES = {
    # foreign and bare capsules, and objects that are no capsule at all
    "foreign capsule to page pool": (TypeError, "pages.deallocate_page(datetime.datetime_CAPI)"),
    "foreign capsule to raw pool": (TypeError, "pool.deallocate(datetime.datetime_CAPI, 8)"),
    "foreign capsule to numa": (TypeError, "numa.deallocate(datetime.datetime_CAPI, 8)"),
    "foreign capsule to size class": (TypeError, "sca.deallocate(datetime.datetime_CAPI, 600000)"),
    "bare capsule to page pool": (TypeError, "pages.deallocate_page(bare_capsule())"),
    "bare capsule to numa": (TypeError, "numa.deallocate(bare_capsule(), 8)"),
    "bare capsule to size class": (TypeError, "sca.deallocate(bare_capsule(), 600000)"),
    "integer address": (TypeError, "numa.deallocate(ctypes.addressof(scratch), 8)"),
    "bytes as address": (TypeError, "pages.deallocate_page(b'12345678')"),
    # a capsule of one issuer given to another
    "page capsule to numa": (TypeError, "numa.deallocate(pages.allocate_page(), 64)"),
    "numa capsule to page pool": (TypeError, "pages.deallocate_page(numa.allocate(64))"),
    "raw pool capsule to size class": (TypeError, "sca.deallocate(pool.allocate(64), 64)"),
    "size class capsule to raw pool": (TypeError, "pool.deallocate(sca.allocate(64), 64)"),
    # releases repeated, and stale capsules whose address was handed out again
    "page released twice": (TypeError, "p = pages.allocate_page(); pages.deallocate_page(p); pages.deallocate_page(p)"),
    "stale page capsule after reuse": (
        TypeError,
        "p = pages.allocate_page(); pages.deallocate_page(p); q = pages.allocate_page()\n"
        "assert api.PyCapsule_GetPointer(p, None) == api.PyCapsule_GetPointer(q, None)\n"
        "try:\n    pages.deallocate_page(p)\nfinally:\n    pages.deallocate_page(q)",
    ),
    "numa released twice": (TypeError, "p = numa.allocate(100); numa.deallocate(p, 100); numa.deallocate(p, 100)"),
    "large block released twice": (TypeError, "p = sca.allocate(600000); sca.deallocate(p, 600000); sca.deallocate(p, 600000)"),
    "raw pool block released twice": (TypeError, "p = pool.allocate(64); pool.deallocate(p, 64); pool.deallocate(p, 64)"),
    # addresses that are not live blocks, even behind a genuine tag
    "pool block through the large path": (ValueError, "sca.deallocate(sca.allocate(64), 600000)"),
    "forged page": (ValueError, "pages.deallocate_page(forged_like(pages.allocate_page(), ctypes.addressof(scratch)))"),
    "forged numa block": (ValueError, "numa.deallocate(forged_like(numa.allocate(64), ctypes.addressof(scratch)), 64)"),
    "forged large block": (ValueError, "sca.deallocate(forged_like(sca.allocate(64), ctypes.addressof(scratch)), 600000)"),
    "numa block inside a page": (ValueError, "pages.deallocate_page(forged_like(pages.allocate_page(), ctypes.addressof(scratch) + 64))"),
    # a pool capsule's context is its own record, never read from another capsule
    "forged raw pool capsule": (TypeError, "pool.deallocate(forged_like(pool.allocate(64), ctypes.addressof(scratch)), 64)"),
    "stale raw pool capsule after reset": (
        TypeError,
        "p = pool.allocate(64); pool.reset(); q = pool.allocate(64)\n"
        "assert api.PyCapsule_GetPointer(p, None) == api.PyCapsule_GetPointer(q, None)\n"
        "try:\n    pool.deallocate(p, 64)\nfinally:\n    pool.deallocate(q, 64)",
    ),
    # sizes near 2^64 and bad alignments
    "pool of 2^64-1 bytes": (ValueError, "mem.RawArrayPool(2**64 - 1)"),
    "pool request of 2^64-1 bytes": (ValueError, "pool.allocate(2**64 - 1)"),
    "huge-page pool request of 2^64-40 bytes": (ValueError, "mem.RawArrayPool(4096, True).allocate(2**64 - 40)"),
    "numa request overflowing its header": (ValueError, "numa.allocate(2**64 - 64, 64)"),
    "numa small-alignment request of 2^64-1 bytes": (ValueError, "numa.allocate(2**64 - 1, 8)"),
    "numa alignment overflowing": (ValueError, "numa.allocate(2**63, 2**63)"),
    "numa alignment not a power of two": (ValueError, "numa.allocate(64, 48)"),
    "numa alignment zero": (ValueError, "numa.allocate(64, 0)"),
    "size beyond 64 bits": (TypeError, "pool.allocate(2**64)"),
}


@pytest.mark.parametrize("case", sorted(ABUSE_CASES))
def test_capsule_abuse_is_refused_in_a_fresh_process(case):
    error, statement = ABUSE_CASES[case]
    body = "try:\n" + textwrap.indent(statement, "    ") + f"\nexcept {error.__name__} as e:\n    print('refused:', e)\n"
    body += "else:\n    raise SystemExit('not refused')\n"
    out = run_python(PRELUDE + body + EPILOGUE, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "refused:" in out.stdout and out.stdout.rstrip().endswith("alive"), out.stdout


def test_size_class_request_beyond_memory_is_none():
    assert mem.SizeClassAllocator().allocate(2**64 - 1) is None


def test_released_capsule_message():
    numa = mem.NumaAwareAllocator()
    p = numa.allocate(8)
    numa.deallocate(p, 8)
    with pytest.raises(TypeError, match="ptr was released already"):
        numa.deallocate(p, 8)
    with pytest.raises(TypeError, match="must be a capsule from NumaAwareAllocator.allocate or None"):
        numa.deallocate(object(), 8)


# ---- resident memory ----------------------------------------------------------------------------

def test_pools_do_not_become_resident_at_creation():
    code = """
import os
import kavil_annex.memory as mem
def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
before = rss()
keep = [mem.RawArrayPool(), mem.SizeClassAllocator(), mem.RawArrayPool(256 << 20),
        mem.RawArrayPool(4 << 20, True), mem.GlobalPagePool.instance().allocate_page()]
print(rss() - before)
"""
    out = run_python(code, timeout=120)
    assert out.returncode == 0, out.stderr
    grown = int(out.stdout)
    # About 600 MiB were reserved; only bookkeeping may have been touched.
    assert grown < 16 * MIB, grown
