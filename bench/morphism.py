"""Sparse stalk morphisms: chain composition, refusal of oversized products,
one-entry products across widths, and application.

1. MorphismCompositionOptimizer.register_chain of two n x n float32 CSR
   morphisms with 10 entries a row and small integer values (10^4, 10^5 and
   10^6 entries a link), against scipy.sparse's raw B @ A and its canonical
   form (B @ A).sort_indices(), the form kavil stores (columns ascending).
   The stored product must equal scipy's after eliminate_zeros and
   sort_indices.  Each run is a fresh process, the three alternating; a
   process warms up once and times WARM calls back to back.  CPU time of the
   calling thread is quoted beside the wall time (both sides run on it).
2. Refusal: a first link of k full rows of 50000 columns and a second link
   of 50000 rows of k entries make a 50000 x 50000 product (2.5e9 entries);
   register_chain must refuse it with "composed morphism nnz exceeds int
   range" at once, for k = 1, 2 and 4.
3. A one-entry product (1 x from_dim, then 1 x 1) for from_dim 2^10 to 2^30:
   the time must stay flat in from_dim.
4. SparseMorphism.apply_simd of a 10^5 x 10^5 morphism with 10^6 entries
   against csr @ x, both given the same float32 array.

The morphisms are built from scipy's CSR arrays (NumPy int32 and float32)
as they are, which is how a pipeline holding scipy matrices feeds them.

Integer-valued data keep every float32 sum exact, so the answers must agree
exactly before any time is reported.  Targets: register_chain at most 1.0x
the canonical product and at most 1.5x the raw one.
"""
import statistics
import sys
import time

import _timing as timing  # before NumPy: it cleans the BLAS environment

import numpy as np
import scipy.sparse as sp

from kavil_annex.sheaf import morphism as mo

CHAIN_NNZ = [10_000, 100_000, 1_000_000]
PER_ROW = 10
ROUNDS = 7  # fresh processes per library and size
WARM = {10_000: 50, 100_000: 10, 1_000_000: 3}  # calls timed back to back in each process
REFUSAL_K = [1, 2, 4]
REFUSAL_N = 50_000
ONE_ENTRY_WIDTHS = [2**10, 2**14, 2**17, 2**20, 2**24, 2**30]
ONE_ENTRY_CALLS = 2000


def random_csr(rng, rows, cols, per_row):
    indices = rng.integers(0, cols, rows * per_row, dtype=np.int32)
    data = (rng.integers(1, 4, rows * per_row) * rng.choice([-1, 1], rows * per_row)).astype(np.float32)
    indptr = np.arange(0, rows * per_row + 1, per_row, dtype=np.int32)
    return sp.csr_matrix((data, indices, indptr), shape=(rows, cols))


def to_morphism(csr):
    """The CSR arrays handed over as they are (int32 offsets and columns, float32 values)."""
    m = mo.SparseMorphism()
    m.to_dim, m.from_dim = csr.shape
    m.row_ptr = csr.indptr
    m.col_idx = csr.indices
    m.values = csr.data
    return m


def chain_links(nnz):
    rng = np.random.default_rng(nnz)
    n = nnz // PER_ROW
    return random_csr(rng, n, n, PER_ROW), random_csr(rng, n, n, PER_ROW)


def chain_worker(args):
    """Times one library's chain product in this process: wall and thread CPU seconds."""
    a, b = chain_links(args["nnz"])
    if args["library"] == "kavil":
        opt = mo.MorphismCompositionOptimizer()
        opt.add_morphism(0, 1, to_morphism(a))
        opt.add_morphism(1, 2, to_morphism(b))
        call = lambda: opt.register_chain([0, 1, 2])
    elif args["library"] == "raw":
        call = lambda: b @ a
    else:
        call = lambda: (b @ a).sort_indices()
    _, growth = timing.peak_growth(call)  # also the warm-up
    wall, cpu = [], []
    for _ in range(args["warm"]):
        w0, c0 = time.perf_counter(), time.thread_time()
        call()
        cpu.append(time.thread_time() - c0)
        wall.append(time.perf_counter() - w0)
    return {"wall": wall, "cpu": cpu, "growth": growth}


def check_chain(nnz):
    a, b = chain_links(nnz)
    opt = mo.MorphismCompositionOptimizer()
    opt.add_morphism(0, 1, to_morphism(a))
    opt.add_morphism(1, 2, to_morphism(b))
    opt.register_chain([0, 1, 2])
    got = opt.get_composed(0, 2)
    ref = b @ a
    ref.eliminate_zeros()
    ref.sort_indices()
    assert (got.to_dim, got.from_dim) == ref.shape
    assert got.row_ptr == ref.indptr.tolist(), "row offsets differ"
    assert got.col_idx == ref.indices.tolist(), "columns differ"
    assert got.values == ref.data.tolist(), "values differ"
    return len(got.values)


