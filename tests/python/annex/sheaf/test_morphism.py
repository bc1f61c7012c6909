"""kavil_annex.sheaf.morphism: sparse morphisms, the slot pool, batches and composition."""
import random

import numpy as np
import pytest

from kavil_annex.sheaf import morphism as mo

from conftest import run_python


def make(from_dim, to_dim, row_ptr, col_idx, values):
    m = mo.SparseMorphism()
    m.from_dim, m.to_dim = from_dim, to_dim
    m.row_ptr, m.col_idx, m.values = row_ptr, col_idx, values
    return m


def from_dense(matrix):
    """CSR of a dense (to_dim x from_dim) matrix, zeros not stored."""
    matrix = np.asarray(matrix, dtype=np.float32)
    rows, cols = matrix.shape
    row_ptr, col_idx, values = [0], [], []
    for r in range(rows):
        for c in range(cols):
            if matrix[r, c] != 0:
                col_idx.append(c)
                values.append(float(matrix[r, c]))
        row_ptr.append(len(values))
    return make(cols, rows, row_ptr, col_idx, values)


def to_dense(m):
    out = np.zeros((m.to_dim, m.from_dim), dtype=np.float64)
    rp, ci, vals = m.row_ptr, m.col_idx, m.values
    for r in range(m.to_dim):
        for k in range(rp[r], rp[r + 1]):
            out[r, ci[k]] += vals[k]
    return out


def random_csr(rng, from_dim, to_dim, max_row, value):
    """Rows of 0..max_row entries, columns unsorted and possibly repeated."""
    row_ptr, col_idx, values = [0], [], []
    for _ in range(to_dim):
        for _ in range(rng.randint(0, max_row) if from_dim else 0):
            col_idx.append(rng.randrange(from_dim))
            values.append(value(rng))
        row_ptr.append(len(values))
    return make(from_dim, to_dim, row_ptr, col_idx, values)


def small_int(rng):
    return float(rng.randint(-3, 3))


# ---------------------------------------------------------------- validation

ROW = "SparseMorphism row_ptr size must equal to_dim + 1"
SIZES = "SparseMorphism col_idx and values sizes differ"
ENDS = "SparseMorphism row_ptr endpoints are inconsistent"
MONO = "SparseMorphism row_ptr must be monotonic and in range"
COL = "SparseMorphism column index is out of range"
DIMS = "SparseMorphism dimensions must be non-negative"

# (from_dim, to_dim, row_ptr, col_idx, values, message); pairs of broken
# rules pin which one is reported first.
VALIDATION = [
    pytest.param(0, 0, [], [], [], ROW, id="default"),
    pytest.param(-1, 1, [0, 0], [], [], DIMS, id="negative_from"),
    pytest.param(1, -1, [0], [], [], DIMS, id="negative_to"),
    pytest.param(1, 2, [0, 0], [], [], ROW, id="row_ptr_short"),
    pytest.param(1, 2147483647, [0], [], [], ROW, id="to_dim_int_max"),
    pytest.param(2, 1, [0, 2], [0, 1], [1.0, 2.0, 3.0], SIZES, id="sizes"),
    pytest.param(2, 1, [5, 9], [0, 1], [1.0], SIZES, id="sizes_before_offsets"),
    pytest.param(2, 1, [1, 1], [0], [1.0], ENDS, id="first_not_zero"),
    pytest.param(2, 1, [0, 2], [0], [1.0], ENDS, id="last_not_nnz"),
    pytest.param(2, 3, [0, 2, 1, 3], [0, 1, 0], [1.0, 1.0, 1.0], MONO, id="decreasing"),
    pytest.param(2, 2, [0, -1, 1], [0], [1.0], MONO, id="negative_offset"),
    pytest.param(2, 2, [0, 5, 1], [0], [1.0], MONO, id="offset_past_nnz"),
    pytest.param(2, 1, [0, 1], [2], [1.0], COL, id="column_equal_from_dim"),
    pytest.param(2, 1, [0, 1], [-1], [1.0], COL, id="negative_column"),
    pytest.param(-1, 5, [], [], [1.0], DIMS, id="dims_before_row_ptr"),
    pytest.param(1, 1, [0], [0], [], ROW, id="row_ptr_before_sizes"),
    pytest.param(2, 1, [3, 1], [0], [1.0, 2.0], SIZES, id="sizes_before_ends"),
    pytest.param(2, 3, [0, 1, 0, 2], [5, 0], [1.0, 1.0], COL, id="early_column_before_later_offsets"),
    pytest.param(2, 2, [0, 3, 2], [9, 0], [1.0, 1.0], MONO, id="offsets_before_their_columns"),
]


