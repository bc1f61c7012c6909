"""Sparse stalk morphisms: chain composition and application.

1. MorphismCompositionOptimizer.register_chain of two 10^4 x 10^4 float32 CSR
   morphisms with 10 entries a row and small integer values, against
   scipy.sparse's B @ A on the same matrices.  The stored product must equal
   scipy's after eliminate_zeros and sort_indices (kavil's product is born in
   that form; scipy's canonicalisation is timed separately and not counted).
2. SparseMorphism.apply_simd of a 10^5 x 10^5 morphism with 10^6 entries
   against csr @ x, both starting from the same Python list of floats (scipy
   converts it with np.asarray(x, dtype=float32); kavil returns a list).

Integer-valued data keep every float32 sum exact, so the answers must agree
exactly before any time is reported.
"""
import numpy as np
import scipy.sparse as sp

from kavil_annex.sheaf import morphism as mo
from _timing import median_seconds


def random_csr(rng, rows, cols, per_row):
    indices = np.concatenate([rng.choice(cols, per_row, replace=False) for _ in range(rows)]).astype(np.int32)
    data = rng.integers(1, 4, rows * per_row).astype(np.float32) * rng.choice([-1, 1], rows * per_row)
    indptr = np.arange(0, rows * per_row + 1, per_row, dtype=np.int32)
    return sp.csr_matrix((data.astype(np.float32), indices, indptr), shape=(rows, cols))


def to_morphism(csr):
    m = mo.SparseMorphism()
    m.to_dim, m.from_dim = csr.shape
    m.row_ptr = csr.indptr.tolist()
    m.col_idx = csr.indices.tolist()
    m.values = csr.data.tolist()
    return m


def bench_chain(rng, runs=15):
    n, per_row = 10_000, 10
    a = random_csr(rng, n, n, per_row)  # first link: stalk 0 -> 1
    b = random_csr(rng, n, n, per_row)  # second link: stalk 1 -> 2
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

    def canonical():
        c = b @ a
        c.eliminate_zeros()
        c.sort_indices()

    k, s = median_seconds(lambda: opt.register_chain([0, 1, 2]), lambda: b @ a, runs)
    _, sc = median_seconds(lambda: opt.register_chain([0, 1, 2]), canonical, runs)
    print(f"register_chain, two {n} x {n} CSR, {per_row} a row, product nnz {len(got.values)}; medians of {runs}")
    print(f"  kavil {k * 1e3:7.2f} ms   scipy B @ A {s * 1e3:7.2f} ms   ratio kavil/scipy {k / s:.2f}")
    print(f"  (scipy with eliminate_zeros + sort_indices {sc * 1e3:.2f} ms, ratio {k / sc:.2f})")


def bench_apply(rng, runs=15):
    n, per_row = 100_000, 10
    a = random_csr(rng, n, n, per_row)
    m = to_morphism(a)
    x = rng.integers(-8, 9, n).astype(float).tolist()

    got = m.apply_simd(x)
    assert got == (a @ np.asarray(x, dtype=np.float32)).tolist(), "products differ"
    assert got == m.apply(x)

    k, s = median_seconds(lambda: m.apply_simd(x), lambda: a @ np.asarray(x, dtype=np.float32), runs)
    print(f"apply_simd, {n} x {n} with {a.nnz} entries, input a list of {n} floats; medians of {runs}")
    print(f"  kavil {k * 1e3:7.2f} ms   scipy csr @ x {s * 1e3:7.2f} ms   ratio kavil/scipy {k / s:.2f}")


if __name__ == "__main__":
    rng = np.random.default_rng(2024)
    bench_chain(rng)
    bench_apply(rng)
