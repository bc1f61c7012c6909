"""Arrays and other buffers of numbers where a call takes a list of numbers.

An ndarray (of either byte order, float16 included), an ndarray subclass
whose items are its numbers (np.memmap), a list of 1-D arrays as rows, a
memoryview, array.array or bytearray is read in one pass over its buffer,
but must give exactly what the same object gives item by item: the answer
for list(x) (NumPy scalars from an ndarray, Python numbers from the others),
bit for bit, and the same refusals, in both of pybind11's overload passes.
Everything else is converted item by item as it is iterated, holding no more
memory than the result, and a conversion that does not fit raises
MemoryError.  The probe module holds the shared casters on their own: its
`numbers_*` functions convert, its `strict_*` functions answer "other" when
the caster refuses in the pass without conversion.
"""
import array
import collections.abc
import ctypes
import io
import itertools
import math
import pathlib
import re
import tempfile
import types
import warnings

import numpy as np
import pytest

import kavil_annex as ka
from conftest import load_probe, run_python


probe = load_probe()

LIST_TARGETS = ["f32", "f64", "i8", "i32", "i64", "u8", "u32", "u64"]
ROW_TARGETS = ["rows_f32", "rows_f64", "rows_i32", "rows_u64", "flat_rows_f32", "flat_rows_i64"]

# Edge values per dtype: range ends of every target, float-to-int truncation
# on both sides of zero, values that round differently through double, and
# NaN and infinities.
FLOAT_VALUES = [0.0, -0.0, 0.5, -0.5, -0.99, 1.5, -1.5, 2.5, 127.0, 128.0, -129.0, 255.0, 256.0, 1e10, -1e10,
                2.0**31, -2.0**31, 2.0**31 - 128, 2.0**32, 2.0**63, -2.0**63, 2.0**64, 3e38, 1e-45,
                1 / 3, math.nan, math.inf, -math.inf]
DOUBLE_EXTRA = [1e300, -1e300, 3.4028235677973366e38, 1e-320, 2.0**53 + 1, 0.1]
# float16 keeps its range: the largest finite value, subnormals, and values
# that round to a neighbour.
HALF_VALUES = [0.0, -0.0, 0.5, -0.5, -0.99, 1.5, -1.5, 2.5, 127.0, 128.0, -129.0, 255.0, 256.0, 2049.0, 65504.0,
               -65504.0, 6e-8, -1e-5, 1 / 3, math.nan, math.inf, -math.inf]


def int_values(dtype):
    info = np.iinfo(dtype)
    candidates = [0, 1, -1, 2, 127, 128, -128, -129, 255, 256, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1,
                  2**32 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1, -(2**63), 12345]
    return [v for v in candidates if info.min <= v <= info.max]


DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.longlong, np.uint8, np.uint16, np.uint32,
          np.uint64, np.ulonglong, np.float16, np.float32, np.float64]


def values_of(dtype):
    if dtype is np.bool_:
        return [True, False, True, True]
    if dtype is np.float16:
        return HALF_VALUES
    if dtype is np.float32:
        return FLOAT_VALUES
    if dtype is np.float64:
        return FLOAT_VALUES + DOUBLE_EXTRA
    return int_values(dtype)


def unaligned(values, dtype):
    values = np.ascontiguousarray(values, dtype=dtype)
    raw = bytearray(values.nbytes + 1)
    out = np.frombuffer(raw, dtype=dtype, count=values.size, offset=1).reshape(values.shape)
    out[...] = values
    return out


def read_only(values, dtype):
    out = np.array(values, dtype=dtype)
    out.setflags(write=False)
    return out


def every_other(values, dtype):
    out = np.zeros(2 * len(values), dtype=dtype)
    out[::2] = values
    return out[::2]


class Plain(np.ndarray):
    """A subclass that changes nothing about its items."""


class Tagged(np.ndarray):
    """A subclass that keeps a tag on every view, as subclasses carrying metadata do."""

    def __array_finalize__(self, obj):
        self.tag = getattr(obj, "tag", "tagged")


class MyMap(np.memmap):
    """A memory map subclass, which keeps np.memmap's item access."""


_MAPS = tempfile.TemporaryDirectory(prefix="kavil-number-arrays-")
_MAP_NAMES = itertools.count()


def memmap(values, dtype=None):
    """values as np.load(..., mmap_mode="r") gives them: a read-only np.memmap."""
    path = pathlib.Path(_MAPS.name) / f"{next(_MAP_NAMES)}.npy"
    np.save(path, np.asarray(values, dtype=dtype))
    return np.load(path, mmap_mode="r")


def other_order(dtype):
    return np.dtype(dtype).newbyteorder()


ARRAY_CODES = {np.int8: "b", np.uint8: "B", np.int16: "h", np.uint16: "H", np.int32: "i", np.uint32: "I",
               np.int64: "q", np.uint64: "Q", np.longlong: "q", np.ulonglong: "Q", np.float32: "f", np.float64: "d"}

# One-dimensional layouts of the same values: (name, build(values, dtype)).
# None where the layout does not exist for a dtype.
LAYOUTS_1D = {
    "contiguous": lambda v, d: np.array(v, dtype=d),
    "strided": every_other,
    "reversed": lambda v, d: np.array(v[::-1], dtype=d)[::-1],
    "unaligned": unaligned,
    "read-only": read_only,
    "memmap": memmap,
    "memmap-subclass": lambda v, d: memmap(v, d).view(MyMap),
    "subclass": lambda v, d: np.array(v, dtype=d).view(Plain),
    "subclass-with-views": lambda v, d: np.array(v, dtype=d).view(Tagged),
    "other-byte-order": lambda v, d: np.array(v, dtype=other_order(d)),
    "other-byte-order-unaligned": lambda v, d: unaligned(v, other_order(d)),
    "other-byte-order-reversed": lambda v, d: np.array(v[::-1], dtype=other_order(d))[::-1],
    "fortran-row": lambda v, d: np.asfortranarray(np.array([v, v], dtype=d))[1],
    "transposed-column": lambda v, d: np.array([v, v], dtype=d).T[:, 0],
    "memoryview": lambda v, d: memoryview(np.array(v, dtype=d)),
    "memoryview-strided": lambda v, d: memoryview(every_other(v, d).base)[::2],
    "memoryview-reversed": lambda v, d: memoryview(np.array(v[::-1], dtype=d))[::-1],
    "array.array": lambda v, d: array.array(ARRAY_CODES[d], np.array(v, dtype=d).tolist()) if d in ARRAY_CODES else None,
    "bytearray": lambda v, d: bytearray(np.array(v, dtype=d).tobytes()) if d is np.uint8 else None,
}


