"""Parallel sheaf builder: build() of 10^5 and 10^6 stalks, dimension 4 and
16, on one thread and on all hardware threads.

There is no fair peer (the stalks are synthetic and the only restriction map
is the identity), so the script reports kavil's own times and the parallel
speedup.  Each thread count runs in its own interpreter, since a positive
num_threads stays set in the calling thread.  Before a time is reported, the
stalks of the one-thread and all-thread runs must agree (a digest of every
stalk for 10^5, of every 97th for 10^6).
"""
import os
import statistics
import subprocess
import sys
import textwrap

SIZES = [(100_000, 4), (100_000, 16), (1_000_000, 4), (1_000_000, 16)]
RUNS = 7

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
    print(f"ParallelSheafBuilder.build(): median of {RUNS} runs, ms (1 thread vs {all_threads} threads)")
    print(f"{'stalks':>9} {'dim':>4} {'1 thread':>10} {'all':>10} {'speedup':>8}")
    for n, d in SIZES:
        digest1, t1 = run(n, d, 1)
        digest_all, t_all = run(n, d, all_threads)
        if digest1 != digest_all:
            raise SystemExit(f"stalks differ between 1 and {all_threads} threads for n={n}, d={d}")
        m1, m_all = statistics.median(t1), statistics.median(t_all)
        print(f"{n:>9} {d:>4} {m1:>10.1f} {m_all:>10.1f} {m1 / m_all:>8.2f}")


if __name__ == "__main__":
    main()
