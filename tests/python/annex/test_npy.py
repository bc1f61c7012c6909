"""kavil_annex.npy: header bytes, round trips with NumPy, malformed input."""
import contextlib
import errno
import fcntl
import gc
import io
import itertools
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import warnings

import numpy as np
import pytest

from kavil_annex import npy

from conftest import padded, run_calls, run_python, sparse_npy

MAGIC = b"\x93NUMPY"


def npy_bytes(header_text, data=b"", length=None):
    """A version 1.0 buffer with the given header text (newline not added)."""
    raw = header_text.encode("latin-1")
    h = len(raw) if length is None else length
    return bytearray(MAGIC + b"\x01\x00" + h.to_bytes(2, "little") + raw + data)


def float64_array(shape):
    a = npy.NpyArray()
    a.header.shape = list(shape)
    return a


def zeros_array(shape):
    """An NpyArray of float64 zeros whose data fill its shape, as a save needs."""
    return npy.load_npy_from_memory(npy.save_npy_to_memory(float64_array(shape)) + [0] * (8 * int(np.prod(shape))))


# --- writing ---------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, text",
    [
        ((3, 4), "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }"),
        ((5,), "{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }"),
        ((), "{'descr': '<f8', 'fortran_order': False, 'shape': (), }"),
    ],
)
def test_header_bytes_are_exact_and_match_numpy(shape, text):
    got = bytes(npy.save_npy_to_memory(float64_array(shape)))
    pad = 128 - 10 - len(text) - 1
    assert got == MAGIC + b"\x01\x00" + (118).to_bytes(2, "little") + text.encode() + b" " * pad + b"\n"
    # NumPy writes the same preamble and header for the same array.
    buf = io.BytesIO()
    np.save(buf, np.zeros(shape))
    assert buf.getvalue()[:128] == got


def test_writer_appends_data_unchecked_and_fortran_flag():
    a = npy.load_npy_from_memory(npy.save_npy_to_memory(float64_array((2,))) + [0] * 16)
    a.header.fortran_order = True
    a.header.dtype = npy.UINT32
    out = bytes(npy.save_npy_to_memory(a))
    assert b"'descr': '<u4', 'fortran_order': True, 'shape': (2,), }" in out
    assert len(out) == 128 + 16


def test_header_longer_than_16_bits_is_refused_when_writing(tmp_path):
    a = float64_array([1] * 30000)
    with pytest.raises(ValueError, match="65535"):
        npy.save_npy_to_memory(a)
    with pytest.raises(ValueError, match="65535"):
        npy.save_npy(str(tmp_path / "x.npy"), a)
    assert not (tmp_path / "x.npy").exists()


# --- round trips with NumPy --------------------------------------------------


def test_numpy_file_loads_with_its_header_and_bytes(tmp_path):
    p = tmp_path / "a.npy"
    x = np.arange(12.0).reshape(3, 4)
    np.save(p, x)
    a = npy.load_npy(str(p))
    assert a.header.dtype == npy.FLOAT64
    assert a.header.shape == [3, 4]
    assert a.header.fortran_order is False
    assert a.data == x.tobytes()
    assert repr(a) == "NpyArray(shape=96 bytes)"
    assert np.array_equal(a.to_numpy(), x)


@pytest.mark.parametrize(
    "x",
    [
        np.arange(12.0).reshape(3, 4),
        np.array([1.5, -2.0, np.inf, np.nan, -0.0]),
        np.array(3.25),
        np.zeros((0, 7)),
        np.random.default_rng(1).standard_normal((4, 3, 2)),
    ],
    ids=["3x4", "special", "0d", "empty", "3d"],
)
def test_round_trip_both_directions(tmp_path, x):
    ours, theirs = str(tmp_path / "ours.npy"), str(tmp_path / "theirs.npy")
    npy.save_numpy_to_npy(ours, x)
    back = np.load(ours)
    assert back.shape == x.shape and back.dtype == np.float64
    assert back.tobytes() == x.tobytes()
    np.save(theirs, x)
    got = npy.load_npy_to_numpy(theirs)
    assert got.shape == x.shape and got.tobytes() == x.tobytes()
    assert npy.load_npy(theirs).to_numpy().tobytes() == x.tobytes()
    # Same bytes as NumPy's own file.
    assert open(ours, "rb").read() == open(theirs, "rb").read()


@pytest.mark.parametrize(
    "value",
    [[1, 2, 3], np.array([1.5, 2.5], dtype=np.float32), np.arange(6.0).reshape(2, 3).T, np.arange(3, dtype=">f8")],
    ids=["list", "float32", "transposed", "big-endian"],
)
def test_save_converts_to_c_order_float64(tmp_path, value):
    p = str(tmp_path / "c.npy")
    npy.save_numpy_to_npy(p, value)
    back = np.load(p)
    assert back.dtype == np.dtype("<f8") and not np.isfortran(back)
    assert np.array_equal(back, np.asarray(value, dtype=np.float64))


def test_int32_file_loads_raw_but_does_not_convert(tmp_path):
    p = str(tmp_path / "i.npy")
    x = np.array([[1, -2, 3], [4, 5, -6]], dtype=np.int32)
    np.save(p, x)
    a = npy.load_npy(p)
    assert a.header.dtype == npy.INT32 and a.header.shape == [2, 3]
    assert a.data == x.tobytes()
    only = "Only Float64 NPY arrays can be converted to numpy arrays; use .data for raw bytes"
    with pytest.raises(RuntimeError) as e1:
        a.to_numpy()
    with pytest.raises(RuntimeError) as e2:
        npy.load_npy_to_numpy(p)
    assert str(e1.value) == str(e2.value) == only


def test_fortran_ordered_file_comes_back_with_numpys_values(tmp_path):
    p = str(tmp_path / "f.npy")
    x = np.asfortranarray(np.arange(12.0).reshape(3, 4))
    np.save(p, x)
    a = npy.load_npy(p)
    assert a.header.fortran_order is True
    assert a.data == x.tobytes(order="F")
    for got in (a.to_numpy(), npy.load_npy_to_numpy(p)):
        assert np.array_equal(got, np.load(p))
        assert np.array_equal(got, x)
    # Written back through the raw record, NumPy reads the same values.
    q = str(tmp_path / "g.npy")
    npy.save_npy(q, a)
    assert np.array_equal(np.load(q), x)


def test_memory_round_trip_and_buffer_types():
    x = np.arange(6.0).reshape(2, 3)
    buf = io.BytesIO()
    np.save(buf, x)
    raw = buf.getvalue()
    for source in (list(raw), tuple(raw), bytearray(raw), (b for b in raw)):
        assert np.array_equal(npy.load_npy_from_memory(source).to_numpy(), x)
    out = npy.save_npy_to_memory(npy.load_npy_from_memory(list(raw)))
    assert isinstance(out, list) and bytes(out) == raw
    with pytest.raises(TypeError):
        npy.load_npy_from_memory(raw)
    with pytest.raises(TypeError):
        npy.load_npy_from_memory([0, 256])


# --- header parsing ----------------------------------------------------------
#
# A header is the dictionary NumPy writes, or it is refused: whatever kavil
# reads, np.load reads the same.  The loaders run in a subprocess (hostile
# input), np.load here.

