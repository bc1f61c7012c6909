"""Writes the seed corpora (corpus/<target>/) from the golden byte strings of
the C++ and Python tests.  Run it again after adding a golden case; libFuzzer
only reads these folders (new inputs go under build/fuzz/).  Needs the built
modules (make build): the artifact layouts come from the Python tests' helpers."""
import pathlib
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
# The artifact and summary layouts, written with struct by the Python tests.
sys.path.insert(0, str(HERE.parent / "python" / "annex" / "serialization"))
from conftest import LEGACY, block, extended, summary, summary_extension, text_field  # noqa: E402

NPY_MAGIC = b"\x93NUMPY\x01\x00"
FLAT_MAGIC = bytes([0x31, 0x4C, 0x42, 0x46])
ARROW_MAGIC = bytes([0xFF, 0xFF]) + b"ARROW0"


def le32(n):
    return n.to_bytes(4, "little")


def word(major, minor, patch):
    return bytes([0, patch, minor, major])


def npy_file(text, data=b""):
    """Header text padded as the writer pads it, so the data start at 64."""
    raw = text.encode("latin-1")
    raw += b" " * ((64 - (10 + len(raw) + 1) % 64) % 64) + b"\n"
    return NPY_MAGIC + len(raw).to_bytes(2, "little") + raw + data


def npy_padded(text, length, data=b""):
    """Header text padded with spaces to a header length of exactly `length`."""
    raw = text.encode("latin-1")
    raw += b" " * (length - len(raw) - 1) + b"\n"
    return NPY_MAGIC + len(raw).to_bytes(2, "little") + raw + data


def npy_header(shape, descr="<f8", fortran=False):
    dims = ", ".join(str(d) for d in shape) + ("," if len(shape) == 1 else "")
    return f"{{'descr': '{descr}', 'fortran_order': {fortran}, 'shape': ({dims}), }}"


def flat(payload, version=(1, 0, 0)):
    return FLAT_MAGIC + word(*version) + le32(len(payload)) + payload


def arrow(payload, version=(1, 0, 0)):
    return ARROW_MAGIC + word(*version) + payload


def metadata_text(name="default", version="1.0.0", low="1.0.0", high="1.0.0", description=""):
    return (f'{{"schema_name":"{name}","version":"{version}","min_compatible":"{low}",'
            f'"max_compatible":"{high}","description":"{description}"}}').encode("latin-1")


def wrapped(text, frame):
    return le32(len(text)) + text + frame


REGISTERED = [
    block(type_=b"PH5", variant=b"witness", highdim=1, dim=5,
          extensions=(b"highdim_betti_top8", b"highdim_lifetime_stats")),
    block(type_=b"PH6", variant=b"hierarchical", highdim=1, dim=6,
          extensions=(b"highdim_betti_top8", b"highdim_lifetime_stats", b"dimension_complexity")),
    block(type_=b"CompactSummary", variant=b"default_value", highdim=1, dim=8,
          extensions=(b"highdim_betti_top8", b"highdim_lifetime_stats", b"budget_utilization")),
]
FULL_SUMMARY = summary(entries=[(i, 2 * i, 200, 3 * i) for i in range(10)], shorts=range(5),
                       pairs=[(i, i + 1) for i in range(10)], extension=summary_extension(range(8)))

HEADERS = [
    npy_header((3, 4)), npy_header((5,)), npy_header(()), npy_header((2,), "<u4", True),
    "{'shape':(2,3),'fortran_order':True,'descr':'<u8'}", "{'shape'\t:\t(\t2 ,\t3\t) }",
    "{'shape': (2,\r3), 'shape': (4,)}", "{'shape': ((2), 3)}", "{'shape': (7L, +8)}",
    "{'fortran_order': maybe, 'fortran_order': True}", "{'shape': (,,4,,)}", "{'shape': (1, 2",
    "{'shape': (18446744073709551615, -0)}", "{'shape': (-3,)}", "{'descr': [('a', '<f8')]}",
    "{'descr': '>i4'}", "{'descr': 'float64'}", "{\"descr\": '<i4'}", "",
]

