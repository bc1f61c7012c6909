"""Parallel sheaf builder: build() of 10^5 and 10^6 stalks, dimension 4 and
16, on one thread and on all hardware threads.

There is no fair peer (the stalks are synthetic and the only restriction map
is the identity), so the script reports kavil's own times and the parallel
speedup.  Each run is an interpreter of its own, since a positive num_threads
stays set in the calling thread; the one-thread and all-thread processes
alternate, ROUNDS of each, so both see the same machine load (run back to
back on a loaded machine, the later one could even come out slower).  Each
process times RUNS builds after a warm-up; medians over all of them.  Before
a time is reported, the stalks of every run must agree (a digest of every
stalk for 10^5, of every 97th for 10^6).
"""
import os
import statistics
import subprocess
import sys
import textwrap

SIZES = [(100_000, 4), (100_000, 16), (1_000_000, 4), (1_000_000, 16)]
ROUNDS = 5  # processes per thread count
RUNS = 3  # builds timed in each

CHILD = textwrap.dedent(
    """
    import hashlib, sys, time
    from kavil_annex.sheaf import parallel as par
    n, d, threads, runs = map(int, sys.argv[1:])
    cfg = par.ParallelSheafConfig()
    cfg.num_stalks, cfg.stalk_dimension, cfg.num_threads = n, d, threads
    builder = par.ParallelSheafBuilder(cfg)
    builder.build()  # warm-up: first touch of the pages and the thread team
    times = []
    for _ in range(runs):
        start = time.perf_counter_ns()
        builder.build()
        times.append((time.perf_counter_ns() - start) / 1e6)
    step = 1 if n <= 100_000 else 97
    digest = hashlib.sha256()
    for s in builder.get_stalks()[::step]:
        digest.update(repr((s.id, s.dimension, s.data)).encode())
    print(digest.hexdigest(), *times)
    """
)


def run(n, d, threads):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, str(n), str(d), str(threads), str(RUNS)],
        capture_output=True, text=True, check=True,
    ).stdout.split()
    return out[0], [float(t) for t in out[1:]]


def main():
    all_threads = os.cpu_count()
    load = os.getloadavg()[0]
    print(f"ParallelSheafBuilder.build(): median of {ROUNDS} x {RUNS} runs, ms (1 thread vs {all_threads} threads),"
          f" processes alternating; load average {load:.1f} at start")
    print(f"{'stalks':>9} {'dim':>4} {'1 thread':>10} {'all':>10} {'speedup':>8}")
    for n, d in SIZES:
        times = {1: [], all_threads: []}
        digests = set()
        for _ in range(ROUNDS):
            for threads in times:
                digest, t = run(n, d, threads)
                digests.add(digest)
                times[threads].extend(t)
        if len(digests) != 1:
            raise SystemExit(f"stalks differ between runs for n={n}, d={d}")
        m1, m_all = statistics.median(times[1]), statistics.median(times[all_threads])
        print(f"{n:>9} {d:>4} {m1:>10.1f} {m_all:>10.1f} {m1 / m_all:>8.2f}")


if __name__ == "__main__":
    main()
