"""Serialization formats, contexts and error codes of kavil_annex.serialization."""
import pickle

import pytest

from kavil_annex import serialization as ser

F = ser.SerializationFormat

TEXTS = [
    (F.FLATBUFFERS, 0, "FlatBuffers", "flatbuffers"),
    (F.ARROW, 1, "Apache Arrow", "arrow"),
    (F.JSON, 2, "JSON", "json"),
    (F.BINARY, 3, "Binary", "binary"),
    (F.PROTOBUF, 4, "Protocol Buffers", "protobuf"),
]


@pytest.mark.parametrize("member, number, text, short", TEXTS)
def test_format_members_texts_and_round_trip(member, number, text, short):
    assert int(member) == number
    assert F(number) == member
    assert getattr(ser, member.name) == member
    assert ser.serialization_format_to_string(member) == text
    assert ser.string_to_serialization_format(text) == member
    assert ser.string_to_serialization_format(short) == member
    assert ser.string_to_serialization_format(format_str=text) == member


@pytest.mark.parametrize(
    "text", ["Arrow", "ARROW", "Json", "JSONL", "Protobuf", "", "arrow ", " json", "Binary\n", "Unknown", "a\x00"]
)
def test_unrecognised_format_texts_fall_back_to_flatbuffers(text):
    assert ser.string_to_serialization_format(text) == F.FLATBUFFERS


@pytest.mark.parametrize("number", [5, 9, 255])
def test_format_numbers_without_a_name(number):
    fmt = F(number)
    assert int(fmt) == number
    assert ser.serialization_format_to_string(fmt) == "Unknown"
    assert ser.serialization_format_to_string(format=fmt) == "Unknown"


@pytest.mark.parametrize("number", [256, -1, 1 << 64])
def test_format_numbers_outside_a_byte_raise_type_error(number):
    with pytest.raises(TypeError):
        F(number)


def test_format_text_functions_refuse_other_types():
    with pytest.raises(TypeError):
        ser.serialization_format_to_string(3)
    for bad in (None, b"arrow", 1):
        with pytest.raises(TypeError):
            ser.string_to_serialization_format(bad)


# Context ---------------------------------------------------------------------


def version_parts(v):
    return (v.major, v.minor, v.patch)


@pytest.mark.parametrize(
    "args, kwargs, fmt, version",
    [
        ((), {}, F.FLATBUFFERS, (1, 0, 0)),
        ((F.ARROW,), {}, F.ARROW, (1, 0, 0)),
        ((), {"version": ser.SchemaVersion(2, 3, 4)}, F.FLATBUFFERS, (2, 3, 4)),
        ((F.BINARY, ser.SchemaVersion(0, 0, 9)), {}, F.BINARY, (0, 0, 9)),
        ((), {"format": F(7)}, F(7), (1, 0, 0)),
    ],
)
def test_context_constructor(args, kwargs, fmt, version):
    c = ser.SerializationContext(*args, **kwargs)
    assert c.format == fmt
    assert version_parts(c.schema_version) == version
    assert c.options == {}


def test_context_default_version_is_copied_per_context():
    a, b = ser.SerializationContext(), ser.SerializationContext()
    a.schema_version.minor = 5
    assert version_parts(a.schema_version) == (1, 5, 0)
    assert version_parts(b.schema_version) == (1, 0, 0)
    assert version_parts(ser.SerializationContext().schema_version) == (1, 0, 0)
    given = ser.SchemaVersion(3, 0, 0)
    c = ser.SerializationContext(F.JSON, given)
    given.major = 4
    assert c.schema_version.major == 3


def test_context_fields():
    c = ser.SerializationContext()
    read = c.format
    c.format = F.PROTOBUF
    assert (read, c.format) == (F.FLATBUFFERS, F.PROTOBUF)
    c.options["artifact_type"] = "PH5"
    assert c.options == {}
    c.options = {"artifact_type": "PH5"}
    assert c.options == {"artifact_type": "PH5"}
    c.schema_version = ser.SchemaVersion(2, 0, 0)
    assert version_parts(c.schema_version) == (2, 0, 0)
    for field, bad in (("format", 3), ("schema_version", "1.0.0"), ("options", {"k": 1}), ("options", {"k": b"v"})):
        with pytest.raises(TypeError):
            setattr(c, field, bad)
    assert (c.format, c.options) == (F.PROTOBUF, {"artifact_type": "PH5"})


def test_context_has_no_repr_of_its_own():
    assert ser.SerializationContext.__repr__ is object.__repr__


# Error codes -----------------------------------------------------------------

ERROR_CODES = [
    ("SUCCESS", 0),
    ("INCOMPATIBLE_SCHEMA_VERSION", 65536),
    ("UNSUPPORTED_SCHEMA_VERSION", 65537),
    ("SCHEMA_VERSION_NEGOTIATION_FAILED", 65538),
    ("SCHEMA_NOT_FOUND", 65539),
    ("UNSUPPORTED_SERIALIZATION_FORMAT", 131072),
    ("SERIALIZATION_FORMAT_MISMATCH", 131073),
    ("INVALID_SERIALIZATION_DATA", 131074),
    ("DESERIALIZATION_FAILED", 196609),
    ("METADATA_MISSING", 262144),
]


def test_error_code_members_in_order():
    assert list(ser.SerializationErrorCode.__members__.items()) == [
        (name, ser.SerializationErrorCode(value)) for name, value in ERROR_CODES
    ]


@pytest.mark.parametrize("name, value", ERROR_CODES)
def test_error_codes_are_exported_convert_and_pickle(name, value):
    member = getattr(ser.SerializationErrorCode, name)
    assert getattr(ser, name) is member
    assert int(member) == value
    assert pickle.loads(pickle.dumps(member)) == member
    assert member.name == name