# A broken record is reported before a short input (1 or 0 values) is.
@pytest.mark.parametrize("from_dim, to_dim, row_ptr, col_idx, values, message", VALIDATION)
@pytest.mark.parametrize("method", ["apply", "apply_simd"])
@pytest.mark.parametrize("input_length", [8, 1, 0])
def test_validation_rules_in_order(method, input_length, from_dim, to_dim, row_ptr, col_idx, values, message):
    m = make(from_dim, to_dim, row_ptr, col_idx, values)
    with pytest.raises(ValueError) as info:
        getattr(m, method)([0.0] * input_length)
    assert str(info.value) == message


def test_unvalidated_record_is_never_changed():
    m = make(2, 3, [0, 2, 1, 3], [0, 1, 0], [1.0, 1.0, 1.0])
    with pytest.raises(ValueError):
        m.apply([1.0, 2.0])
    assert (m.from_dim, m.to_dim, m.row_ptr, m.col_idx, m.values) == (2, 3, [0, 2, 1, 3], [0, 1, 0], [1.0, 1.0, 1.0])


@pytest.mark.parametrize("field", ["from_dim", "to_dim"])
@pytest.mark.parametrize("value", [2**31, -(2**31) - 1])
def test_dimension_fields_are_int32(field, value):
    with pytest.raises(TypeError):
        setattr(mo.SparseMorphism(), field, value)


def test_list_fields_are_copies():
    m = make(2, 1, [0, 1], [1], [0.5])
    m.row_ptr.append(7)
    m.values[0] = 9.0
    assert m.row_ptr == [0, 1] and m.values == [0.5]
    m.values = (2.0,)
    assert m.values == [2.0]


# ---------------------------------------------------------------- application

def test_apply_matches_dense_product_on_integer_data():
    rng = random.Random(3)
    for trial in range(40):
        m = random_csr(rng, rng.randint(1, 12), rng.randint(0, 12), 9, small_int)
        x = [float(rng.randint(-5, 5)) for _ in range(m.from_dim)]
        expected = to_dense(m) @ np.array(x)
        assert m.apply(x) == expected.tolist(), trial


def test_apply_simd_equals_apply_bit_for_bit():
    # Non-integer values make every sum depend on the order of its additions.
    rng = random.Random(5)
    for trial in range(60):
        m = random_csr(rng, rng.randint(1, 20), rng.randint(1, 20), 9, lambda r: r.uniform(-4, 4))
        x = [rng.uniform(-4, 4) for _ in range(m.from_dim + trial % 3)]
        a, b = m.apply(x), m.apply_simd(x)
        assert len(b) == m.to_dim
        assert np.array(a, np.float32).tobytes() == np.array(b, np.float32).tobytes(), trial
        # And both equal the sequential float32 sum of each row.
        rp, ci, vals = m.row_ptr, m.col_idx, np.array(m.values, np.float32)
        xs = np.array(x, np.float32)
        for r in range(m.to_dim):
            s = np.float32(0)
            for k in range(rp[r], rp[r + 1]):
                s = np.float32(s + np.float32(vals[k] * xs[ci[k]]))
            assert np.float32(a[r]).tobytes() == s.tobytes()


@pytest.mark.parametrize("method", ["apply", "apply_simd"])
def test_repeated_columns_add_and_long_input_is_accepted(method):
    m = make(2, 2, [0, 2, 3], [1, 1, 0], [0.5, 0.25, 2.0])
    assert getattr(m, method)([4, 8]) == [6.0, 8.0]
    m3 = make(3, 2, [0, 0, 0], [], [])
    assert getattr(m3, method)([1, 2, 3, 4, 5]) == [0.0, 0.0]
    with pytest.raises(ValueError, match="^SparseMorphism input is smaller than from_dim$"):
        getattr(m3, method)([1, 2])