# NumPy's header for a (3, 4) float64 array with one byte changed, and
# headers NumPy reads that the rules refuse or read across lines.
NUMPY_3X4 = npy_header((3, 4))
DAMAGED = {
    "xhape": NUMPY_3X4.replace("'shape'", "'xhape'"),
    "no_shape": "{'descr': '<f8', 'fortran_order': False, }",
    "repeated_shape": NUMPY_3X4[:-1] + "'shape': (12,), }",
    "key_in_comment": "{'descr': '<f8', 'fortran_order': False, # 'shape': (12,),\n 'shape': (3, 4), }",
    "hex_dimension": NUMPY_3X4.replace("(3, 4)", "(0xc,)"),
    "leading_zero": NUMPY_3X4.replace("(3, 4)", "(3,04)"),
    "fortran_order_int": NUMPY_3X4.replace("False", "0"),
    "text_after": NUMPY_3X4 + " # 'shape': (12,)",
    "line_breaks": "{'descr': '<f8',\n 'fortran_order': False,\r\n 'shape': (3,\r 4), }",
    "python2": NUMPY_3X4.replace("(3, 4)", "(3L, 4L)"),
    "no_comma": NUMPY_3X4.replace("(3, 4)", "(12)"),
}

# Keys repeated across a whole 16-bit header, none of them completed: a scan
# that starts over at every repetition takes seconds on each and times out
# under `make fuzz`.
REPEATED = {
    "open_shape": "'shape': (",
    "open_shape_digits": "'shape': (1, 2, ",
    "double_quoted_shape": '"shape": (',
    "spaced_shape": "'shape'  :  (  ",
    "fortran_order": "'fortran_order': ",
}