RUN_LOADERS = textwrap.dedent(
    """
    import json, os, sys, tempfile
    import numpy as np
    from kavil_annex import npy

    def values(a):
        # The values as NumPy lays them out, whatever the record's memory order.
        if isinstance(a, np.ndarray):
            return [a.dtype.str, list(a.shape), a.tobytes().hex()]
        code = npy.dtype_to_string(a.header.dtype)
        x = np.frombuffer(a.data, dtype=code).reshape(a.header.shape, order="F" if a.header.fortran_order else "C")
        return [code, a.header.shape, x.tobytes().hex()]

    def outcome(fn, arg):
        try:
            got = fn(arg)
        except Exception as e:
            return [type(e).__name__, str(e)]
        return ["ok", values(got)]

    request = json.loads(sys.stdin.read())
    if "base" in request:  # every single-byte change of the first `span` bytes
        base = bytes.fromhex(request["base"])
        cases = [base[:i] + bytes([v]) + base[i + 1:] for i in range(request["span"]) for v in range(256)
                 if v != base[i]]
    else:
        cases = [bytes.fromhex(h) for h in request["cases"]]
    out = {"cases": []}
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "case.npy")
        # One file rewritten in place (sized, not emptied, first): a new or
        # emptied file for each case takes most of the time.
        fd = os.open(path, os.O_RDWR | os.O_CREAT)
        for raw in cases:
            os.ftruncate(fd, len(raw))
            os.pwrite(fd, raw, 0)
            out["cases"].append([outcome(npy.load_npy_from_memory, bytearray(raw)), outcome(npy.load_npy, path),
                                 outcome(npy.load_npy_to_numpy, path)])
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)
        out["fifo"] = [outcome(npy.load_npy, fifo), outcome(npy.load_npy_to_numpy, fifo)]
    print(json.dumps(out))
    """
)