def outcome(call, *args):
    """What a call gives: its result as exact text (floats by repr, so -0.0 and
    NaN count), or the exception type and message up to the echo of the
    arguments, which differs between an array and its items by construction."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return ("result", repr(call(*args)))
    except Exception as error:  # noqa: BLE001 - every refusal is compared
        return (type(error).__name__, str(error).split("Invoked with")[0])


def items(obj):
    """What the sequence path sees: the items iterating `obj` yields."""
    return list(obj)


def rows_of(obj):
    return [list(row) for row in obj]


def check_same(call, obj, reference):
    assert outcome(call, obj) == outcome(call, reference)


def dtype_name(dtype):
    return np.dtype(dtype).name + ("ll" if dtype in (np.longlong, np.ulonglong) else "")


@pytest.mark.parametrize(
    "dtype, layout",
    [
        pytest.param(dtype, layout, id=f"{dtype_name(dtype)}-{layout}")
        for dtype in DTYPES
        for layout in LAYOUTS_1D
        if LAYOUTS_1D[layout]([1, 0], dtype) is not None
    ],
)
def test_one_dimensional_buffers_convert_as_their_items(dtype, layout):
    values = values_of(dtype)
    whole = LAYOUTS_1D[layout](values, dtype)
    for target in LIST_TARGETS:
        for kind in ("numbers_", "strict_"):
            call = getattr(probe, kind + target)
            # The whole array, then each value alone, so a refused value
            # does not hide how the others convert.
            check_same(call, whole, items(whole))
            for value in values:
                single = LAYOUTS_1D[layout]([value, value], dtype)
                check_same(call, single, items(single))


FLOATS = [0.0, -0.5, 1.5, -1.5, 1e10]


@pytest.mark.parametrize(
    "dtype, values, target, expected",
    [
        # float32 into an integer parameter: truncated by int() when
        # converting; NaN and values outside the target refused.
        (np.float32, FLOATS, "numbers_i64", "[0, 0, 1, -1, 10000000000]"),
        (np.float32, FLOATS, "strict_i64", "'other'"),
        (np.float32, [2.0**31], "numbers_i32", "TypeError"),
        (np.float32, [math.nan], "numbers_i64", "TypeError"),
        # np.float64 is a float: taken as is without conversion, never as an int.
        (np.float64, FLOATS, "strict_f64", "[0.0, -0.5, 1.5, -1.5, 10000000000.0]"),
        (np.float64, FLOATS, "numbers_i64", "TypeError"),
        # NumPy ints into unsigned only when converting; np.bool_ likewise into ints.
        (np.int64, [0, 1, 10**10], "strict_u64", "'other'"),
        (np.int64, [0, -1], "numbers_u64", "TypeError"),
        (np.uint64, [0, 1, 2**64 - 1], "numbers_u64", "[0, 1, 18446744073709551615]"),
        (np.bool_, [False, True], "strict_i32", "'other'"),
        (np.bool_, [False, True], "numbers_i32", "[0, 1]"),
        # Into float32 through double: 2^24 + 1 rounds to even.
        (np.int64, [2**24 + 1, -(2**53) - 1], "numbers_f32", "[16777216.0, -9007199254740992.0]"),
    ],
)
def test_known_casts(dtype, values, target, expected):
    kind, text = outcome(getattr(probe, target), np.array(values, dtype=dtype))
    assert (text if kind == "result" else kind) == expected


@pytest.mark.parametrize("order", ["<", ">"])
def test_every_float16_reads_as_float_gives_it(order):
    # All 65536 patterns, NaN payloads and signs included, bit for bit.
    halves = np.arange(2**16, dtype=np.uint16).view(np.float16).astype(order + "f2")
    bits = lambda values: np.array(values, dtype=np.float64).view(np.uint64)  # noqa: E731
    np.testing.assert_array_equal(bits(probe.numbers_f64(halves)), bits([float(h) for h in halves]))
    for convert in (probe.numbers_f64, probe.numbers_f32):
        np.testing.assert_array_equal(bits(convert(halves)), bits(convert(items(halves))))


def test_unsigned_parameters_refuse_negative_items_and_take_python_ints_without_conversion():
    assert probe.strict_u64(memoryview(np.array([0, 7], dtype=np.int64))) == [0, 7]
    assert probe.strict_u64(np.array([0, 7], dtype=np.int64)) == "other"
    for refused in (np.array([-1], dtype=np.int64), memoryview(np.array([-1], dtype=np.int8))):
        with pytest.raises(TypeError):
            probe.numbers_u64(refused)


def test_int32_parameters_refuse_uint64_beyond_their_range():
    for value in (2**31, 2**64 - 1):
        with pytest.raises(TypeError):
            probe.numbers_i32(np.array([value], dtype=np.uint64))
    assert probe.numbers_i32(np.array([2**31 - 1], dtype=np.uint64)) == [2**31 - 1]


def test_bool_bytes_other_than_one_read_as_true():
    flags = np.array([0, 1, 2, 255], dtype=np.uint8).view(np.bool_)
    assert probe.numbers_f64(flags) == [0.0, 1.0, 1.0, 1.0]
    assert probe.numbers_i32(flags) == [0, 1, 1, 1]
    assert probe.numbers_i32(memoryview(flags)) == [0, 1, 1, 1]


def matrix(dtype, shape):
    rng = np.random.default_rng(3)
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(shape) * 1000).astype(dtype)
    if dtype is np.bool_:
        return rng.random(shape) < 0.5
    info = np.iinfo(dtype)
    return rng.integers(max(info.min, -(2**40)), min(info.max, 2**40), size=shape, dtype=dtype)


LAYOUTS_2D = {
    "contiguous": lambda m: m,
    "fortran": np.asfortranarray,
    "transposed": lambda m: np.ascontiguousarray(m.T).T,
    "strided-reversed": lambda m: np.repeat(m, 2, axis=0)[::2, ::-1][:, ::-1],
    "unaligned": lambda m: unaligned(m, m.dtype),
    "read-only": lambda m: read_only(m, m.dtype),
    "memmap": memmap,
    "subclass": lambda m: m.view(Plain),
    "subclass-with-views": lambda m: m.view(Tagged),
    "other-byte-order": lambda m: m.astype(other_order(m.dtype)),
    "other-byte-order-fortran": lambda m: np.asfortranarray(m.astype(other_order(m.dtype))),
}


@pytest.mark.parametrize("layout", LAYOUTS_2D)
@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.int32, np.int64, np.uint16, np.uint64, np.float16,
                                   np.float32, np.float64], ids=lambda d: np.dtype(d).name)
def test_two_dimensional_arrays_convert_as_lists_of_rows(dtype, layout):
    base = matrix(dtype, (5, 3))
    for shape_of in (base, base[:0], base[:, :0], base[:1]):
        arr = LAYOUTS_2D[layout](shape_of)
        np.testing.assert_array_equal(arr, shape_of)
        for target in ROW_TARGETS:
            for kind in ("numbers_", "strict_"):
                call = getattr(probe, kind + target)
                check_same(call, arr, rows_of(arr))
                check_same(call, list(arr), rows_of(arr))  # a list of 1-D array rows
                check_same(call, tuple(arr), rows_of(arr))


def test_lists_of_unlike_rows_convert_as_lists_of_lists():
    # Rows of one matrix are read in a first pass; any other row sends the
    # whole list the general way, which must give the same answers.
    m = matrix(np.float64, (4, 3))
    mixed = [
        lambda: [m[0], m[1].astype(np.float32), m[2]],  # another dtype
        lambda: [m[0], m[1, :2], m[2]],  # another length
        lambda: [m[0], m[1, ::-1], m[2]],  # another stride
        lambda: [m[0], m[1].view(Plain), m[2]],  # another type
        lambda: [m[0], m[1].astype(">f8"), m[2]],  # another byte order
        lambda: [m[0], m[1].tolist(), m[2]],  # a list among arrays
        lambda: [m[0].tolist(), m[1], m[2]],
        lambda: [m[0], memoryview(m[1]), m[2]],
        lambda: [m[0], m[:2], m[2]],  # a 2-D row
        lambda: [m[0], np.array(["a", "b"]), m[2]],
        lambda: [m[0], m[1].astype(np.complex128), m[2]],
        lambda: [m[0], 5.0, m[2]],
        lambda: [m[0], (x for x in m[1]), m[2]],  # a generator, taken when converting
        lambda: [m[0], m[1].astype(np.int64), m[2]],
        lambda: [m[0].astype(np.float32), m[1].astype(np.float32)],
    ]
    for make in mixed:
        for target in ROW_TARGETS:
            for kind in ("numbers_", "strict_"):
                call = getattr(probe, kind + target)
                reference = [list(row) if isinstance(row, (np.ndarray, memoryview)) else row for row in make()]
                assert outcome(call, make()) == outcome(call, reference)


R = "result"
T = "TypeError"
O = "'other'"


# What the item path gives for objects the fast path leaves to it, worked out
# from pybind11's rules: (numbers_f64, strict_f64, numbers_i64,
# numbers_rows_f64, strict_rows_f64).
@pytest.mark.parametrize(
    "make, expected",
    [
        # 0-d: no length, nothing to iterate.
        (lambda: np.zeros(()), [T, O, T, T, O]),
        # Items of a 2-D array are 1-D arrays, never numbers (the converting
        # pass would take size-1 arrays, with a warning, made an error here).
        (lambda: np.zeros((3, 1)), [T, O, T, "[[0.0], [0.0], [0.0]]", "[[0.0], [0.0], [0.0]]"]),
        (lambda: np.zeros((2, 0)), [T, O, T, "[[], []]", "[[], []]"]),
        (lambda: np.zeros((0, 3)), ["[]", "[]", "[]", "[]", "[]"]),
        # Rows of a 3-D array are 2-D: their items are arrays.
        (lambda: np.zeros((2, 3, 0)), [T, O, T, T, O]),
        (lambda: np.zeros((2, 1, 1)), [T, O, T, T, O]),
        # 1-D where rows are expected: the items are numbers, not rows.
        (lambda: np.arange(3.0), ["[0.0, 1.0, 2.0]", "[0.0, 1.0, 2.0]", T, T, O]),
        # Not a float, so converted only in the converting pass; int() truncates.
        (lambda: np.arange(3.0, dtype=np.longdouble), ["[0.0, 1.0, 2.0]", O, "[0, 1, 2]", T, O]),
        (lambda: np.array([1 + 2j, 3]), [T, O, T, T, O]),
        (lambda: np.array([1.0, 2], dtype=object), ["[1.0, 2.0]", O, T, T, O]),
        (lambda: np.array(["2024-01-01", "2024-01-02"], dtype="M8[s]"), [T, O, T, T, O]),
        # A structured item is a sequence of its fields.
        (lambda: np.zeros(2, dtype=[("a", "f8")]), [T, O, T, "[[0.0], [0.0]]", "[[0.0], [0.0]]"]),
        (lambda: np.zeros(2, dtype="U3"), [T, O, T, T, O]),
        # A NumPy scalar exposes a buffer but is no sequence.
        (lambda: np.float64(1.5), [T, O, T, T, O]),
        # memoryview iterates in one dimension only, and yields Python numbers.
        (lambda: memoryview(np.zeros((2, 2))), [T, O, T, T, O]),
        (lambda: memoryview(np.float64(2.0)), [T, O, T, T, O]),
        (lambda: memoryview(b"ab"), ["[97.0, 98.0]", O, "[97, 98]", T, O]),
        (lambda: memoryview(np.arange(3.0, dtype=np.float16)), ["[0.0, 1.0, 2.0]", "[0.0, 1.0, 2.0]", T, T, O]),
        (lambda: bytearray(b""), ["[]", "[]", "[]", "[]", "[]"]),
        # A memoryview iterates only formats of native order and alignment
        # (no prefix or "@"): ctypes arrays say "<d", NumPy at an odd offset "=d".
        (lambda: memoryview((ctypes.c_double * 3)(0.01, 0.2, 0.03)), [T, O, T, T, O]),
        (lambda: memoryview((ctypes.c_int * 2)(1, 2)), [T, O, T, T, O]),
        (lambda: memoryview((ctypes.c_bool * 2)(True, False)), [T, O, T, T, O]),
        (lambda: memoryview(unaligned([1.0, 2.0], np.float64)), [T, O, T, T, O]),
        (lambda: memoryview(unaligned([1, 2], np.int64)), [T, O, T, T, O]),
        (lambda: b"\x01\x02", [T, O, T, T, O]),
        # Subclasses whose items are not the buffer's numbers.  A masked item
        # is np.ma.masked, which float() turns into NaN with a warning (an
        # error here); unmasked items are NumPy scalars.
        (lambda: np.ma.array([1.0, 2.0], mask=[False, True]), [T, O, T, T, O]),
        (lambda: np.ma.array([1.0, 2.0]), ["[1.0, 2.0]", "[1.0, 2.0]", T, T, O]),
        (lambda: np.ma.array([[1.0, 2.0]], mask=[[False, True]]), [T, O, T, T, O]),
        # The rows of np.matrix are 1 x n matrices, and so are their items.
        (lambda: quiet_matrix([[1.0, 2.0], [3.0, 4.0]]), [T, O, T, T, O]),
        # Item access of the subclass's own, rows included.
        (lambda: np.array([1.0, 2.0]).view(Doubled), ["[2.0, 4.0]", "[2.0, 4.0]", T, T, O]),
        (lambda: np.array([[1.0, 2.0]]).view(Doubled), [T, O, T, "[[4.0, 8.0]]", "[[4.0, 8.0]]"]),
        # np.memmap's item access, borrowed by a class that is no memmap, fails.
        (lambda: np.array([1.0, 2.0]).view(Borrowed), [T, O, T, T, O]),
        # A length that fails fails list() too; views that fail fail the rows.
        (lambda: np.array([1.0, 2.0]).view(NoLength), [T, O, T, T, O]),
        (lambda: np.array([[1.0, 2.0]]).view(NoRowViews), [T, O, T, T, O]),
        # Nothing converted, nothing refused.
        (lambda: np.zeros(0, dtype=np.complex128), ["[]", "[]", "[]", "[]", "[]"]),
        (lambda: np.zeros(0), ["[]", "[]", "[]", "[]", "[]"]),
    ],
)
def test_other_arrays_and_shapes_keep_the_item_path(make, expected):
    assert answers(make()) == expected


# Read in one pass now, with the answers of their items: NumPy scalars of
# native order, and float16 scalars, which are not floats.
@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: np.arange(3.0, dtype=">f8"), ["[0.0, 1.0, 2.0]", "[0.0, 1.0, 2.0]", T, T, O]),
        (lambda: np.arange(3, dtype=">i4"), ["[0.0, 1.0, 2.0]", O, "[0, 1, 2]", T, O]),
        (lambda: np.array([0.5, -1.5, 2.75], dtype=np.float16), ["[0.5, -1.5, 2.75]", O, "[0, -1, 2]", T, O]),
        (lambda: np.array([65504, 2049, 6e-8], dtype=np.float16),
         ["[65504.0, 2048.0, 5.960464477539063e-08]", O, "[65504, 2048, 0]", T, O]),
        (lambda: np.array([[1.5, -2.5]], dtype=">f2"), [T, O, T, "[[1.5, -2.5]]", O]),
        (lambda: memmap([1.0, 2.0]), ["[1.0, 2.0]", "[1.0, 2.0]", T, T, O]),
        (lambda: memmap([[1, 2]], np.int16), [T, O, T, "[[1.0, 2.0]]", O]),
        (lambda: memoryview(np.array([0.5, 3.0], dtype=np.float16)), ["[0.5, 3.0]", "[0.5, 3.0]", T, T, O]),
    ],
)
def test_arrays_read_in_one_pass_answer_as_their_items(make, expected):
    assert answers(make()) == expected


def quiet_matrix(rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(rows)


class Doubled(np.ndarray):
    def __getitem__(self, index):
        return super().__getitem__(index) * 2


class Borrowed(np.ndarray):
    __getitem__ = np.memmap.__getitem__


class NoLength(np.ndarray):
    def __len__(self):
        raise ValueError("no length")


class NoRowViews(np.ndarray):
    def __array_finalize__(self, obj):
        if obj is not None and obj.ndim == 2 and self.ndim == 1:
            raise ValueError("no row views")


def answers(obj):
    got = []
    for name in ("numbers_f64", "strict_f64", "numbers_i64", "numbers_rows_f64", "strict_rows_f64"):
        kind, text = outcome(getattr(probe, name), obj)
        got.append(text if kind == "result" else kind)
    return got


def test_size_one_rows_into_a_flat_parameter_still_warn_as_numpy_does():
    with pytest.warns(DeprecationWarning):
        assert probe.numbers_f64(np.zeros((3, 1))) == [0.0, 0.0, 0.0]


def test_a_type_named_like_ndarray_or_array_keeps_the_item_path():
    class Sub(np.ndarray):
        def __iter__(self):
            return iter([7.0] * len(self))

    sub = np.arange(3.0).view(Sub)
    assert probe.numbers_f64(sub) == [7.0, 7.0, 7.0]
    for name in ("numpy.ndarray", "array.array"):
        fake = type(name, (array.array,), {"__iter__": lambda self: iter([5.0] * len(self))})
        assert probe.numbers_f64(fake("d", [1.0, 2.0])) == [5.0, 5.0]


def test_array_sizes_pass_the_allocation_guard_before_anything_is_copied():
    huge = np.broadcast_to(np.float32(1.0), (2**40,))
    with pytest.raises(MemoryError):
        probe.numbers_f32(huge)
    with pytest.raises(MemoryError):
        probe.numbers_rows_f32(np.broadcast_to(np.float32(1.0), (2**20, 2**20)))
    for rows in (probe.numbers_rows_f64, probe.numbers_flat_rows_f32):
        with pytest.raises(MemoryError):
            rows(np.empty((2**59, 0)))
    with pytest.raises(MemoryError):
        probe.numbers_flat_rows_i64(np.broadcast_to(np.int64(1), (2**20, 2**20)))


def test_rows_grown_while_earlier_rows_convert_pass_the_guard_again():
    # Converting the first row grows the second, which is listed 100 times:
    # 100 copies of 1 Mi numbers, where the guard first saw one number.
    row = bytearray()

    class Grow:
        def __float__(self):
            row.extend(bytes(1 << 20))
            return 0.0

    probe.set_memory_limit(64 << 20)
    try:
        with pytest.raises(MemoryError):
            probe.numbers_rows_f64([[Grow()]] + [row] * 100)
        row.clear()
        # Growth that still fits is copied as it stands when its row is read.
        assert probe.numbers_rows_f64([[Grow()], row, row]) == [[0.0], [0.0] * (1 << 20), [0.0] * (1 << 20)]
    finally:
        probe.set_memory_limit(0)


def test_a_buffer_is_released_after_reading():
    data = bytearray(b"\x01\x02")
    assert probe.numbers_u8(data) == [1, 2]
    data.extend(b"\x03")  # a bytearray cannot resize while its buffer is exported
    assert probe.numbers_u8(data) == [1, 2, 3]


@pytest.fixture
def memory_limit():
    yield probe.set_memory_limit
    probe.set_memory_limit(0)


def test_refusals_say_what_was_needed(memory_limit):
    memory_limit(64 << 20)
    limit = r", more than the 67\.1 MB available$"
    # 10**8 doubles, 800 MB against 64 MiB, refused before any is copied.
    for sized in (range(10**8), np.zeros(10**8, np.float32), [0.5] * 10**8):
        with pytest.raises(MemoryError, match="^converting the numbers needs 800\\.0 MB" + limit):
            probe.numbers_f64(sized)
    # A generator has no length: refused as its numbers outgrow the limit,
    # and so is an endless iterator, which asks for signals as it goes.
    with pytest.raises(MemoryError, match="^converting the numbers needs 100\\.7 MB" + limit):
        probe.numbers_f64(float(x) for x in itertools.repeat(1, 10**8))
    with pytest.raises(MemoryError, match="^converting the numbers needs 100\\.7 MB" + limit):
        probe.numbers_f64(map(float, itertools.count()))


@pytest.mark.parametrize("rows", [probe.numbers_rows_f64, probe.numbers_flat_rows_f32])
def test_rows_are_priced_as_what_they_hold(rows, memory_limit):
    # A row of one double is a std::vector (24 bytes) and the heap block of
    # its number (8 bytes, in glibc's smallest block of 32): 56 bytes.  Flat
    # rows hold an offset (8) and the number (4 for float32): 12 bytes.
    limit = 1 << 20
    memory_limit(limit)
    per_row = 56 if rows is probe.numbers_rows_f64 else 12
    fits, too_many = limit // per_row - 4, limit // per_row + 1
    for make in (lambda n: [[1.0]] * n, lambda n: np.ones((n, 1)), lambda n: list(np.ones((n, 1)))):
        assert len(rows(make(fits))) == fits
        with pytest.raises(MemoryError):
            rows(make(too_many))


class Items(collections.abc.Sequence):
    """A sequence of three floats whose second item raises `error`."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise self.error
        if i > 2:
            raise IndexError(i)
        return 1.0