def repeated(unit, tail="", length=0xFFFF - 1):
    return (unit * (length // len(unit)))[: length - len(tail)] + tail


SEEDS = {
    # The long seeds lift libFuzzer's input length limit to a full 16-bit header.
    "npy_header": {**{f"header_{i:02d}": h.encode("latin-1") for i, h in enumerate(HEADERS)},
                   "many_dimensions": npy_header((1,) * 21000).encode("latin-1"),
                   **{f"damaged_{name}": h.encode("latin-1") for name, h in DAMAGED.items()},
                   **{f"repeated_{name}": repeated(unit).encode("latin-1") for name, unit in REPEATED.items()},
                   # Every try fails only at the last byte, after a line break.
                   "repeated_open_shape_break": repeated("'shape': (", "\nx").encode("latin-1")},
    "npy_load": {
        "float64_3x4": npy_file(npy_header((3, 4)), bytes(range(96))),
        "int64_2x3": npy_file(npy_header((2, 3), "<i8"), bytes(range(48))),
        "float32_3": npy_file(npy_header((3,), "<f4"), b"\xab" * 12),
        "uint32_fortran": npy_file(npy_header((2,), "<u4", True), b"\x01\x00\x00\x00\x02\x00\x00\x00"),
        "scalar": npy_file(npy_header(()), b"\x00" * 8),
        "empty_dimension": npy_file("{'descr': '<f8', 'shape': (0, 9223372036854775808)}"),
        "two_headers": NPY_MAGIC + b"\x40\x00" + b"{'descr': '<i4', 'shape': (1,)}\n{'descr': '<f8', 'shape': (9,)}"
        + b"\x07\x00\x00\x00",
        "product_overflow": npy_file("{'descr': '<i4', 'shape': (4294967296, 4294967296)}"),
        "longest_header": npy_padded(npy_header((2,)), 0xFFFF, b"\x01" * 16),
        "unterminated_65k": NPY_MAGIC + b"\xff\xff" + b"{'descr': '<f8', 'shape': (1," + b" " * 65505 + b"\x00" * 64,
        "no_newline": NPY_MAGIC + b"\x1f\x00" + b"{'descr': '<f8', 'shape': (1,)}" + b"\x00" * 8,
        **{f"repeated_{name}": npy_padded(repeated(unit, length=0xFFFF - 2), 0xFFFF, b"\x00" * 8)
           for name, unit in REPEATED.items()},
        **{f"damaged_{name}": npy_file(h, bytes(range(96))) for name, h in DAMAGED.items()},
        "minor_version_1": NPY_MAGIC[:-1] + b"\x01" + npy_file(NUMPY_3X4, bytes(range(96)))[8:],
        "repeated_open_shape_cr": npy_padded(repeated("'shape': (1", "\rx", 0xFFFF - 2), 0xFFFF, b"\x00" * 8),
    },
    "frame_flatbuffers": {
        "abc": flat(b"abc"), "abc_1_2_3": flat(b"abc", (1, 2, 3)), "empty": flat(b""),
        "length_300": flat(b"\x07" * 300), "trailing": flat(b"abc") + b"\xee\xff",
        "length_beyond": FLAT_MAGIC + word(1, 0, 0) + b"\xff\xff\xff\xff",
    },
    "frame_arrow": {
        "abc": arrow(b"abc"), "empty_1_2_3": arrow(b"", (1, 2, 3)), "trailing": arrow(b"abc") + b"\xee\xff",
    },
    "frame_passthrough": {"abc": b"abc", "flat_abc": flat(b"abc")},
    "metadata_wrapper": {
        "default_flat": wrapped(metadata_text(), flat(b"abc")),
        "default_arrow": wrapped(metadata_text(), arrow(b"abc")),
        "prefixes_flat": wrapped(metadata_text("prefixes"), flat(b"\x09\x08\x07")),
        "escapes": wrapped(metadata_text(
            'q\\"b\\\\t\\t\\u0001\\u000B\\u001F/\x7f\xc3\xa9', "1.2.3", "1.0.0", "1.9.9",
            "nul\\u0000end\\b\\f\\n\\r\\u20AC"), flat(b"")),
        "bad_members": wrapped(
            b'{"schema_name": "spaced","version":"1.x","min_compatible":"1.2.3",'
            b'"max_compatible":"\\uD834","description":"d"}', arrow(b"x")),
    },
    "artifact": {
        "abc": extended(block(type_=b"PH5PH6", variant=b"default"), b"abc"),
        "legacy": LEGACY + b"payload", "legacy_alone": LEGACY,
        "length_33": extended(block(type_=b"X"), b"tail", length=33),
        "full_block": extended(block(type_=b"T", variant=b"v" * 95)),
        "length_32": extended(block(), length=32),
        **{f"registered_{i}": extended(b, summary()) for i, b in enumerate(REGISTERED)},
        "summary_ph6": extended(block(minimum=(1, 2, 0), type_=b"PH6", dim=6), FULL_SUMMARY),
        "legacy_summary": LEGACY + summary(extension=summary_extension()),
    },
    "artifact_metadata": {
        "default": block(), "default_padded": block() + bytes(96), "cut_31": block()[:31],
        **{f"registered_{i}": b for i, b in enumerate(REGISTERED)},
        "count_2_one_field": block()[:-2] + b"\2\0" + text_field(b"a"),
        "longest_type": block(type_=b"t" * 65535, variant=b"v", highdim=7),
    },
    "compact_summary": {
        "default": summary(), "extension": summary(extension=summary_extension()), "full": FULL_SUMMARY,
        "flags_2": summary(entries=[(1, 2, 3, 4)], pairs=[(5, 6)], extension=b"\0" + b"\0" * 192 + b"\2" + b"\0" * 21),
        "count_11": bytes([11]) + bytes(200), "trailing": summary() + b"\xee\xff",
    },
    "migrator": {
        "legacy_abc": LEGACY + b"abc", "legacy_alone": LEGACY, "legacy_hex": LEGACY + b"0aFF", "short": b"15H",
        "migrated": extended(block(type_=b"migrated", variant=b"legacy"), b"abc"),
        **{f"registered_{i}": extended(b) for i, b in enumerate(REGISTERED)},
    },
    # Presence mask (bit k: key k; bits 5-6: the context's minor; bit 7: the
    # type key allowed), then the five values separated by 0x1F.
    "context_options": {f"options_{i:02d}": bytes([mask]) + b"\x1f".join(values) for i, (mask, values) in enumerate([
        (0x1F, [b"6", b"yes", b"PH6", b"hierarchical", b"betti"]),
        (0x83, [b"  +400xyz", b"TRUE", b"", b"", b""]),
        (0x01, [b"-4294967295", b"True"]), (0x01, [b"4294967296"]), (0x01, [b"abc"]), (0x01, [b" \t\n-1"]),
        (0x01, [b"12\x0034"]), (0x01, [b"\x0012"]), (0x03, [b"", b"1"]), (0x9E, [b"", b"true", b"T", b"v", b"e"]),
        (0x01, [b"000000000000000000000000255"]), (0x01, [b"+-1"]),
    ])},
    "schema_version": {f"version_{i:02d}": t.encode("latin-1") for i, t in enumerate([
        "1.2.3", "0.0.0", "01.002.0003", "4294967295.4294967295.4294967295", "00000000004294967295.7.8",
        "", "4294967296.9.9", "9.9.42949672950", "9.9", "9.9.9.9", " 9.9.9", "9.9.9\n", "9.-9.9", "9..9",
        "9.9\x00.9",
    ])},
}

for target, seeds in SEEDS.items():
    folder = HERE / "corpus" / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