def test_empty_input_pointer_only_matters_to_apply_simd():
    m = make(0, 2, [0, 0, 0], [], [])
    assert m.apply([]) == [0.0, 0.0]
    with pytest.raises(ValueError, match="^SparseMorphism SIMD input and output pointers must be non-null$"):
        m.apply_simd([])
    zero = make(0, 0, [0], [], [])
    assert zero.apply([]) == [] and zero.apply_simd([]) == []


def test_apply_takes_numbers_only():
    m = make(1, 1, [0, 1], [0], [1.0])
    with pytest.raises(TypeError):
        m.apply(["a"])
    with pytest.raises(TypeError):
        m.apply("1")
    assert m.apply(np.array([3.0])) == [3.0]


# ---------------------------------------------------------------- pool

def test_pool_allocations_are_zero_slots():
    pool = mo.MorphismMemoryPool(3)  # one slot
    assert pool.allocate_morphism(1) == 0.0
    assert pool.allocate_morphism(0) == 0.0  # full pool: an empty run at the end
    assert pool.allocate_morphism(2) == 0.0  # grows to 3 slots
    pool.reset()
    assert pool.allocate_morphism(1) == 0.0
    assert mo.MorphismMemoryPool().allocate_morphism(1000) == 0.0
    assert mo.MorphismMemoryPool(0).allocate_morphism(0) == 0.0


def test_pool_refuses_bad_sizes():
    pool = mo.MorphismMemoryPool(8)
    with pytest.raises(ValueError, match="^Morphism allocation size must be non-negative$"):
        pool.allocate_morphism(-1)
    with pytest.raises(TypeError):
        pool.allocate_morphism(2**31)
    with pytest.raises(TypeError):
        mo.MorphismMemoryPool(-1)
    for size in (2**64 - 1, 2**62):
        with pytest.raises(MemoryError):
            mo.MorphismMemoryPool(size)


# ---------------------------------------------------------------- batches

def five_to_seven():
    return from_dense([[1, 0], [0, 2], [3, 4]])  # from_dim 2, to_dim 3


@pytest.mark.parametrize("block", [256, 0, -5, 1, 2])
def test_batch_examples(block):
    batch = mo.BatchedMorphismComputer(block)
    batch.add_morphism(5, 7, five_to_seven())
    assert batch.compute_batch([5, 7], [[1, 2], [9]]) == [[], [1.0, 4.0, 11.0]]
    # A repeated target gets the same sum at every position; only the first
    # position of a source is read.
    assert batch.compute_batch([7, 5, 7, 5], [[], [1, 1], [], [100, 100]]) == [[1.0, 2.0, 7.0], [], [1.0, 2.0, 7.0], []]
    assert batch.compute_batch([7], [[1]]) == [[]]  # source not in the batch
    assert batch.compute_batch([], []) == []


def test_batch_sums_contributions_against_numpy():
    rng = random.Random(9)
    batch = mo.BatchedMorphismComputer(3)
    dims = {s: rng.randint(1, 4) for s in range(6)}
    maps = {}
    for _ in range(12):
        a, b = rng.randrange(6), rng.randrange(6)
        maps[(a, b)] = random_csr(rng, dims[a], dims[b], 4, small_int)
        batch.add_morphism(a, b, maps[(a, b)])
    order = [rng.randrange(6) for _ in range(10)]
    data = [[float(rng.randint(-4, 4)) for _ in range(dims[s])] for s in order]
    first = {}
    for i, s in enumerate(order):
        first.setdefault(s, i)
    out = batch.compute_batch(order, data)
    for s, got in zip(order, out):
        terms = [to_dense(m) @ np.array(data[first[a]]) for (a, b), m in maps.items() if b == s and a in first]
        assert got == (np.sum(terms, axis=0).tolist() if terms else [])