@pytest.mark.parametrize("convert", [probe.numbers_f64, probe.strict_f32])
def test_a_memory_error_while_iterating_is_raised_not_taken_for_a_mismatch(convert):
    with pytest.raises(MemoryError, match="^out of items$"):
        convert(Items(MemoryError("out of items")))
    with pytest.raises(MemoryError, match="^out of rows$"):
        probe.numbers_rows_f64([[1.0], Items(MemoryError("out of rows"))])
    with pytest.raises(MemoryError, match="^out of rows$"):
        probe.numbers_rows_f64(collections.deque([[1.0], Items(MemoryError("out of rows"))]))
    # Any other error is still an argument the caster cannot take.
    assert outcome(convert, Items(ValueError("bad item")))[0] in ("TypeError", "result")
    with pytest.raises(TypeError):
        probe.numbers_f64(Items(ValueError("bad item")))


@pytest.mark.parametrize("call", [
    lambda items: probe.numbers_f64(items),
    lambda items: probe.strict_f32(items),  # not taken for a mismatch that tries the next overload
    lambda items: probe.numbers_rows_f64([[1.0], items]),
], ids=["numbers", "strict numbers", "rows"])
def test_ctrl_c_answered_in_a_sequences_own_code_is_raised_not_taken_for_a_mismatch(call):
    # Python answers Ctrl-C between the bytecodes of the sequence's
    # __getitem__; the caster passes the KeyboardInterrupt on, or the signal
    # would be lost.
    with pytest.raises(KeyboardInterrupt):
        call(Items(KeyboardInterrupt()))


