"""PH5PH6SchemaSerializer of kavil_annex.serialization: writing and reading PH5/PH6 artifacts."""
import os

import pytest

from conftest import run_python
from .conftest import EXTENDED, LEGACY, block, context, extended, meta, summary, summary_extension
from kavil_annex import serialization as ser

SV = ser.SchemaVersion
Meta = ser.PH5PH6ArtifactMetadata
HERE = os.path.dirname(os.path.abspath(__file__))

# The artifact of b"abc" under the default schema.
ABC = extended(block(type_=b"PH5PH6", variant=b"default"), b"abc")


@pytest.fixture
def s():
    return ser.PH5PH6SchemaSerializer()


def header_of(artifact):
    """The record parsed from an artifact's header."""
    m = Meta()
    assert m.deserialize_metadata(artifact[5 : 5 + artifact[4]])
    return m


def failure(prefix):
    return pytest.raises(RuntimeError, match=f"^{prefix} failed: 1025$")


def test_abc_is_the_136_byte_golden_artifact(s):
    out = s.serialize(b"abc", context())
    assert len(out) == 136 and out == ABC
    assert out[:5] == b"25HP\x80" and len(block(type_=b"PH5PH6", variant=b"default")) == 45
    assert out[5 + 45 : 133] == bytes(83)
    assert s.deserialize(ABC, context()) == b"abc"


def test_names_and_versions(s):
    assert s.get_format_name() == "PH5PH6SchemaSerializer"
    assert (s.get_schema_version().to_string(), s.get_min_compatible_version().to_string()) == ("1.1.0", "1.0.0")
    assert s.get_schema_version() is not s.get_schema_version()


@pytest.mark.parametrize("version, expected", [((1, 0, 0), True), ((1, 99, 7), True), ((1, 4294967295, 0), True),
                                               ((0, 9, 9), False), ((2, 0, 0), False), ((0, 0, 0), False)])
def test_version_compatibility(s, version, expected):
    assert s.is_version_compatible(SV(*version)) is expected


@pytest.mark.parametrize("ctx", [context(ser.ARROW), context(ser.SerializationFormat(9)), context(version=(2, 0, 0)),
                                 context(version=(0, 1, 0))])
def test_wrong_context_fails_every_operation_with_1025(s, ctx):
    with failure("PH5PH6 serialization"):
        s.serialize(b"abc", ctx)
    with failure("PH5PH6 deserialization"):
        s.deserialize(ABC, ctx)
    with failure("PH5 artifact serialization"):
        s.serialize_ph5_artifact(b"", meta(), ctx)
    with failure("PH6 artifact serialization"):
        s.serialize_ph6_artifact(b"", meta(), ctx)
    with failure("CompactSummary deserialization"):
        s.deserialize_compact_summary(LEGACY + summary(), ctx)


def test_context_version_becomes_the_minimum(s):
    out = s.serialize(b"", context(version=(1, 7, 3)))
    assert out == extended(block(minimum=(1, 7, 3), type_=b"PH5PH6", variant=b"default"))
    # Minor and patch of the context are not compared when reading.
    assert s.deserialize(out, context(version=(1, 0, 0))) == b""


@pytest.mark.parametrize(
    "options, fields",
    [
        ({"artifact_type": ""}, {"type_": b"PH5PH6"}),
        ({"artifact_type": "X"}, {"type_": b"X"}),
        ({"algorithm_variant": "witness"}, {"variant": b"witness"}),
        ({"has_highdim_extension": "yes"}, {"highdim": 1}),
        ({"has_highdim_extension": "True", "max_supported_dimension": "4"}, {"dim": 4}),
        ({"max_supported_dimension": "400"}, {"dim": 255}),
        ({"max_supported_dimension": " +6 dims"}, {"dim": 6}),
        ({"max_supported_dimension": "-1"}, {"dim": 255}),
        ({"extension_field": "budget"}, {"extensions": (b"budget",)}),
        ({"extension_field": "", "other": "ignored"}, {}),
    ],
)
def test_options_override_the_written_metadata(s, options, fields):
    want = {"type_": b"PH5PH6", "variant": b"default", **fields}
    assert s.serialize(b"p", context(**options)) == extended(block(**want), b"p")


def test_extension_flag_below_dimension_five_is_refused(s):
    with failure("PH5PH6 serialization"):
        s.serialize(b"", context(has_highdim_extension="yes", max_supported_dimension="4"))
    assert s.serialize(b"", context(has_highdim_extension="1", max_supported_dimension="5"))