def run_loaders(request):
    """Outcomes of load_npy_from_memory, load_npy and load_npy_to_numpy on each
    case: ["ok", [dtype, shape, C-order bytes]] or [exception type, message]."""
    out = subprocess.run([sys.executable, "-c", RUN_LOADERS], input=json.dumps(request), capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def numpy_values(raw):
    """np.load's array as [dtype, shape, C-order bytes], None when it refuses."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the warning for files written on Python 2
            a = np.load(io.BytesIO(raw), allow_pickle=False)
    except Exception:
        return None
    return [a.dtype.str, list(a.shape), a.tobytes().hex()]


def loaded_as_numpy_loads(raw, outcomes):
    """Each loader that loaded gave np.load's array; returns how many loaded."""
    loaded = [result[1] for result in outcomes if result[0] == "ok"]
    if loaded:
        want = numpy_values(raw)
        assert want is not None and all(got == want for got in loaded), raw
    return len(loaded)


class Refused(tuple):
    """The exception a header is refused with: RuntimeError for the header
    rules, the former type for a header the reading before them refused."""

    def __new__(cls, message, kind="RuntimeError"):
        return super().__new__(cls, (kind, message))


SAME = None  # loads as np.load loads the same bytes
F8_34 = "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }"
ENTRIES = {"descr": "'descr': '<i4'", "fortran_order": "'fortran_order': True", "shape": "'shape': (4, 3)"}

HEADER_TABLE = [
    # What NumPy writes, in each key order, in other writers' quotes and spacing.
    ("numpy", padded(F8_34), SAME),
    ("numpy-fortran", padded("{'descr': '<f8', 'fortran_order': True, 'shape': (3, 4), }"), SAME),
    ("numpy-1d", padded("{'descr': '<i8', 'fortran_order': False, 'shape': (12,), }"), SAME),
    ("numpy-0d", padded("{'descr': '<u4', 'fortran_order': False, 'shape': (), }"), SAME),
    ("numpy-3d", padded("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3, 4), }"), SAME),
    *[("order-" + "-".join(keys), "{" + ", ".join(ENTRIES[k] for k in keys) + "}\n", SAME)
      for keys in itertools.permutations(ENTRIES)],
    ("double-quotes", '{"descr": "<i4", "fortran_order": False, "shape": (3,)}\n', SAME),
    ("double-quotes-reordered", '{"shape": (2, 3), "descr": "<f8", "fortran_order": True}\n', SAME),
    ("mixed-quotes", "{\"descr\": '<u4', 'fortran_order': False, \"shape\": (4,), }\n", SAME),
    ("double-quoted-descr", "{'descr': \"<i8\", \"fortran_order\": False, 'shape': ()}\n", SAME),
    ("no-spaces", "{'descr':'<u8','fortran_order':True,'shape':(2,3)}\n", SAME),
    ("spaced", "{ 'descr' : '<f8' , 'fortran_order' : False , 'shape' : ( 3 , 4 , ) , }\n", SAME),
    ("tabs", "{'descr':\t'<f8',\t'fortran_order':\tFalse,\t'shape':\t(3,\t4)}\n", SAME),
    ("form-feed", "{'descr':\f'<f8', 'fortran_order': False, 'shape': (3, 4)}\n", SAME),
    ("leading-blanks", " \t" + F8_34 + "\n", SAME),
    ("unpadded", F8_34 + "\n", SAME),
    ("zero-dimensions", "{'descr': '<f8', 'fortran_order': False, 'shape': (00, 4)}\n", SAME),
    # Line breaks inside the dictionary: read as NumPy reads them.
    ("line-breaks", "{'descr': '<f8',\n 'fortran_order': True,\n 'shape': (3,\n 4),\n}\n", SAME),
    ("crlf-breaks", "{'descr': '<f8',\r\n 'fortran_order': True,\r\n 'shape': (3, 4)\r\n}\n", SAME),
    ("cr-breaks", "{'descr': '<f8',\r 'fortran_order': True,\r 'shape': (3, 4)\r}\n", SAME),
    ("breaks-after-colons", "{'descr':\n'<f4', 'fortran_order':\nFalse, 'shape':\n(3, 4)}\n", SAME),
    # Python 2's NumPy: L after each dimension, 16-byte alignment.
    ("python2", padded("{'descr': '<f8', 'fortran_order': False, 'shape': (3L, 4L), }", 16), SAME),
    ("python2-1d", padded("{'descr': '<f8', 'fortran_order': False, 'shape': (12L,), }", 16), SAME),
    ("python2-empty", padded("{'descr': '<f8', 'fortran_order': False, 'shape': (0L, 4L), }", 16), SAME),
    # One dimension without its comma, as kavil always read it (NumPy refuses it).
    ("no-comma", "{'descr': '<f8', 'fortran_order': False, 'shape': (5), }\n",
     "{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }\n"),
    # Damaged or foreign headers, each read differently before (or by NumPy).
    ("xhape", padded("{'descr': '<f8', 'fortran_order': False, 'xhape': (3, 4), }"),
     Refused("NPY header has an unknown key 'xhape'")),
    ("no-shape", padded("{'descr': '<f8', 'fortran_order': False, }"), Refused("NPY header lacks the key 'shape'")),
    ("no-descr", "{'fortran_order': False, 'shape': (3, 4), }\n", Refused("NPY header lacks the key 'descr'")),
    ("no-fortran-order", "{'descr': '<f8', 'shape': (3, 4), }\n",
     Refused("NPY header lacks the key 'fortran_order'")),
    ("empty-dictionary", "{}\n", Refused("NPY header lacks the key 'descr'")),
    ("repeated-shape", "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), 'shape': (12,), }\n",
     Refused("NPY header repeats the key 'shape'")),
    ("repeated-descr", "{'descr': '<i8', 'descr': '<f8', 'fortran_order': False, 'shape': (3, 4)}\n",
     Refused("NPY header repeats the key 'descr'")),
    ("repeated-other-quotes", "{\"shape\": (12,), 'descr': '<f8', 'fortran_order': False, 'shape': (3, 4)}\n",
     Refused("NPY header repeats the key 'shape'")),
    ("key-in-comment", "{'descr': '<f8', 'fortran_order': False, # 'shape': (12,),\n 'shape': (3, 4), }\n",
     Refused("NPY header has no quoted key at offset 41")),
    ("comment-after", F8_34 + " # 'shape': (12,)\n", Refused("NPY header has text after the dictionary")),
    ("hex-dimension", "{'descr': '<f8', 'fortran_order': False, 'shape': (0xc,)}\n",
     Refused("NPY shape dimension is not a decimal number: 0xc")),
    ("leading-zero", "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 04)}\n",
     Refused("NPY shape dimension is not a decimal number: 04")),
    ("plus-sign", "{'descr': '<f8', 'fortran_order': False, 'shape': (+3, 4)}\n",
     Refused("NPY shape dimension is not a decimal number: +3")),
    ("minus-zero", "{'descr': '<f8', 'fortran_order': False, 'shape': (-0, 4)}\n",
     Refused("NPY shape dimension is not a decimal number: -0")),
    ("underscore", "{'descr': '<f8', 'fortran_order': False, 'shape': (1_2,)}\n",
     Refused("NPY shape dimension is not a decimal number: 1_2")),
    ("lower-case-l", "{'descr': '<f8', 'fortran_order': False, 'shape': (3l, 4)}\n",
     Refused("NPY shape dimension is not a decimal number: 3l")),
    ("float-dimension", "{'descr': '<f8', 'fortran_order': False, 'shape': (3.0, 4)}\n",
     Refused("NPY shape dimension is not a decimal number: 3.0")),
    ("nested-tuple", "{'descr': '<f8', 'fortran_order': False, 'shape': ((3), 4)}\n",
     Refused("invalid stoull argument", "ValueError")),
    ("spaced-l", "{'descr': '<f8', 'fortran_order': False, 'shape': (3 L, 4)}\n",
     Refused("NPY shape is not a tuple of dimensions")),
    ("list-shape", "{'descr': '<f8', 'fortran_order': False, 'shape': [3, 4]}\n",
     Refused("NPY shape is not a tuple of dimensions")),
    ("comma-only", "{'descr': '<f8', 'fortran_order': False, 'shape': (,)}\n",
     Refused("NPY shape is not a tuple of dimensions")),
    ("fortran-order-number", "{'descr': '<f8', 'fortran_order': 0, 'shape': (3, 4)}\n",
     Refused("NPY fortran_order is not True or False")),
    ("fortran-order-lower-case", "{'descr': '<f8', 'fortran_order': false, 'shape': (3, 4)}\n",
     Refused("NPY fortran_order is not True or False")),
    ("fortran-order-longer", "{'descr': '<f8', 'fortran_order': Falsey, 'shape': (3, 4)}\n",
     Refused("NPY fortran_order is not True or False")),
    ("text-after-newline", F8_34 + "\n{'descr': '<i8', 'fortran_order': False, 'shape': (2,), }\n",
     Refused("NPY header has text after its newline")),
    ("spaces-after-newline", F8_34 + "\n    ", Refused("NPY header has text after its newline")),
    ("tab-before-newline", F8_34 + "\t\n", Refused("NPY header has text after the dictionary")),
    ("crlf-end", F8_34 + "\r\n", Refused("NPY header has text after the dictionary")),
    ("nul-in-padding", F8_34 + " \x00 \n", Refused("NPY header has text after the dictionary")),
    ("vertical-tab", "{'descr': '<f8',\v'fortran_order': False, 'shape': (3, 4)}\n",
     Refused("NPY header has no quoted key at offset 16")),
    ("prefixed-key", "{u'descr': '<f8', 'fortran_order': False, 'shape': (3, 4)}\n",
     Refused("NPY header has no quoted key at offset 1")),
    ("mismatched-quotes", "{'descr\": '<f8', 'fortran_order': False, 'shape': (3, 4)}\n",
     Refused("NPY header has an unknown key 'descr\": '")),
    ("concatenated-descr", "{'descr': '<f' '8', 'fortran_order': False, 'shape': (3, 4)}\n",
     Refused("Unknown NPY dtype: <f")),
    ("not-a-dictionary", "[('descr', '<f8'), ('fortran_order', False), ('shape', (3, 4))]\n",
     Refused("NPY header is not a dictionary")),
    ("leading-newline", "\n" + F8_34 + "\n", Refused("NPY header is not a dictionary")),
    ("unclosed", "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4),\n",
     Refused("NPY header's dictionary is not closed")),
    # Past the first line the former reading saw nothing, so these are refused
    # by the rules; on the first line their refusals keep their old type.
    ("big-endian-second-line", "{'fortran_order': False, 'shape': (3, 4),\n 'descr': '>f8'}\n",
     Refused("Big-endian NPY files are not supported")),
    ("letters-second-line", "{'descr': '<f8', 'fortran_order': False, 'shape': (3,\n x)}\n",
     Refused("NPY shape dimension is not a decimal number: x")),
]
HEADER_DATA = np.arange(1.0, 25.0).tobytes()


def _header_file(text):
    return bytes(npy_bytes(text, HEADER_DATA))


@pytest.fixture(scope="module")
def header_table_outcomes():
    return run_loaders({"cases": [_header_file(text).hex() for _, text, _ in HEADER_TABLE]})["cases"]


@pytest.mark.parametrize("row", range(len(HEADER_TABLE)), ids=[r[0] for r in HEADER_TABLE])
def test_header_reads_as_numpy_reads_it_or_is_refused(header_table_outcomes, row):
    name, text, expected = HEADER_TABLE[row]
    memory, file, to_numpy = header_table_outcomes[row]
    if isinstance(expected, Refused):
        assert memory == file == to_numpy == list(expected)
        return
    want = numpy_values(_header_file(text if expected is SAME else expected))
    assert want is not None
    assert memory == file == ["ok", want]
    only = "Only Float64 NPY arrays can be converted to numpy arrays; use .data for raw bytes"
    assert to_numpy == (["ok", want] if want[0] == "<f8" else ["RuntimeError", only])


@pytest.fixture(scope="module")
def numpy_file():
    buf = io.BytesIO()
    np.save(buf, np.arange(1.0, 13.0).reshape(3, 4))
    return buf.getvalue()


def test_every_single_byte_change_of_a_numpy_header_reads_as_numpy_or_is_refused(numpy_file):
    # The 128 bytes of preamble and header of a (3, 4) float64 file, each
    # changed to each of its 255 other values.
    assert len(numpy_file) == 128 + 96
    outcomes = run_loaders({"base": numpy_file.hex(), "span": 128})["cases"]
    changed = [(i, v) for i in range(128) for v in range(256) if v != numpy_file[i]]
    assert len(outcomes) == len(changed) == 32640
    loads = {}
    for (i, v), results in zip(changed, outcomes):
        raw = numpy_file[:i] + bytes([v]) + numpy_file[i + 1:]
        loads[i, v] = loaded_as_numpy_loads(raw, results)
    # Nothing lost to refusals that should not be: the headers NumPy writes
    # for arrays one byte away, and white space in the dictionary as NumPy
    # takes it, load with all three loaders (float64 into NumPy).
    for code, itemsize in [("<f8", 8), ("<f4", 4), ("<i8", 8), ("<i4", 4), ("<u8", 8), ("<u4", 4)]:
        for shape in [(k, 4) for k in range(4)] + [(3, k) for k in range(5)]:
            buf = io.BytesIO()
            np.save(buf, np.zeros(shape, dtype=code))
            near = [(i, buf.getvalue()[i]) for i in range(128) if buf.getvalue()[i] != numpy_file[i]]
            if len(near) == 1:
                assert loads[near[0]] == (3 if code == "<f8" else 2), (code, shape)
    text = numpy_file[10:128]
    blanks = [10 + i for i in range(text.index(b"{"), text.index(b"}")) if text[i] == ord(" ")]
    assert len(blanks) == 7
    for i in blanks:
        for v in b"\t\f\r\n":
            assert loads[i, v] == 3, (i, v)


def test_double_quoted_descr_that_is_not_a_type_string_is_refused():
    raw = npy_bytes('{"descr": [("a", "<f8")], "fortran_order": False, "shape": (1,)}\n', b"\x00" * 8)
    with pytest.raises(RuntimeError, match="^NPY descr must be a single quoted type string$"):
        npy.load_npy_from_memory(raw)


@pytest.mark.parametrize("unit", ["'shape': (", "'shape': (1, 2, ", '"shape": (', "'shape'  :  (  "])
@pytest.mark.parametrize("tail, refusal", [("", None), ("\rx", None), (")", "invalid stoull argument"),
                                           ("\r  )", "invalid stoull argument")])
def test_header_repeating_an_unfinished_shape_key(unit, tail, refusal):
    # A whole 16-bit header of repetitions.  Where a shape ends at a ')' the
    # reading before the rules refused its contents, and still does; without
    # one it found no shape, and the rules refuse the header.
    text = (unit * (65000 // len(unit))) + tail
    raw = npy_bytes("{'descr': '<i4', " + text + "\n", b"\x00" * 4)
    with pytest.raises(ValueError if refusal else RuntimeError) as e:
        npy.load_npy_from_memory(raw)
    assert str(e.value) == (refusal or "NPY shape dimension is not a decimal number: " + unit.split()[0])


# --- records, conversions and reprs -------------------------------------------


def test_dtype_functions():
    codes = ["<f4", "<f8", "<i4", "<i8", "<u4", "<u8"]
    for value, code in enumerate(codes):
        t = npy.NpyDataType(value)
        assert npy.dtype_to_string(t) == code
        assert npy.dtype_from_string(code) == t
        assert npy.dtype_size(t) == np.dtype(code).itemsize
    assert npy.dtype_to_string(npy.NpyDataType(7)) == "<f8"
    assert npy.dtype_size(npy.NpyDataType(7)) == 8
    with pytest.raises(RuntimeError, match="^Big-endian NPY files are not supported$"):
        npy.dtype_from_string(">u8")
    with pytest.raises(RuntimeError, match="^Unknown NPY dtype: f8$"):
        npy.dtype_from_string("f8")


def test_reprs_and_defaults():
    assert repr(npy.NpyHeader()) == "NpyHeader(dtype=<f8, shape=(), fortran_order=False)"
    h = npy.NpyHeader()
    h.shape = (3, 4)
    assert repr(h) == "NpyHeader(dtype=<f8, shape=(3, 4), fortran_order=False)"
    h.shape = [5]
    h.dtype = npy.INT32
    h.fortran_order = True
    assert repr(h) == "NpyHeader(dtype=<i4, shape=(5), fortran_order=True)"
    assert repr(npy.NpyArray()) == "NpyArray(shape=0 bytes)"
    assert npy.NpyArray().data == b""
    with pytest.raises(TypeError):
        h.shape = [-1]
    h.shape = [2**64 - 1]
    assert h.shape == [2**64 - 1]


def test_header_is_a_live_view_and_shape_a_copy():
    a = npy.load_npy_from_memory(npy.save_npy_to_memory(float64_array((1,))) + [0] * 8)
    header = a.header
    shape = header.shape
    shape.append(9)
    assert a.header.shape == [1]
    header.dtype = npy.INT32
    assert a.header.dtype == npy.INT32
    with pytest.raises(RuntimeError, match="^Only Float64"):
        a.to_numpy()
    del a
    gc.collect()
    # The view keeps its array alive.
    assert header.dtype == npy.INT32 and header.shape == [1]


def test_edited_header_changes_the_array_and_is_checked_by_to_numpy():
    a = npy.load_npy_from_memory(npy.save_npy_to_memory(float64_array((2, 2))) + list(range(32)))
    a.header.dtype = npy.INT32
    with pytest.raises(RuntimeError, match="^Only Float64"):
        a.to_numpy()
    a.header.dtype = npy.FLOAT64
    a.header.shape = [100]
    with pytest.raises(RuntimeError, match="does not match"):
        a.to_numpy()
    a.header.shape = [2**62, 4]
    with pytest.raises(RuntimeError, match="overflows"):
        a.to_numpy()
    a.header.shape = [4]
    assert a.to_numpy().tobytes() == bytes(range(32))
    with pytest.raises(RuntimeError, match="does not match"):
        npy.NpyArray().to_numpy()


def test_zero_size_array_with_huge_dimension_gets_numpys_error():
    a = npy.load_npy_from_memory(
        npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (0, 9223372036854775808)}\n"))
    assert a.header.shape == [0, 2**63]
    with pytest.raises((ValueError, OverflowError)):
        a.to_numpy()


# --- files -------------------------------------------------------------------




def test_open_and_write_failures(tmp_path):
    missing = str(tmp_path / "missing.npy")
    with pytest.raises(RuntimeError) as e:
        npy.load_npy(missing)
    assert str(e.value) == "Cannot open file for reading: " + missing
    with pytest.raises(RuntimeError) as e:
        npy.load_npy(str(tmp_path))
    assert str(e.value) == "Cannot open file for reading: " + str(tmp_path)
    nowhere = str(tmp_path / "no" / "such.npy")
    with pytest.raises(RuntimeError) as e:
        npy.save_numpy_to_npy(nowhere, [1.0])
    assert str(e.value) == "Cannot open file for writing: " + nowhere
    with pytest.raises(RuntimeError) as e:
        npy.save_npy(str(tmp_path), zeros_array(()))
    assert str(e.value) == "Cannot open file for writing: " + str(tmp_path)
    with pytest.raises(TypeError):
        npy.load_npy(5)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_is_reported():
    with pytest.raises(RuntimeError) as e:
        npy.save_numpy_to_npy("/dev/full", np.zeros(1000))
    assert str(e.value) == "Cannot write file: /dev/full: No space left on device"
    with pytest.raises(RuntimeError) as e:
        npy.save_npy("/dev/full", zeros_array(()))
    assert str(e.value) == "Cannot write file: /dev/full: No space left on device"


def _quoted(path):
    """A path as the messages quote it: \\xNN for each byte that is not UTF-8."""
    return path.decode("utf-8", "backslashreplace")


def test_paths_that_are_not_utf8_are_quoted_escaped(tmp_path):
    base = bytes(tmp_path)
    missing = base + b"/caf\xc3\xa9-\xff\xfe.npy"
    with pytest.raises(RuntimeError) as e:
        npy.load_npy(missing)
    assert str(e.value) == "Cannot open file for reading: " + _quoted(missing)
    assert "caf\u00e9-\\xff\\xfe.npy" in str(e.value)
    nowhere = base + b"/\x80/x.npy"
    for save in (lambda: npy.save_npy(nowhere, zeros_array(())), lambda: npy.save_numpy_to_npy(nowhere, [1.0])):
        with pytest.raises(RuntimeError) as e:
            save()
        assert str(e.value) == "Cannot open file for writing: " + _quoted(nowhere)
    with pytest.raises(RuntimeError) as e:
        npy.load_npy_to_numpy(b"\xffa\x00b")
    assert str(e.value) == "Cannot open file for reading: \\xffa\\x00b"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_to_a_path_that_is_not_utf8(tmp_path):
    link = bytes(tmp_path) + b"/full-\xff"
    os.symlink(b"/dev/full", link)
    with pytest.raises(RuntimeError) as e:
        npy.save_numpy_to_npy(link, np.zeros(1000))
    assert str(e.value) == "Cannot write file: " + _quoted(link) + ": No space left on device"


def test_failed_read_of_a_path_that_is_not_utf8(tmp_path):
    # A sysfs file claims a page of size but holds a few bytes: the preamble read comes up short.
    source = next((p for p in ("/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled")
                   if os.path.isfile(p) and os.path.getsize(p) >= 10 and len(open(p, "rb").read()) < 10), None)
    if source is None:
        pytest.skip("needs a sysfs file shorter than its stated size")
    link = bytes(tmp_path) + b"/short-\xfe"
    os.symlink(source.encode(), link)
    with pytest.raises(RuntimeError) as e:
        npy.load_npy(link)
    assert str(e.value) == "Cannot read file: " + _quoted(link)


def test_mutated_headers_raise_the_librarys_errors_only():
    # Random bytes written over a header: whatever is refused, the error keeps
    # its type and readable text.
    rng = np.random.default_rng(29)
    base = npy_bytes("{'descr': '<i4', 'fortran_order': False, 'shape': (-3, 2), }" + " " * 8 + "\n", b"\x00" * 24)
    kinds = set()
    for _ in range(5000):
        raw = np.frombuffer(bytes(base), dtype=np.uint8).copy()
        at = rng.integers(10, len(raw) - 30, size=rng.integers(1, 6))
        raw[at] = rng.integers(0x80, 0x100, size=len(at), dtype=np.uint8)
        try:
            npy.load_npy_from_memory(bytearray(raw.tobytes()))
        except (RuntimeError, ValueError, IndexError) as e:
            assert not isinstance(e, UnicodeError), e  # a UnicodeDecodeError is a ValueError too
            kinds.add(str(e).split(":")[0])
    assert {"Unknown NPY dtype", "NPY shape dimension is negative"} <= kinds


def test_bytes_path_is_accepted(tmp_path):
    p = str(tmp_path / "b.npy")
    npy.save_numpy_to_npy(p.encode(), [1.0, 2.0])
    assert np.array_equal(npy.load_npy_to_numpy(p.encode()), [1.0, 2.0])


# --- every copy priced before it is made ---------------------------------------
#
# Under an address-space cap 150 MB above what the interpreter has mapped,
# holding a 200 MB and a 20 MB NpyArray and a 100 MB buffer: each copy that
# does not fit is refused by name, the 20 MB list of ints at what its slots
# cost (9 bytes a byte with the library's bytes beside it), and input the
# checks refuse keeps its message under the same cap.

MB = 10**6
ONLY_FLOAT64 = "Only Float64 NPY arrays can be converted to numpy arrays; use .data for raw bytes"

UNDER_A_CAP = """
import resource
import numpy as np
from kavil_annex import npy

BIG = npy.load_npy({big!r})
SMALL = npy.load_npy({small!r})
BUFFER = bytearray({buffer_size})
BUFFER[:{head_size}] = {head!r}

def foreign_to_numpy():
    BIG.header.dtype = npy.INT64
    try:
        BIG.to_numpy()
    finally:
        BIG.header.dtype = npy.FLOAT64

def mapped():
    status = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return int(status["VmSize"].split()[0]) << 10

resource.setrlimit(resource.RLIMIT_AS, (mapped() + 150 * 10**6, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""

# (id, call, exception type or "returned", the refusal's need or the exact message)
PRICED = [
    ("load_npy", "npy.load_npy(F8)", "MemoryError", "the NPY data needs 200.0 MB"),
    ("load_npy_to_numpy", "npy.load_npy_to_numpy(F8)", "MemoryError", "the NumPy array needs 200.0 MB"),
    ("load_npy_from_memory", "npy.load_npy_from_memory(BUFFER)", "MemoryError",
     "copying the NPY data needs 100.0 MB"),
    ("NpyArray.to_numpy", "BIG.to_numpy()", "MemoryError", "the NPY data as a NumPy array needs 200.0 MB"),
    ("NpyArray.data", "BIG.data", "MemoryError", "the NPY data as bytes needs 200.0 MB"),
    ("save_npy_to_memory", "npy.save_npy_to_memory(SMALL)", "MemoryError", "the list of NPY bytes needs 180.0 MB"),
    ("load_npy short", "npy.load_npy(SHORT)", "RuntimeError", "NPY data size exceeds buffer size"),
    ("load_npy_to_numpy short", "npy.load_npy_to_numpy(SHORT)", "RuntimeError", "NPY data size exceeds buffer size"),
    ("load_npy_from_memory short", "npy.load_npy_from_memory(memoryview(BUFFER)[:-8])", "RuntimeError",
     "NPY data size exceeds buffer size"),
    ("load_npy_to_numpy foreign", "npy.load_npy_to_numpy(I8)", "RuntimeError", ONLY_FLOAT64),
    ("NpyArray.to_numpy foreign", "foreign_to_numpy()", "RuntimeError", ONLY_FLOAT64),
    ("NpyArray.to_numpy fits", "SMALL.to_numpy()", "returned", ""),
    ("NpyArray.data fits", "SMALL.data", "returned", ""),
]


@pytest.fixture(scope="module")
def priced_outcomes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("priced")
    paths = {name: str(folder / f"{name}.npy") for name in ("big", "small", "f8", "i8", "short")}
    # Sparse files: their zeros cost neither disk nor page cache.
    sparse_npy(paths["big"], "<f8", 25 * MB, 200 * MB)
    sparse_npy(paths["f8"], "<f8", 25 * MB, 200 * MB)
    sparse_npy(paths["small"], "<f8", 2_500_000, 20 * MB)
    sparse_npy(paths["i8"], "<i8", 25 * MB, 200 * MB)
    sparse_npy(paths["short"], "<f8", 25 * MB, 200 * MB - 8)
    head = sparse_npy(folder / "head.npy", "<f8", 12_500_000, 0)
    prelude = UNDER_A_CAP.format(big=paths["big"], small=paths["small"], head=head, head_size=len(head),
                                 buffer_size=len(head) + 100 * MB)
    prelude += "".join(f"{name.upper()} = {paths[name]!r}\n" for name in ("f8", "i8", "short"))
    return run_calls(PRICED, prelude, timeout=120)


@pytest.mark.parametrize("name, call, kind, text", PRICED, ids=[row[0] for row in PRICED])
def test_every_copy_is_priced_after_the_checks(priced_outcomes, name, call, kind, text):
    got_kind, message, _, _ = priced_outcomes[name]
    assert got_kind == kind, message
    if kind == "MemoryError":
        assert re.fullmatch(re.escape(text) + r", more than the \d+\.\d MB available", message), message
    else:
        assert message == text


# --- saves replace the whole file or leave it as it was ------------------------

SAVE_PAST_LIMIT = """
import resource, signal
import numpy as np
from kavil_annex import npy
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write then fails with EFBIG
array = npy.load_npy({big!r})
resource.setrlimit(resource.RLIMIT_FSIZE, (300000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    if {call!r} == "save_npy":
        npy.save_npy({path!r}, array)
    else:
        npy.save_numpy_to_npy({path!r}, np.ones(200000))
    print("saved")
except RuntimeError as e:
    print(e)
"""


def _listing(*folders):
    return {str(f): sorted(os.listdir(f)) for f in folders}


@pytest.mark.parametrize("call", ["save_npy", "save_numpy_to_npy"])
@pytest.mark.parametrize("target", ["file", "link", "new"])
def test_save_failing_past_a_file_size_limit_keeps_the_old_file(tmp_path, call, target):
    data, links = tmp_path / "data", tmp_path / "links"
    data.mkdir()
    links.mkdir()
    old = data / "old.npy"
    np.save(old, np.arange(100000.0))
    before = old.read_bytes()
    assert len(before) == 800128
    big = tmp_path / "big.npy"
    np.save(big, np.ones(200000))
    path = {"file": old, "link": links / "link.npy", "new": data / "new.npy"}[target]
    if target == "link":
        os.symlink(old, path)
    listing = _listing(data, links)

    out = run_python(SAVE_PAST_LIMIT.format(big=str(big), call=call, path=str(path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"Cannot write file: {path}: File too large"
    assert old.read_bytes() == before
    assert _listing(data, links) == listing  # no temporary left behind
    if target == "link":
        assert os.readlink(path) == str(old)


def test_save_replaces_the_file_keeping_mode_and_links(tmp_path):
    target = tmp_path / "a.npy"
    np.save(target, np.zeros(3))
    os.chmod(target, 0o640)
    hard = tmp_path / "hard.npy"
    os.link(target, hard)
    soft = tmp_path / "sub" / "soft.npy"
    soft.parent.mkdir()
    os.symlink(target, soft)
    owner = os.stat(target)

    npy.save_numpy_to_npy(str(target), np.arange(4.0))
    assert np.array_equal(np.load(target), np.arange(4.0))
    st = os.stat(target)
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o640, owner.st_uid, owner.st_gid)
    # A hard link still names the old contents; a symbolic link is followed.
    assert np.array_equal(np.load(hard), np.zeros(3))
    npy.save_npy(str(soft), npy.load_npy(str(hard)))
    assert os.path.islink(soft) and os.readlink(soft) == str(target)
    assert np.array_equal(np.load(target), np.zeros(3))
    assert sorted(os.listdir(tmp_path)) == ["a.npy", "hard.npy", "sub"]
    assert os.listdir(soft.parent) == ["soft.npy"]


def test_new_file_gets_the_usual_mode(tmp_path):
    old = os.umask(0o027)
    try:
        npy.save_numpy_to_npy(str(tmp_path / "n.npy"), [1.0])
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "n.npy").st_mode & 0o7777 == 0o640
    assert os.listdir(tmp_path) == ["n.npy"]


def test_save_where_the_temporary_name_would_be_too_long(tmp_path):
    # The temporary's name is longer than the target's: a path near the
    # 4096-byte limit leaves it no room, and the save writes in place.
    folder = str(tmp_path)
    while len(folder) < 3700:
        folder = os.path.join(folder, "d" * 200)
    folder = os.path.join(folder, "e" * (3950 - len(folder) - 1))
    name = "f" * (4094 - len(folder) - 1)
    os.makedirs(folder)
    path = os.path.join(folder, name)
    assert len(path.encode()) == 4094
    with open(path, "wb") as f:
        np.save(f, np.zeros(2))
    npy.save_numpy_to_npy(path, [7.0, 8.0])
    assert np.array_equal(np.load(path), [7.0, 8.0])
    assert os.listdir(folder) == [name]


# Permission checks do not bind root: the save then runs as nobody, once the
# modules are loaded (nobody may not read the interpreter's files).
UNPRIVILEGED = """
import os
import numpy
from kavil_annex import npy
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
"""
SAVE_ONE = """
from kavil_annex import npy
try:
    npy.save_numpy_to_npy({path!r}, [7.0, 8.0])
    print("saved")
except RuntimeError as e:
    print(e)
"""


@pytest.fixture
def shared_dir():
    """A folder outside pytest's private tree, so that nobody can reach it."""
    d = tempfile.mkdtemp(dir="/tmp")
    os.chmod(d, 0o755)
    yield d
    os.chmod(d, 0o755)
    shutil.rmtree(d)


NEEDS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="needs a second user")


def _give(path, mode, saver_owns):
    os.chmod(path, mode)
    if os.geteuid() == 0 and saver_owns:
        os.chown(path, 65534, 65534)


@pytest.mark.parametrize(
    "case, dir_mode, file_mode, saver_owns_file, outcome",
    [
        # The file may be written but no temporary made beside it: written in place.
        ("read-only-folder", 0o555, 0o644, True, "saved"),
        # A file the saver may not write is not replaced behind its back.
        ("read-only-file", 0o777, 0o444, False, "Cannot open file for writing: {path}"),
        # Another user's writable file: a replacement would belong to the saver
        # (and its group bits to the saver's group), so it is written in place.
        pytest.param("others-file", 0o777, 0o666, False, "saved", marks=NEEDS_ROOT),
        # A sticky folder refuses the rename over another user's file.
        pytest.param("sticky-folder", 0o1777, 0o666, False, "saved", marks=NEEDS_ROOT),
    ],
)
def test_save_where_permissions_refuse_a_replacement(shared_dir, case, dir_mode, file_mode, saver_owns_file,
                                                     outcome):
    path = os.path.join(shared_dir, "x.npy")
    np.save(path, np.zeros(2))
    before = open(path, "rb").read()
    inode = os.stat(path).st_ino
    _give(path, file_mode, saver_owns_file)
    kept = os.stat(path)
    os.chmod(shared_dir, dir_mode)
    out = run_python(SAVE_ONE.format(path=path), prelude=UNPRIVILEGED)
    os.chmod(shared_dir, 0o755)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == outcome.format(path=path)
    assert os.listdir(shared_dir) == ["x.npy"] and os.stat(path).st_ino == inode
    st = os.stat(path)
    assert (st.st_uid, st.st_gid, st.st_mode) == (kept.st_uid, kept.st_gid, kept.st_mode)
    if outcome == "saved":
        assert np.array_equal(np.load(path), [7.0, 8.0])
    else:
        assert open(path, "rb").read() == before


# --- saves keep the file's ACL and extended attributes --------------------------

def posix_acl(*entries):
    """The system.posix_acl_access (or _default) value of entries written as
    getfacl writes them: "user::rw-", "user:65534:rw-", "mask::r--"."""
    tags = {"user": (0x01, 0x02), "group": (0x04, 0x08), "mask": (0x10, None), "other": (0x20, None)}
    items = []
    for entry in entries:
        kind, qualifier, perms = entry.split(":")
        tag, ident = (tags[kind][1], int(qualifier)) if qualifier else (tags[kind][0], 0xFFFFFFFF)
        items.append((tag, ident, sum(bit for bit, c in zip((4, 2, 1), perms) if c != "-")))
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, ident, perm in sorted(items))


# Uid 65534 may write, the owning group only read, anyone else nothing: a
# mode alone (group bits rw, the mask's) would say otherwise.
SHARED_ACL = posix_acl("user::rw-", "user:65534:rw-", "group::r--", "mask::rw-", "other::---")
FOLDER_DEFAULT_ACL = posix_acl("user::rwx", "group::r-x", "group:65533:rwx", "mask::rwx", "other::r-x")
USER_ATTRIBUTES = {"user.provenance": b"run 17", "user.checksum": bytes(range(256)), "user.empty": b""}


def _attributes(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


def _set_attributes(path, attributes):
    try:
        for name, value in attributes.items():
            os.setxattr(path, name, value)
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EPERM):
            pytest.skip(f"{name} cannot be set here: {e}")
        raise
    assert _attributes(path) == attributes | _attributes(path)


def _save(call, path, values):
    if call == "save_npy":
        buf = io.BytesIO()
        np.save(buf, np.asarray(values, dtype=np.float64))
        npy.save_npy(path, npy.load_npy_from_memory(bytearray(buf.getvalue())))
    else:
        npy.save_numpy_to_npy(path, values)


@pytest.mark.parametrize("call", ["save_npy", "save_numpy_to_npy"])
@pytest.mark.parametrize(
    "attributes, folder_acl",
    [
        (USER_ATTRIBUTES, None),
        ({"system.posix_acl_access": SHARED_ACL}, None),
        ({"system.posix_acl_access": SHARED_ACL} | USER_ATTRIBUTES, None),
        pytest.param({"trusted.kavil": b"t", "user.a": b"1"}, None, marks=NEEDS_ROOT),
        # The temporary inherits the folder's default ACL: it loses it where the
        # file has none and takes the file's own otherwise (None: the file was
        # itself made under the default ACL).
        ({}, FOLDER_DEFAULT_ACL),
        ({"user.a": b"1"}, FOLDER_DEFAULT_ACL),
        ({"system.posix_acl_access": SHARED_ACL, "user.a": b"1"}, FOLDER_DEFAULT_ACL),
        (None, FOLDER_DEFAULT_ACL),
    ],
    ids=["user", "acl", "acl-and-user", "trusted", "none-under-default", "user-under-default", "acl-under-default",
         "inherited-acl"],
)
def test_save_keeps_acl_and_extended_attributes(tmp_path, call, attributes, folder_acl):
    folder = tmp_path / "folder"
    folder.mkdir()
    target = folder / "a.npy"
    if attributes is not None:
        np.save(target, np.zeros(3))
        os.chmod(target, 0o640)
    if folder_acl is not None:
        _set_attributes(folder, {"system.posix_acl_default": folder_acl})
    if attributes is None:
        np.save(target, np.zeros(3))
        assert "system.posix_acl_access" in os.listxattr(target)
    else:
        _set_attributes(target, attributes)
    kept, before = _attributes(target), os.stat(target)

    _save(call, str(target), [1.0, 2.0, 3.0, 4.0])
    assert np.array_equal(np.load(target), [1.0, 2.0, 3.0, 4.0])
    after = os.stat(target)
    assert after.st_ino != before.st_ino  # replaced through the temporary
    assert (after.st_mode, after.st_uid, after.st_gid) == (before.st_mode, before.st_uid, before.st_gid)
    assert _attributes(target) == kept
    assert os.listdir(folder) == ["a.npy"]


@pytest.fixture
def ext4_folder(tmp_path):
    """A folder on a small ext4 file system of 1 KiB blocks and 256-byte inodes,
    mounted from an image through a loop device; skips where that cannot be done."""
    if os.geteuid() != 0 or shutil.which("mkfs.ext4") is None:
        pytest.skip("needs root and mkfs.ext4")
    image, mount_point = tmp_path / "ext4.img", tmp_path / "mnt"
    mount_point.mkdir()
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "1024", "-I", "256", "-O", "^has_journal", str(image)],
                          capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"mkfs.ext4 failed: {made.stderr.decode(errors='replace')}")
    mounted = subprocess.run(["mount", "-o", "loop", str(image), str(mount_point)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a loop device here: {mounted.stderr.decode(errors='replace')}")
    try:
        folder = mount_point / "folder"
        folder.mkdir()
        yield folder
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


def _largest_value(path, name):
    """The size of the largest value of `name` that still fits on `path`."""
    fits, refused = 0, 1 << 16
    while refused - fits > 1:
        size = (fits + refused) // 2
        try:
            os.setxattr(path, name, b"v" * size)
            os.removexattr(path, name)
            fits = size
        except OSError as e:
            if e.errno not in (errno.ENOSPC, errno.E2BIG):
                raise
            refused = size
    return fits


@pytest.mark.parametrize("call", ["save_npy", "save_numpy_to_npy"])
def test_full_attribute_space_under_a_default_acl_keeps_the_rename_path(ext4_folder, call):
    # The target has no ACL and its attribute space is full: one value fills
    # the attribute block, a small one the inode's own area.  The temporary
    # inherits the folder's default ACL, which must go before the target's
    # attributes can fit; set first, they did not, and the save wrote in place.
    target = ext4_folder / "a.npy"
    np.save(target, np.zeros(3))
    _set_attributes(ext4_folder, {"system.posix_acl_default": FOLDER_DEFAULT_ACL})
    os.setxattr(target, "user.big", b"b" * _largest_value(target, "user.big"))
    os.setxattr(target, "user.small", b"s" * _largest_value(target, "user.small"))
    assert len(os.getxattr(target, "user.big")) > 512 and len(os.getxattr(target, "user.small")) > 0
    kept, before = _attributes(target), os.stat(target)

    _save(call, str(target), [1.0, 2.0])
    assert np.array_equal(np.load(target), [1.0, 2.0])
    after = os.stat(target)
    assert after.st_ino != before.st_ino  # replaced through the temporary
    assert (after.st_mode, after.st_uid, after.st_gid) == (before.st_mode, before.st_uid, before.st_gid)
    assert _attributes(target) == kept
    assert os.listdir(ext4_folder) == ["a.npy"]


@pytest.mark.parametrize("call", ["save_npy", "save_numpy_to_npy"])
def test_a_replacement_needs_room_for_the_old_and_the_new_copy(ext4_folder, call):
    target = ext4_folder / "a.npy"
    st = os.statvfs(ext4_folder)
    values = int(st.f_bfree * st.f_frsize * 0.6) // 8  # the new copy cannot fit beside the old
    np.save(target, np.zeros(values))
    with pytest.raises(RuntimeError) as e:
        _save(call, str(target), np.ones(values))
    assert str(e.value) == f"Cannot write file: {target}: No space left on device"
    assert np.array_equal(np.load(target), np.zeros(values))
    assert os.listdir(ext4_folder) == ["a.npy"]
    np.save(target, np.ones(values))  # in place, NumPy's save fits


# Checks, as another user, which of read and write that user may open the file for.
PROBE_ACCESS = """
import os
os.setgroups([])
os.setgid({gid})
os.setuid({uid})
for mode in ("rb", "r+b"):
    try:
        open({path!r}, mode).close()
        print("yes", end=" ")
    except PermissionError:
        print("no", end=" ")
"""


@NEEDS_ROOT
def test_acl_decides_who_may_write_after_a_save(shared_dir):
    path = os.path.join(shared_dir, "x.npy")
    np.save(path, np.zeros(2))
    os.chown(path, 0, 65533)
    _set_attributes(path, {"system.posix_acl_access": SHARED_ACL})
    npy.save_numpy_to_npy(path, [7.0, 8.0])
    # The named user may write; a member of the owning group, which the ACL
    # limits to reading, may not, nor may anyone else read.
    for uid, gid, access in [(65534, 65534, "yes yes"), (65532, 65533, "yes no"), (65531, 65531, "no no")]:
        out = run_python(PROBE_ACCESS.format(uid=uid, gid=gid, path=path))
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == access, (uid, gid)
    assert np.array_equal(np.load(path), [7.0, 8.0])


@NEEDS_ROOT
@pytest.mark.parametrize(
    "attributes, replaced",
    [
        # The file's owner may set its ACL and user attributes: replaced.
        ({"system.posix_acl_access": SHARED_ACL} | USER_ATTRIBUTES, True),
        # Only a privileged process may set security.*: written in place.
        ({"security.kavil": b"label", "user.a": b"1"}, False),
    ],
    ids=["acl-and-user", "security"],
)
def test_unprivileged_save_keeps_attributes_or_writes_in_place(shared_dir, attributes, replaced):
    path = os.path.join(shared_dir, "x.npy")
    np.save(path, np.zeros(2))
    os.chown(path, 65534, 65534)
    _set_attributes(path, attributes)
    kept, before = _attributes(path), os.stat(path)
    os.chmod(shared_dir, 0o777)
    out = run_python(SAVE_ONE.format(path=path), prelude=UNPRIVILEGED)
    os.chmod(shared_dir, 0o755)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "saved"
    assert np.array_equal(np.load(path), [7.0, 8.0])
    after = os.stat(path)
    assert (after.st_ino != before.st_ino) == replaced
    assert (after.st_mode, after.st_uid, after.st_gid) == (before.st_mode, before.st_uid, before.st_gid)
    assert _attributes(path) == kept
    assert os.listdir(shared_dir) == ["x.npy"]


# --- folders that would keep a temporary ---------------------------------------

FS_IOC_GETFLAGS, FS_IOC_SETFLAGS = 0x80086601, 0x40086602
FS_IMMUTABLE_FL, FS_APPEND_FL = 0x10, 0x20


@contextlib.contextmanager
def folder_flag(folder, flag):
    """The folder with `flag` (chattr +a or +i) set for the block; skips where
    it cannot be set."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, bytes(4)))[0]
        try:
            fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags | flag))
        except OSError as e:
            pytest.skip(f"cannot set the folder's flag: {e}")
        try:
            yield
        finally:
            fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags))
    finally:
        os.close(fd)


@pytest.mark.parametrize("call", ["save_npy", "save_numpy_to_npy"])
@pytest.mark.parametrize(
    "flag, target, outcome",
    [
        (FS_APPEND_FL, "file", "saved"),
        (FS_APPEND_FL, "new", "saved"),
        # A link elsewhere to a file in the folder: the file's folder counts.
        (FS_APPEND_FL, "link", "saved"),
        (FS_IMMUTABLE_FL, "file", "saved"),
        (FS_IMMUTABLE_FL, "new", "Cannot open file for writing: {path}"),
    ],
    ids=["append-only-file", "append-only-new", "append-only-link", "immutable-file", "immutable-new"],
)
def test_save_in_a_folder_that_keeps_its_entries_leaves_no_temporary(tmp_path, call, flag, target, outcome):
    folder, links = tmp_path / "folder", tmp_path / "links"
    folder.mkdir()
    links.mkdir()
    old = folder / "old.npy"
    np.save(old, np.zeros(2))
    inode = os.stat(old).st_ino
    path = {"file": old, "new": folder / "new.npy", "link": links / "link.npy"}[target]
    if target == "link":
        os.symlink(old, path)
    listing = _listing(folder, links)
    with folder_flag(folder, flag):
        try:
            _save(call, str(path), [7.0, 8.0])
            result = "saved"
        except RuntimeError as e:
            result = str(e)
        after = _listing(folder, links)
    assert result == outcome.format(path=path)
    if target == "new" and outcome == "saved":
        listing[str(folder)] = ["new.npy", "old.npy"]
    assert after == listing
    if outcome == "saved":
        assert np.array_equal(np.load(path), [7.0, 8.0])
    assert os.stat(old).st_ino == inode
    if target == "link":
        assert os.readlink(path) == str(old)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None, reason="needs root and unshare")
def test_save_over_a_bind_mounted_file_writes_in_place(tmp_path):
    # A file mounted over another cannot be renamed over (EBUSY): the save
    # writes through the mount, into the mounted file.
    source, target = tmp_path / "source.npy", tmp_path / "target.npy"
    np.save(source, np.zeros(2))
    np.save(target, np.ones(2))
    script = SAVE_ONE.format(path=str(target))
    out = subprocess.run(["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && exec "$3" -c "$4"', "sh",
                          str(source), str(target), sys.executable, script], capture_output=True, text=True,
                         timeout=60)
    if "mount" in out.stderr:
        pytest.skip("bind mounts are not allowed here: " + out.stderr.strip())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "saved"
    assert np.array_equal(np.load(source), [7.0, 8.0])
    assert np.array_equal(np.load(target), np.ones(2))
    assert sorted(os.listdir(tmp_path)) == ["source.npy", "target.npy"]


# --- malformed input, in a subprocess -----------------------------------------

OK_HEADER = "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }\n"


def _later_version_file(version):
    buf = io.BytesIO()
    np.lib.format.write_array(buf, np.zeros(3), version=version)
    return buf.getvalue()


def _version2_with_early_newline():
    # A newline two bytes before the end of the real header: read with the
    # 1.0 layout it would be found, and the data taken two bytes early.
    text = b"{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }\n"
    text += b" " * ((-(12 + len(text) + 1)) % 64) + b"\n"
    return MAGIC + b"\x02\x00" + len(text).to_bytes(4, "little") + text + np.array([1.0, 2.0, 3.0]).tobytes()


# Most of these headers also lack fortran_order: a header refused before the
# header rules keeps its refusal, type and text.
MALFORMED = [
    ("empty", b"", "RuntimeError", "NPY buffer too small for header"),
    ("nine-bytes", MAGIC + b"\x01\x00\x00", "RuntimeError", "NPY buffer too small for header"),
    ("magic", b"\x93NUMPX\x01\x00" + npy_bytes(OK_HEADER)[8:], "RuntimeError", "Invalid NPY magic number"),
    ("header-length", npy_bytes(OK_HEADER, length=len(OK_HEADER) + 1), "RuntimeError",
     "NPY header length exceeds buffer size"),
    ("no-newline", npy_bytes("{'descr': '<f8', 'shape': (1,)}", b"\x00" * 8), "ValueError", "string too long"),
    ("65k-unterminated", npy_bytes("{'descr': '<f8', 'shape': (1," + " " * 65500, b"\x00" * 64),
     "ValueError", "string too long"),
    ("version-2", _later_version_file((2, 0)), "RuntimeError", "Unsupported NPY format version 2.0"),
    ("version-3", _later_version_file((3, 0)), "RuntimeError", "Unsupported NPY format version 3.0"),
    ("version-2-early-newline", _version2_with_early_newline(), "RuntimeError", "Unsupported NPY format version 2.0"),
    ("version-1.1", MAGIC + b"\x01\x01" + bytes(npy_bytes(OK_HEADER, b"\x00" * 16)[8:]), "RuntimeError",
     "Unsupported NPY format version 1.1"),
    ("version-0", MAGIC + b"\x00\x00" + bytes(_later_version_file((2, 0))[8:]), "RuntimeError",
     "Unsupported NPY format version 0.0"),
    ("big-endian", npy_bytes("{'descr': '>f8', 'shape': (1,)}\n", b"\x00" * 8), "RuntimeError",
     "Big-endian NPY files are not supported"),
    ("unknown-dtype", npy_bytes("{'descr': '|u1', 'shape': (1,)}\n", b"\x00" * 8), "RuntimeError",
     "Unknown NPY dtype: |u1"),
    ("half", npy_bytes("{'descr': '>f2', 'shape': (1,)}\n", b"\x00" * 8), "RuntimeError",
     "Unknown NPY dtype: >f2"),
    ("structured", npy_bytes("{'descr': [('a', '<f8')], 'shape': (1,)}\n", b"\x00" * 8), "RuntimeError",
     "NPY descr must be a single quoted type string"),
    ("shape-letters", npy_bytes("{'descr': '<f8', 'shape': (abc,)}\n"), "ValueError", "invalid stoull argument"),
    ("shape-64-bits", npy_bytes("{'descr': '<f8', 'shape': (18446744073709551616,)}\n"), "IndexError",
     "stoull argument out of range"),
    ("shape-negative", npy_bytes("{'descr': '<f8', 'shape': (-1,)}\n", b"\x00" * 64), "RuntimeError",
     "NPY shape dimension is negative: -1"),
    # Quoted bytes that are not UTF-8 come back escaped, valid UTF-8 as it is.
    ("dtype-not-utf8", npy_bytes("{'descr': '<\xff\xfe', 'shape': (1,)}\n", b"\x00" * 8), "RuntimeError",
     "Unknown NPY dtype: <\\xff\\xfe"),
    ("dtype-utf8", npy_bytes("{'descr': '\xc3\xa9', 'shape': (1,)}\n", b"\x00" * 8), "RuntimeError",
     "Unknown NPY dtype: \u00e9"),
    ("shape-negative-not-utf8", npy_bytes("{'descr': '<f8', 'shape': (-5\xe9\x80,)}\n"), "RuntimeError",
     "NPY shape dimension is negative: -5\\xe9\\x80"),
    ("count-overflow", npy_bytes("{'descr': '<f8', 'shape': (2305843009213693952,)}\n", b"\x00" * 64),
     "RuntimeError", "NPY array size overflows 64 bits"),
    ("product-overflow", npy_bytes("{'descr': '<i4', 'shape': (4294967296, 4294967296)}\n"), "RuntimeError",
     "NPY array size overflows 64 bits"),
    ("short-data", npy_bytes(OK_HEADER, b"\x00" * 15), "RuntimeError", "NPY data size exceeds buffer size"),
]


@pytest.fixture(scope="module")
def malformed_outcomes():
    out = run_loaders({"cases": [raw.hex() for _, raw, _, _ in MALFORMED]})
    return {"fifo": out["fifo"], **{m[0]: outcome for m, outcome in zip(MALFORMED, out["cases"])}}


@pytest.mark.parametrize("name, raw, kind, message", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_input_is_refused_with_its_message(malformed_outcomes, name, raw, kind, message):
    memory, file, to_numpy = malformed_outcomes[name]
    assert memory == [kind, message]
    assert file == [kind, message]
    assert to_numpy == [kind, message]


def test_fifo_is_refused_without_blocking(malformed_outcomes):
    for kind, message in malformed_outcomes["fifo"]:
        assert kind == "RuntimeError" and message.startswith("Cannot open file for reading: ")