class Unmeasured(set):
    """A set of two floats whose __len__ raises `error`: a set is taken as
    an iterable, whose length only sizes the copy."""

    def __init__(self, error):
        super().__init__([1.0, 2.0])
        self.error = error

    def __len__(self):
        raise self.error


@pytest.mark.parametrize("call", [
    lambda items: probe.numbers_f64(items),
    lambda items: probe.numbers_rows_f64([[1.0, 0.0], items])[1],
], ids=["numbers", "rows"])
def test_ctrl_c_answered_in_an_iterables_len_is_raised_and_other_errors_iterate(call):
    with pytest.raises(KeyboardInterrupt):
        call(Unmeasured(KeyboardInterrupt()))
    # A length that fails otherwise is no length: the items are read as they come.
    assert sorted(call(Unmeasured(ValueError("no length")))) == [1.0, 2.0]


def raising(method, error):
    """An object whose `method` (__float__ or __index__) raises `error`."""
    def fail(self):
        raise error
    return type("Raising", (), {method: fail})()


class Unsized(collections.abc.Sequence):
    """A sequence of one float whose __len__ raises `error`."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error

    def __getitem__(self, i):
        if i > 0:
            raise IndexError(i)
        return 1.0


_PVALUES = ka.anomaly.OnlinePValueCalculator(ka.anomaly.PValueConfig())

# Calls whose conversion runs an item's __float__ or __index__, with the
# methods each runs.  strict_i64's pass without conversion runs __index__,
# so a refusal there would go on to the catch-all overload; strict_f32's runs
# neither (a float item is read as it stands), and __len__ stands for it.
ITEM_CALLS = {
    "number list": (lambda x: probe.numbers_f64([0.5, x]), ("__float__", "__index__")),
    "integer list": (lambda x: probe.numbers_i64([1, x]), ("__index__",)),
    "numbers from a generator": (lambda x: probe.numbers_f32(v for v in [0.5, x]), ("__float__", "__index__")),
    "rows": (lambda x: probe.numbers_rows_f64([[1.0], [x]]), ("__float__", "__index__")),
    "flat integer rows": (lambda x: probe.numbers_flat_rows_i64([[1], (x,)]), ("__index__",)),
    "two overloads": (lambda x: probe.strict_i64([1, x]), ("__index__",)),
    "bonferroni_correction": (lambda x: _PVALUES.bonferroni_correction([0.1, x]), ("__float__", "__index__")),
}
ITEM_CASES = [(name, method) for name, (_, methods) in ITEM_CALLS.items() for method in methods]
LENGTH_CALLS = {
    "number list": lambda x: probe.numbers_f64(x),
    "two overloads": lambda x: probe.strict_f32(x),
    "rows": lambda x: probe.numbers_rows_f64([[1.0], x]),
    "strings": lambda x: ka.anomaly.AnomalyDetectionManager.instance().send_alerts(x),
}
# Errors that are no conversion failure, each propagated as itself.
PROPAGATED = [KeyboardInterrupt, SystemExit, MemoryError, RuntimeError]


@pytest.mark.parametrize("error", PROPAGATED, ids=lambda e: e.__name__)
@pytest.mark.parametrize("name, method", ITEM_CASES)
def test_an_error_in_an_items_conversion_that_is_no_failure_propagates(name, method, error):
    raised = error("the item's own")
    with pytest.raises(error) as caught:
        ITEM_CALLS[name][0](raising(method, raised))
    assert caught.value is raised


@pytest.mark.parametrize("error", PROPAGATED, ids=lambda e: e.__name__)
@pytest.mark.parametrize("name", list(LENGTH_CALLS))
def test_an_error_in_a_sequences_len_that_is_no_failure_propagates(name, error):
    raised = error("the sequence's own")
    with pytest.raises(error) as caught:
        LENGTH_CALLS[name](Unsized(raised))
    assert caught.value is raised


@pytest.mark.parametrize("name, method", ITEM_CASES)
def test_a_value_that_cannot_be_converted_is_still_refused(name, method):
    # TypeError, ValueError and OverflowError are what float(),
    # operator.index and len() raise for what they cannot take.
    call = ITEM_CALLS[name][0]
    refused = "other" if name == "two overloads" else "TypeError"
    values = [raising(method, error("no number")) for error in (TypeError, ValueError, OverflowError)]
    values += ["1.5", object(), 10**400]  # too large for a double or an int64
    for value in values:
        got = outcome(call, value)
        assert got[0] == refused or got[1] == repr(refused), (value, got)


@pytest.mark.parametrize("method", ["__float__", "__index__"])
def test_a_float_item_runs_no_code_in_the_pass_without_conversion(method):
    # The catch-all overload takes what that pass refuses.
    assert probe.strict_f32([0.5, raising(method, KeyboardInterrupt())]) == "other"


@pytest.mark.parametrize("name", list(LENGTH_CALLS))
def test_a_sequence_whose_length_cannot_be_read_is_still_refused(name):
    refused = "other" if name == "two overloads" else "TypeError"
    for error in (TypeError, ValueError, OverflowError):
        got = outcome(LENGTH_CALLS[name], Unsized(error("no length")))
        assert got[0] == refused or got[1] == repr(refused), (error, got)


def test_other_sequences_convert_as_they_are_iterated():
    # Nothing but the result is held: a range, a deque of rows, a
    # generator of numbers (exhausted even when an item is refused, as
    # pybind11's tuple() would leave it) and rows yielded by a generator,
    # each converted as it comes (one list refilled each time gives its
    # contents at each step), never gathered first.
    assert probe.numbers_i64(range(3, 9, 2)) == [3, 5, 7]
    assert probe.numbers_rows_f64(collections.deque([range(2), (1.5,)])) == [[0.0, 1.0], [1.5]]
    gen = (x for x in [1.0, "no", 3.0])
    with pytest.raises(TypeError):
        probe.numbers_f64(gen)
    assert list(gen) == []

    def refilled():
        row = [0.0]
        for i in range(3):
            row[0] = float(i)
            yield row

    assert probe.numbers_rows_f64(refilled()) == [[0.0], [1.0], [2.0]]
    assert probe.numbers_flat_rows_f32(refilled()) == [[0.0], [1.0], [2.0]]


MATRIX = [[1.5, -2.0], [0.25, 8.0], [3.0, 4.0]]

# Rows from iterables that are no sequence, against the list of the same rows.
ROW_ITERABLES = {
    "generator": lambda rows: (row for row in rows),
    "generator of arrays": lambda rows: (np.array(row) for row in rows),
    "generator of generators": lambda rows: ((x for x in row) for row in rows),
    "map": lambda rows: map(tuple, rows),
    "zip": lambda rows: zip(*zip(*rows)),
    "dict keys": lambda rows: dict.fromkeys(map(tuple, rows)).keys(),
    "dict values": lambda rows: dict(enumerate(rows)).values(),
    "set": lambda rows: {tuple(rows[0])},
}


@pytest.mark.parametrize("make", ROW_ITERABLES.values(), ids=list(ROW_ITERABLES))
@pytest.mark.parametrize("target", ROW_TARGETS)
def test_rows_from_iterables_give_what_the_list_of_their_rows_gives(target, make):
    rows = MATRIX if "i32" not in target and "u64" not in target and "i64" not in target else [[1, 2], [3, 4]]
    reference = [list(row) for row in make(rows)]
    for kind in ("numbers_", "strict_"):
        call = getattr(probe, kind + target)
        # Without conversion pybind11 takes no iterable that is no sequence.
        expected = outcome(call, reference) if kind == "numbers_" else ("result", "'other'")
        assert outcome(call, make(rows)) == expected


def test_a_refused_row_leaves_the_generator_exhausted():
    rows = iter([[1.0], ["no"], [3.0]])
    with pytest.raises(TypeError):
        probe.numbers_rows_f64(row for row in rows)
    assert list(rows) == []


@pytest.mark.parametrize("rows", [probe.numbers_rows_f64, probe.numbers_flat_rows_f32])
def test_rows_from_a_generator_are_refused_as_they_grow(rows, memory_limit):
    # 10**8 rows of one number cannot fit under 64 MiB; the refusal comes
    # once what the rows hold passes the limit, not after the rows are gathered.
    memory_limit(64 << 20)
    yielded = itertools.count()
    with pytest.raises(MemoryError) as refusal:
        rows([1.0] for _ in zip(range(10**8), yielded))
    needed = re.fullmatch(r"converting the numbers needs (\d+\.\d) MB, more than the 67\.1 MB available",
                          str(refusal.value))
    assert needed, refusal.value
    assert 67.1 < float(needed.group(1)) < 3 * 67.1  # the rows held and the block asked for
    assert next(yielded) < 67.1e6 / 12  # each row holds 12 bytes at the least


# Under an address-space cap in a fresh interpreter, what fits is taken
# (a memory map is read in place, a range converted as it is iterated) and
# what does not raises MemoryError before the process has grown: printed as
# the outcome and the growth of the resident peak in MiB.
CAPPED = """
import resource, sys
import numpy as np
import kavil_annex as ka

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) << 10

