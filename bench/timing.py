"""Timing helper shared by the benchmark scripts (nothing to run on its own)."""
import statistics
import time


def median_seconds(ours, theirs, runs):
    """Medians of alternating runs, so both see the same machine load."""
    times = ([], [])
    for _ in range(runs):
        for fn, out in ((ours, times[0]), (theirs, times[1])):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return statistics.median(times[0]), statistics.median(times[1])