def test_batch_errors():
    batch = mo.BatchedMorphismComputer()
    with pytest.raises(ValueError, match="^stalk_order and stalk_data sizes differ$"):
        batch.compute_batch([1, 2], [[1.0]])
    with pytest.raises(ValueError, match="^SparseMorphism row_ptr size"):
        batch.add_morphism(1, 2, mo.SparseMorphism())
    batch.add_morphism(5, 7, five_to_seven())
    with pytest.raises(ValueError, match="^SparseMorphism input is smaller than from_dim$"):
        batch.compute_batch([5, 7], [[1.0], []])
    batch.add_morphism(6, 7, from_dense(np.ones((4, 1))))
    with pytest.raises(ValueError, match="^Batched morphism outputs for a stalk have inconsistent dimensions$"):
        batch.compute_batch([5, 6, 7], [[1, 1], [1], []])
    with pytest.raises(TypeError):
        batch.add_morphism(1, 2, None)


def test_batch_replaces_a_pair():
    batch = mo.BatchedMorphismComputer()
    batch.add_morphism(1, 2, from_dense([[2]]))
    batch.add_morphism(1, 2, from_dense([[3]]))
    assert batch.compute_batch([1, 2], [[1], []]) == [[], [3.0]]


def test_batch_output_beyond_memory_is_refused_at_once():
    wide = make(0, 2**20, [0] * (2**20 + 1), [], [])
    batch = mo.BatchedMorphismComputer()
    batch.add_morphism(1, 1, wide)
    n = 2**20
    with pytest.raises(MemoryError):
        batch.compute_batch([1] * n, [[]] * n)


# ---------------------------------------------------------------- composition

def compose(first, second):
    opt = mo.MorphismCompositionOptimizer()
    opt.add_morphism(0, 1, first)
    opt.add_morphism(1, 2, second)
    opt.register_chain([0, 1, 2])
    return opt.get_composed(0, 2)


def assert_canonical(m):
    for r in range(m.to_dim):
        cols = m.col_idx[m.row_ptr[r]:m.row_ptr[r + 1]]
        assert cols == sorted(set(cols))
    assert 0.0 not in m.values


def test_composition_against_dense_product():
    rng = random.Random(13)
    for trial in range(40):
        a, b, c = rng.randint(1, 9), rng.randint(1, 9), rng.randint(1, 9)
        first = random_csr(rng, a, b, 6, small_int)
        second = random_csr(rng, b, c, 6, small_int)
        product = compose(first, second)
        assert (product.from_dim, product.to_dim) == (a, c)
        assert_canonical(product)
        np.testing.assert_array_equal(to_dense(product), to_dense(second) @ to_dense(first))


def test_chain_of_four_links():
    rng = random.Random(17)
    dims = [3, 5, 2, 6, 4]
    links = [random_csr(rng, dims[i], dims[i + 1], 4, small_int) for i in range(4)]
    opt = mo.MorphismCompositionOptimizer()
    for i, link in enumerate(links):
        opt.add_morphism(10 + i, 11 + i, link)
    opt.register_chain([10, 11, 12, 13, 14])
    expected = to_dense(links[0])
    for link in links[1:]:
        expected = to_dense(link) @ expected
    got = opt.get_composed(10, 14)
    assert_canonical(got)
    np.testing.assert_array_equal(to_dense(got), expected)


def test_cancellation_is_dropped():
    first = make(1, 2, [0, 1, 2], [0, 0], [1, 1])
    second = make(2, 1, [0, 2], [0, 1], [1, -1])
    product = compose(first, second)
    assert (product.from_dim, product.to_dim, product.row_ptr, product.col_idx, product.values) == (1, 1, [0, 0], [], [])


def test_chain_lookups_and_snapshots():
    opt = mo.MorphismCompositionOptimizer()
    opt.register_chain([])
    opt.register_chain([4])
    empty = opt.get_composed(0, 2)
    assert (empty.from_dim, empty.to_dim, empty.row_ptr, empty.col_idx, empty.values) == (0, 0, [], [], [])
    with pytest.raises(ValueError, match="^SparseMorphism row_ptr size must equal to_dim \\+ 1$"):
        empty.apply([])
    opt.add_morphism(0, 1, from_dense([[2]]))
    assert opt.get_composed(0, 1).values == [2.0]  # the added morphism
    opt.register_chain([0, 1])
    opt.add_morphism(0, 1, from_dense([[5]]))
    assert opt.get_composed(0, 1).values == [2.0]  # the snapshot wins
    opt.register_chain([0, 1])
    assert opt.get_composed(0, 1).values == [5.0]
    got = opt.get_composed(0, 1)
    got.values = [7.0]
    assert opt.get_composed(0, 1).values == [5.0]