def bench_chain():
    print(f"register_chain of two n x n CSR links, {PER_ROW} entries a row; {ROUNDS} fresh processes each,")
    print("medians of every timed call (ms); cpu = the calling thread's CPU time")
    print(f"{'link nnz':>9} {'product':>9} {'kavil':>8} {'raw':>8} {'canon':>8} {'k/raw':>6} {'k/canon':>7}"
          f" {'cpu k/raw':>9} {'cpu k/canon':>11} {'kavil peak MiB':>14}")
    for nnz in CHAIN_NNZ:
        product = check_chain(nnz)
        workers = {lib: {"bench": "chain", "library": lib, "nnz": nnz, "warm": WARM[nnz]}
                   for lib in ("kavil", "raw", "canonical")}
        runs = timing.alternate(__file__, workers, ROUNDS)
        wall = {lib: statistics.median(t for r in rs for t in r["wall"]) for lib, rs in runs.items()}
        cpu = {lib: statistics.median(t for r in rs for t in r["cpu"]) for lib, rs in runs.items()}
        growth = statistics.median(r["growth"] for r in runs["kavil"]) / 2**20
        print(f"{nnz:>9} {product:>9} {wall['kavil'] * 1e3:>8.2f} {wall['raw'] * 1e3:>8.2f}"
              f" {wall['canonical'] * 1e3:>8.2f} {wall['kavil'] / wall['raw']:>6.2f}"
              f" {wall['kavil'] / wall['canonical']:>7.2f} {cpu['kavil'] / cpu['raw']:>9.2f}"
              f" {cpu['kavil'] / cpu['canonical']:>11.2f} {growth:>14.1f}")


def single(from_dim, to_dim, row_ptr, col_idx, values):
    m = mo.SparseMorphism()
    m.from_dim, m.to_dim = from_dim, to_dim
    m.row_ptr, m.col_idx, m.values = row_ptr, col_idx, values
    return m


def bench_refusal():
    print(f"refusal of a {REFUSAL_N} x {REFUSAL_N} product ({REFUSAL_N**2:.1e} entries): seconds until the error")
    n = REFUSAL_N
    for k in REFUSAL_K:
        first = single(n, k, list(range(0, k * n + 1, n)), list(range(n)) * k, [1.0] * (k * n))
        second = single(k, n, list(range(0, k * n + 1, k)), list(range(k)) * n, [1.0] * (k * n))
        opt = mo.MorphismCompositionOptimizer()
        opt.add_morphism(0, 1, first)
        opt.add_morphism(1, 2, second)
        start = time.perf_counter()
        try:
            opt.register_chain([0, 1, 2])
            raise SystemExit(f"k={k}: the oversized product was not refused")
        except ValueError as e:
            assert str(e) == "composed morphism nnz exceeds int range", e
        print(f"  k = {k}: {time.perf_counter() - start:.4f} s")


def bench_one_entry():
    print(f"one-entry product, 1 x from_dim then 1 x 1: microseconds a register_chain, median of 7 x {ONE_ENTRY_CALLS}")
    base = None
    for width in ONE_ENTRY_WIDTHS:
        opt = mo.MorphismCompositionOptimizer()
        opt.add_morphism(0, 1, single(width, 1, [0, 1], [width - 1], [2.0]))
        opt.add_morphism(1, 2, single(1, 1, [0, 1], [0], [3.0]))
        opt.register_chain([0, 1, 2])
        got = opt.get_composed(0, 2)
        assert (got.row_ptr, got.col_idx, got.values) == ([0, 1], [width - 1], [6.0])
        samples = []
        for _ in range(7):
            start = time.perf_counter()
            for _ in range(ONE_ENTRY_CALLS):
                opt.register_chain([0, 1, 2])
            samples.append((time.perf_counter() - start) / ONE_ENTRY_CALLS * 1e6)
        us = statistics.median(samples)
        base = base or us
        print(f"  from_dim 2^{width.bit_length() - 1:<2} {us:8.2f} us  ({us / base:.2f}x 2^10)")


def bench_apply(runs=15):
    rng = np.random.default_rng(2024)
    n = 100_000
    a = random_csr(rng, n, n, PER_ROW)
    m = to_morphism(a)
    x = rng.integers(-8, 9, n).astype(np.float32)

    got = m.apply_simd(x)
    assert got == (a @ x).tolist(), "products differ"
    assert got == m.apply(x)

    k, s = timing.median_seconds(lambda: m.apply_simd(x), lambda: a @ x, runs)
    print(f"apply_simd, {n} x {n} with {a.nnz} entries, input a float32 array of {n}; medians of {runs}")
    print(f"  kavil {k * 1e3:7.2f} ms   scipy csr @ x {s * 1e3:7.2f} ms   ratio kavil/scipy {k / s:.2f}")


def worker(args):
    return chain_worker(args)


if __name__ == "__main__":
    if not timing.worker_main(worker):
        for line in timing.environment_lines():
            print(line)
        bench_chain()
        bench_refusal()
        bench_one_entry()
        bench_apply()
        sys.stdout.flush()