@pytest.mark.parametrize("text", ["abc", "", "4294967296", "-4294967296", "99999999999999999999"])
def test_unreadable_dimension_writes_one_error_line_and_keeps_five(s, capfd, text):
    out = s.serialize(b"", context(max_supported_dimension=text))
    err = capfd.readouterr().err
    assert err.startswith("error: ") and err.count("\n") == 1 and err.endswith("\n")
    assert header_of(out).max_supported_dimension == 5


def test_over_long_option_is_refused_with_an_error_line(s, capfd):
    with failure("PH5PH6 serialization"):
        s.serialize(b"", context(artifact_type="t" * 65536))
    assert capfd.readouterr().err == "error: PH5/PH6 metadata string exceeds uint16 length field\n"
    # A block just past 128 bytes is refused without a line.
    with failure("PH5PH6 serialization"):
        s.serialize(b"", context(algorithm_variant="v" * 91))
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("kind, label", [("ph5", b"PH5"), ("ph6", b"PH6")])
def test_ph5_and_ph6_artifacts_label_the_callers_record(s, kind, label):
    m = meta(schema_version=SV(3, 3, 3), artifact_type="ignored", algorithm_variant="witness",
             extension_fields=["e"], max_supported_dimension=5, deprecated_fields=["d"])
    ctx = context(version=(1, 2, 0), artifact_type="Y", algorithm_variant="no", max_supported_dimension="9")
    out = getattr(s, f"serialize_{kind}_artifact")(b"xyz", m, ctx)
    dim = 6 if kind == "ph6" else 5
    assert out == extended(block(minimum=(1, 2, 0), type_=label, variant=b"witness", dim=dim, extensions=(b"e",)),
                           b"xyz")
    assert m.artifact_type == "ignored"  # the caller's record is not changed


@pytest.mark.parametrize("dim, stored", [(0, 6), (3, 6), (6, 6), (9, 9)])
def test_ph6_raises_the_dimension_to_six(s, dim, stored):
    out = s.serialize_ph6_artifact(b"", meta(max_supported_dimension=dim), context())
    assert header_of(out).max_supported_dimension == stored


def test_ph5_refusals(s):
    with failure("PH5 artifact serialization"):
        s.serialize_ph5_artifact(b"", meta(has_highdim_extension=True, max_supported_dimension=4), context())
    with failure("PH5 artifact serialization"):
        s.serialize_ph5_artifact(b"", meta(algorithm_variant="v" * 94), context())
    # One byte shorter fills the header exactly.
    out = s.serialize_ph5_artifact(b"", meta(algorithm_variant="v" * 93), context())
    assert len(out) == 133 and out[5:133] == block(type_=b"PH5", variant=b"v" * 93)
    # A PH6 artifact is never refused on the dimension ground.
    assert s.serialize_ph6_artifact(b"", meta(has_highdim_extension=True, max_supported_dimension=4), context())


@pytest.mark.parametrize(
    "data, payload",
    [
        (LEGACY + b"payload", b"payload"),
        (LEGACY, b""),
        (extended(block(type_=b"X"), length=33) + b"tail", b"tail"),
        (extended(block(type_=b"T", variant=b"v" * 95)), b""),  # the block fills the whole header
        (extended(block(type_=b"PH5PH6"), b"\x00\xff", length=128), b"\x00\xff"),
    ],
)
def test_readable_artifacts(s, data, payload):
    assert s.deserialize(data, context()) == payload


def test_header_of_length_33_puts_the_payload_at_38(s):
    data = extended(block(type_=b"X"), b"PAY", length=33)
    assert data[38:] == b"PAY"
    assert s.deserialize(data, context()) == b"PAY"


@pytest.mark.parametrize(
    "data",
    [
        b"", b"25H", b"15H", EXTENDED, EXTENDED + b"\x80", b"35HP" + bytes(200), b"\x00" * 200,
        extended(block(), length=32),  # the smallest header cannot hold a type
        extended(block(type_=b"X")[:-1], length=32),
        extended(block(type_=b"X"), length=31),
        EXTENDED + bytes([129]) + block(type_=b"X").ljust(129, b"\0"),
        EXTENDED + b"\xff" + block(type_=b"X").ljust(255, b"\0"),
        extended(block(type_=b"X"))[:132],  # header not whole
        extended(block(version=(0, 1, 0), type_=b"X")),  # major 0
        extended(block(minimum=(0, 1, 0), type_=b"X")),
        extended(block(type_=b"X", extensions=(b"a", b"b"))[:-2], length=37),  # the block does not parse
    ],
)
def test_unreadable_artifacts_fail_with_1025(s, data):
    with failure("PH5PH6 deserialization"):
        s.deserialize(data, context())


