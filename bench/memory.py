"""Memory pools: cost per call from Python and resident memory after creating the pools.

No peer library offers these pools, so the figures stand alone: medians over several runs,
and the resident-set growth after reserving about 600 MiB.
"""
import statistics
import subprocess
import sys
import time

import kavil_annex.memory as mem

CALLS = 100_000
RUNS = 7


def median_ns_per_call(setup, body):
    samples = []
    for _ in range(RUNS):
        state = setup()
        start = time.perf_counter_ns()
        body(state)
        samples.append((time.perf_counter_ns() - start) / CALLS)
        del state
    return statistics.median(samples)


def bump_allocations(pool):
    allocate = pool.allocate
    for _ in range(CALLS):
        allocate(64)


def page_round_trips(pages):
    allocate, release = pages.allocate_page, pages.deallocate_page
    for _ in range(CALLS):
        release(allocate())


def numa_round_trips(numa):
    allocate, release = numa.allocate, numa.deallocate
    for _ in range(CALLS):
        release(allocate(256, 64), 256)


def size_class_allocations(sca):
    allocate = sca.allocate
    for _ in range(CALLS):
        allocate(48)


def counter_events(_):
    track = mem.track_alloc_event
    for _ in range(CALLS):
        track(64)


def empty_calls(_):
    read = mem.get_global_allocation_count
    for _ in range(CALLS):
        read()


RSS_PROBE = """
import os
import kavil_annex.memory as mem
def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
before = rss()
keep = [mem.RawArrayPool(), mem.SizeClassAllocator(), mem.RawArrayPool(256 << 20)]
print(rss() - before)
"""


def main():
    print(f"kavil_annex.memory, {CALLS} calls per run, median of {RUNS} runs (shared machine: timings are noisy)")
    cases = [
        ("no-op binding call (reference)", lambda: None, empty_calls),
        ("RawArrayPool.allocate(64)", lambda: mem.RawArrayPool(CALLS * 64), bump_allocations),
        ("SizeClassAllocator.allocate(48)", mem.SizeClassAllocator, size_class_allocations),
        ("page allocate + deallocate", mem.GlobalPagePool.instance, page_round_trips),
        ("NumaAwareAllocator 256 B round trip", mem.NumaAwareAllocator, numa_round_trips),
        ("track_alloc_event", lambda: None, counter_events),
    ]
    for name, setup, body in cases:
        print(f"  {name:40s} {median_ns_per_call(setup, body):8.1f} ns/call")
    out = subprocess.run([sys.executable, "-c", RSS_PROBE], capture_output=True, text=True, check=True)
    grown = int(out.stdout)
    print(f"  resident growth after reserving 576 MiB in pools: {grown / 1024:.0f} KiB")
    mem.reset_global_memory_stats()


if __name__ == "__main__":
    main()