model = ka.anomaly.HMMModel()
mapped = np.load(sys.argv[1], mmap_mode="r")
with np.testing.suppress_warnings() as quiet:
    quiet.filter(PendingDeprecationWarning)
    no_columns = np.matrix(np.empty((5 * 10**7, 0)))
calls = {
    "asarray": lambda: setattr(model, "initial_probabilities", np.asarray(mapped)),
    "memmap": lambda: setattr(model, "initial_probabilities", mapped),
    "range": lambda: setattr(model, "initial_probabilities", range(10**8)),
    "big-endian rows": lambda: setattr(model, "emission_means", np.empty((5 * 10**7, 0), ">f8")),
    "matrix rows": lambda: setattr(model, "emission_means", no_columns),
}
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (int(sys.argv[3]) << 20), resource.RLIM_INFINITY))
before = status("VmHWM")
try:
    calls[sys.argv[2]]()
    print("accepted", end=" ")
except Exception as error:
    print(type(error).__name__, end=" ")
print((status("VmHWM") - before) >> 20)
"""


@pytest.fixture(scope="module")
def mapped_file(tmp_path_factory):
    # 240 MB of float64, written without holding it in memory.
    path = tmp_path_factory.mktemp("mapped") / "big.npy"
    out = np.lib.format.open_memmap(path, mode="w+", dtype=np.float64, shape=(3 * 10**7,))
    out[::4096] = 0.25
    out.flush()
    del out
    return path


@pytest.mark.parametrize(
    "case, cap_mib, expected",
    [
        ("asarray", 1024, "accepted"),
        ("memmap", 1024, "accepted"),
        ("range", 1024, "accepted"),  # 800 MB of doubles, no Python int held
        ("range", 512, "MemoryError"),
        ("big-endian rows", 1024, "MemoryError"),  # 5e7 empty rows: 1.2 GB of vectors
        ("matrix rows", 1024, "MemoryError"),
    ],
)
def test_conversions_under_an_address_space_cap(mapped_file, case, cap_mib, expected):
    result = run_python(CAPPED.replace("sys.argv[1]", repr(str(mapped_file))).replace(
        "sys.argv[2]", repr(case)).replace("sys.argv[3]", repr(str(cap_mib))), timeout=120)
    assert result.returncode == 0, result.stderr
    outcome_, growth = result.stdout.split()
    assert outcome_ == expected
    if expected == "MemoryError":
        assert int(growth) < cap_mib // 16


# Real calls: arrays give the results of their items and of .tolist() (where
# Python numbers convert alike), and the same refusals.

DRIFT = ka.anomaly.LifetimeDriftDetector(ka.anomaly.DriftConfig())
PVALUES = ka.anomaly.OnlinePValueCalculator(ka.anomaly.PValueConfig())


def regime_detector():
    config = ka.anomaly.RegimeConfig()
    config.min_regime_duration = 2
    return ka.anomaly.RegimeChangeDetector(config)


def morphism():
    m = ka.sheaf.morphism.SparseMorphism()
    m.from_dim, m.to_dim = 6, 3
    m.row_ptr = [0, 2, 3, 5]
    m.col_idx = [0, 5, 2, 1, 4]
    m.values = [0.5, -1.25, 3.0, 1.0, 2.0]
    return m


def regimes_repr(regimes):
    return [(r.regime_id, r.characteristic_features, r.start_timestamp_ns, r.end_timestamp_ns, r.duration_points)
            for r in regimes]


def batch(order, data):
    computer = ka.sheaf.morphism.BatchedMorphismComputer()
    computer.add_morphism(1, 2, morphism())
    return computer.compute_batch(order, data)


RNG = np.random.default_rng(11)
SAMPLE = np.concatenate([RNG.random(20) * 4, [0.0, -0.0, 1e-3]])
FEATURES = np.vstack([RNG.random((12, 3)), RNG.random((12, 3)) + 5])
STAMPS = np.arange(24, dtype=np.int64) * 1_000_000_007

# (name, call(args), args built from a dtype; one argument varies).
CALLS = {
    "sliced_wasserstein": lambda x: DRIFT.compute_sliced_wasserstein_distance(x, (SAMPLE * 0.7 + 0.3).tolist(), 25),
    "benjamini_hochberg": lambda x: PVALUES.benjamini_hochberg_fdr(x),
    "sparse_apply": lambda x: morphism().apply(x),
    "sparse_apply_simd": lambda x: morphism().apply_simd(x),
    "detect_regimes_features": lambda x: regimes_repr(regime_detector().detect_regimes(x, STAMPS.tolist())),
    "detect_regimes_timestamps": lambda x: regimes_repr(regime_detector().detect_regimes(FEATURES.tolist(), x)),
    "stalk_order_indices": lambda x: batch(x, [[1.0, 2, 3, 4, 5, 6]] * len(x)),
    "row_ptr_setter": lambda x: setattr(m := morphism(), "row_ptr", x) or m.row_ptr,
    "duration_histograms_setter": lambda x: histograms({"fit": x, "predict": x[:2]}),
}


def histograms(value):
    stats = ka.error.ObservabilityStats()
    stats.duration_histograms = value
    return stats.duration_histograms


def argument(name, dtype):
    if name in ("sliced_wasserstein", "benjamini_hochberg", "duration_histograms_setter"):
        values = SAMPLE / 5 if name == "benjamini_hochberg" else SAMPLE
        if np.dtype(dtype).kind in "iu":
            values = np.round(values * 10)
        return values.astype(dtype)
    if name.startswith("sparse_apply"):
        return np.array([1.5, -2, 0.25, 4, 8, -0.5]).astype(dtype)
    if name == "detect_regimes_features":
        return FEATURES.astype(dtype) if np.dtype(dtype).kind == "f" else (FEATURES * 3).astype(dtype)
    if name == "detect_regimes_timestamps":
        return STAMPS.astype(dtype) if np.dtype(dtype).itemsize == 8 or dtype is np.float32 else STAMPS % 100
    if name == "stalk_order_indices":
        return np.array([1, 2, 2, 7, 1]).astype(dtype)
    if name == "row_ptr_setter":
        return np.array([0, 2, 3, 5]).astype(dtype)
    raise AssertionError(name)


CONTIGUITY = {
    "contiguous": lambda a: a,
    "fortran": lambda a: np.asfortranarray(a) if a.ndim == 2 else np.asfortranarray(np.stack([a, a]))[0],
    "strided": lambda a: np.repeat(a, 2, axis=0)[::2],
    "reversed": lambda a: np.ascontiguousarray(a[::-1])[::-1],
    "unaligned": lambda a: unaligned(a, a.dtype),
    "memmap": memmap,
    "subclass": lambda a: a.view(Plain),
    "other-byte-order": lambda a: a.astype(other_order(a.dtype)),
}


@pytest.mark.parametrize("layout", CONTIGUITY)
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16, np.int64, np.int32, np.uint8, np.uint64,
                                   np.bool_], ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("name", CALLS)
def test_calls_take_arrays_as_their_items(name, dtype, layout):
    arr = CONTIGUITY[layout](argument(name, dtype))
    call = CALLS[name]
    reference = rows_of(arr) if arr.ndim == 2 else items(arr)
    got = outcome(call, arr)
    assert got == outcome(call, reference)
    if arr.ndim == 2:
        assert got == outcome(call, list(arr))  # a list of 1-D array rows
    if name not in ("stalk_order_indices", "duration_histograms_setter"):  # these take len() or a slice of x
        assert got == outcome(call, (item for item in reference))  # rows (or numbers) from a generator
    # float32 and float16 items truncate into integer parameters; Python floats are refused.
    if not (dtype in (np.float32, np.float16) and name in ("detect_regimes_timestamps", "stalk_order_indices",
                                                           "row_ptr_setter")):
        assert got == outcome(call, arr.tolist())


def test_duration_histograms_keys_convert_as_any_str_map_key():
    # The values take arrays; the keys stay what pybind11 makes of them (bytes decoded as UTF-8).
    arr = np.array([1.5, 2.0, 0.25])
    assert histograms({"fit": arr, b"predict": memmap([0.5])}) == {"fit": [1.5, 2.0, 0.25], "predict": [0.5]}
    assert histograms(types.MappingProxyType({"fit": arr[::2]})) == {"fit": [1.5, 0.25]}
    for bad in ({1: arr}, {"fit": "1.5"}, {"fit": [1.0, None]}, {"fit": b"\x01"}, [("fit", arr)]):
        with pytest.raises(TypeError):
            histograms(bad)


def npy_bytes(values):
    out = io.BytesIO()
    np.save(out, values)
    return out.getvalue()


def test_npy_bytes_come_from_any_buffer_but_not_from_bytes():
    data = npy_bytes(np.arange(6.0).reshape(2, 3))
    as_array = np.frombuffer(data, dtype=np.uint8)
    for buffer in (list(data), as_array, as_array[::-1][::-1], unaligned(as_array, np.uint8), bytearray(data),
                   memoryview(data), array.array("B", data)):
        loaded = ka.npy.load_npy_from_memory(buffer)
        assert loaded.header.shape == [2, 3]
        np.testing.assert_array_equal(loaded.to_numpy(), np.arange(6.0).reshape(2, 3))
    with pytest.raises(TypeError):
        ka.npy.load_npy_from_memory(data)
    for refused in (as_array.astype(np.int64) + 256, as_array.astype(np.float64)):
        assert outcome(ka.npy.load_npy_from_memory, refused) == outcome(ka.npy.load_npy_from_memory, list(refused))