def test_compact_summary_from_python(s):
    # No Python object converts to a CompactSummary.
    for value in (None, object(), b"", {}):
        with pytest.raises(TypeError):
            s.serialize_compact_summary(value, meta(), context())
    with failure("CompactSummary deserialization"):
        s.deserialize_compact_summary(LEGACY + summary()[:-1], context())
    with failure("CompactSummary deserialization"):
        s.deserialize_compact_summary(extended(block(type_=b"PH6"), bytes([11]) + bytes(60)), context())
    # A readable summary cannot be handed to Python: the binding layer's
    # RuntimeError, with no Python error left pending behind it.
    for good in (LEGACY + summary(), extended(block(type_=b"PH6"), summary(extension=summary_extension((1, 2))))):
        with pytest.raises(RuntimeError) as info:
            s.deserialize_compact_summary(good, context())
        assert "argument '0'" in str(info.value) and "CompactSummary deserialization" not in str(info.value)
        assert info.value.__context__ is None and info.value.__cause__ is None
        assert s.deserialize(ABC, context()) == b"abc"


@pytest.mark.parametrize("data", [bytearray(b"abc"), memoryview(b"abc"), "abc", [97, 98, 99]])
def test_byte_arguments_are_bytes_only(s, data):
    for call in (lambda: s.serialize(data, context()), lambda: s.deserialize(data, context()),
                 lambda: s.serialize_ph5_artifact(data, meta(), context()),
                 lambda: s.deserialize_compact_summary(data, context())):
        with pytest.raises(TypeError):
            call()


SWEEPS = """
import sys
sys.path.insert(0, {here!r})
from conftest import LEGACY, block, extended, summary, summary_extension
from kavil_annex import serialization as ser

s = ser.PH5PH6SchemaSerializer()
ctx = ser.SerializationContext()
payload = bytes(range(256)) * 2

def read(data):
    try:
        return s.deserialize(data, ctx)
    except RuntimeError as e:
        assert str(e) == "PH5PH6 deserialization failed: 1025", e
        return None

# Every prefix of an extended artifact fails until its header is whole, then
# reads back as a shorter payload.
art = s.serialize(payload, ctx)
for n in range(len(art) + 1):
    got = read(art[:n])
    assert got == (None if n < 133 else payload[: n - 133]), n
short = extended(block(type_=b"X"), payload, length=33)
for n in range(len(short) + 1):
    assert read(short[:n]) == (None if n < 38 else payload[: n - 38]), n
# A legacy artifact reads from its magic on.
legacy = LEGACY + payload
for n in range(len(legacy) + 1):
    assert read(legacy[:n]) == (None if n < 4 else payload[: n - 4]), n

# No prefix of a summary artifact decodes; the whole one does (and then cannot
# be handed to Python).
stream = summary(entries=[(1, 2, 3, 4)], shorts=[5], pairs=[(6, 7)], extension=summary_extension((8, 9)))
for whole in (extended(block(type_=b"PH6"), stream), LEGACY + stream):
    for n in range(len(whole)):
        try:
            s.deserialize_compact_summary(whole[:n], ctx)
            raise AssertionError(n)
        except RuntimeError as e:
            assert str(e) == "CompactSummary deserialization failed: 1025", (n, e)
    try:
        s.deserialize_compact_summary(whole, ctx)
        raise AssertionError("returned")
    except RuntimeError as e:
        assert "argument '0'" in str(e)

# Single-byte changes of the magic, the length byte and the header: a
# damaged magic fails, a length byte from 45 (the block's size) to 128 moves
# the payload's start, a damaged block either fails or reads the payload.
for i in range(133):
    for value in (0, 1, 0x1F, 0x20, 0x2C, 0x2D, 0x7F, 0x80, 0x81, 0xFF):
        mutated = bytearray(art)
        mutated[i] = value
        got = read(bytes(mutated))
        if i < 4:
            assert got is None, i
        elif i == 4:
            assert got == (art[5 + value :] if 45 <= value <= 128 else None), value
        else:
            assert got in (None, payload), (i, value)
print("swept")
"""


def test_truncation_and_mutation_sweeps():
    result = run_python(SWEEPS.format(here=HERE), timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "swept", result.stderr