@pytest.mark.parametrize("present", [[(1, 2)], [(0, 1)]])
def test_missing_link(present):
    opt = mo.MorphismCompositionOptimizer()
    for a, b in present:
        opt.add_morphism(a, b, from_dense([[1]]))
    with pytest.raises(ValueError, match="^Cannot compose a chain with a missing morphism$"):
        opt.register_chain([0, 1, 2])
    assert opt.get_composed(0, 2).row_ptr == []


def test_dimension_mismatch_leaves_tables_unchanged():
    opt = mo.MorphismCompositionOptimizer()
    opt.add_morphism(0, 1, from_dense(np.ones((3, 2))))  # to_dim 3
    opt.add_morphism(1, 2, from_dense(np.ones((1, 2))))  # from_dim 2
    opt.add_morphism(0, 2, from_dense([[4, 4]]))
    with pytest.raises(ValueError, match="^Morphism composition dimension mismatch$"):
        opt.register_chain([0, 1, 2])
    assert opt.get_composed(0, 2).values == [4.0, 4.0]
    with pytest.raises(ValueError, match="^SparseMorphism dimensions must be non-negative$"):
        opt.add_morphism(5, 6, make(-1, 0, [0], [], []))
    assert opt.get_composed(5, 6).row_ptr == []


@pytest.mark.parametrize("k", [1, 2, 4])
def test_oversized_composition_raises_at_once(k):
    # 50000 x k after k x 50000, k full rows summed into each output row:
    # 2.5e9 entries (about 20 GB), refused before any row is formed.
    n = 50000
    row = make(n, k, list(range(0, k * n + 1, n)), list(range(n)) * k, [1.0] * (k * n))
    column = make(k, n, list(range(0, k * n + 1, k)), list(range(k)) * n, [3.0] * (k * n))
    opt = mo.MorphismCompositionOptimizer()
    opt.add_morphism(0, 1, row)
    opt.add_morphism(1, 2, column)
    with pytest.raises(ValueError, match="^composed morphism nnz exceeds int range$"):
        opt.register_chain([0, 1, 2])
    assert opt.get_composed(0, 2).row_ptr == []


def test_wide_composition_with_many_products_per_row_is_refused_before_allocating():
    # A row of 50000 entries meeting another row of 50000 forms 2.5e9 products
    # (about 40 GB to sort and sum), though the result has at most 50000
    # entries; with more than 2^20 columns they are sorted, not accumulated.
    # Under a 3 GiB address-space limit: refused at once, the peak stays small.
    result = run_python(
        """
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        from kavil_annex.sheaf import morphism as mo

        def make(from_dim, to_dim, row_ptr, col_idx, values):
            m = mo.SparseMorphism()
            m.from_dim, m.to_dim = from_dim, to_dim
            m.row_ptr, m.col_idx, m.values = row_ptr, col_idx, values
            return m

        n = 50000
        first = make(2**21, 1, [0, n], list(range(n)), [1.0] * n)
        second = make(1, 1, [0, n], [0] * n, [1.0] * n)
        opt = mo.MorphismCompositionOptimizer()
        opt.add_morphism(0, 1, first)
        opt.add_morphism(1, 2, second)
        try:
            opt.register_chain([0, 1, 2])
            print("composed")
        except MemoryError:
            print("refused")
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        """
    )
    assert result.returncode == 0, result.stderr
    outcome, peak_kib = result.stdout.split()
    assert outcome == "refused"
    assert int(peak_kib) < 512 * 1024
    # The same rows with few enough products are composed: 50000 x 8 of them.
    first = make(2**21, 1, [0, 50000], list(range(50000)), [1.0] * 50000)
    second = make(1, 1, [0, 8], [0] * 8, [1.0] * 8)
    product = compose(first, second)
    assert product.row_ptr == [0, 50000] and product.values == [8.0] * 50000
    assert product.col_idx == list(range(50000))


def test_from_is_a_positional_name():
    opt = mo.MorphismCompositionOptimizer()
    opt.add_morphism(**{"from": 3, "to": 4, "morphism": from_dense([[1]])})
    assert opt.get_composed(**{"from": 3, "to": 4}).values == [1.0]
