"""FlatBuffers- and Arrow-named frames of kavil_annex.serialization."""
import pytest

from conftest import run_python
from kavil_annex import serialization as ser

SV = ser.SchemaVersion
F = ser.SerializationFormat
FLAT_MAGIC = bytes([0x31, 0x4C, 0x42, 0x46])
ARROW_MAGIC = bytes([0xFF, 0xFF]) + b"ARROW0"


def ctx(*version):
    return ser.SerializationContext(F.FLATBUFFERS, SV(*version)) if version else ser.SerializationContext()


def word(major, minor, patch):
    return bytes([0, patch, minor, major])


def flat_frame(payload, version=(1, 0, 0)):
    return FLAT_MAGIC + word(*version) + len(payload).to_bytes(4, "little") + payload


def arrow_frame(payload, version=(1, 0, 0)):
    return ARROW_MAGIC + word(*version) + payload


SERIALIZERS = [
    pytest.param(ser.FlatBuffersSerializer, flat_frame, "FlatBuffers", id="flatbuffers"),
    pytest.param(ser.ArrowSerializer, arrow_frame, "Arrow", id="arrow"),
]


def test_golden_bytes():
    abc = b"abc"
    assert ser.FlatBuffersSerializer().serialize(abc, ctx()).hex(" ") == "31 4c 42 46 00 00 00 01 03 00 00 00 61 62 63"
    assert ser.ArrowSerializer().serialize(abc, ctx()).hex(" ") == "ff ff 41 52 52 4f 57 30 00 00 00 01 61 62 63"
    assert ser.FlatBuffersSerializer().serialize(abc, ctx(1, 2, 3))[4:8] == bytes([0, 3, 2, 1])
    assert ser.ArrowSerializer().serialize(b"", ctx(1, 2, 3)) == ARROW_MAGIC + bytes([0, 3, 2, 1])


@pytest.mark.parametrize("cls, frame, label", SERIALIZERS)
@pytest.mark.parametrize("payload", [b"", b"\x00", b"abc", bytes(range(256)) * 300])
@pytest.mark.parametrize("version", [(1, 0, 0), (1, 2, 3), (255, 255, 255)])
def test_frames_match_the_layout_and_round_trip(cls, frame, label, payload, version):
    s = cls()
    written = s.serialize(payload, ctx(*version))
    assert written == frame(payload, version)
    assert s.deserialize(written, ctx(*version)) == payload
    # Keyword arguments as documented.
    assert s.deserialize(data=written, context=ctx(*version)) == payload


# The version word holds one byte per part, unmasked: parts above 255 spill
# into the neighbouring byte and come back as another version.
@pytest.mark.parametrize("cls, frame, label", SERIALIZERS)
@pytest.mark.parametrize("written, read", [((1, 300, 3), (1, 44, 3)), ((2, 0, 256), (2, 1, 0))])
def test_version_word_is_lossy_above_255(cls, frame, label, written, read):
    s = cls()
    data = s.serialize(b"x", ctx(*written))
    assert data == frame(b"x", read)
    assert s.deserialize(data, ctx(*read)) == b"x"


@pytest.mark.parametrize("cls, frame, label", SERIALIZERS)
def test_version_rule_on_reading(cls, frame, label):
    s = cls()
    data = frame(b"abc", (1, 3, 0))
    for accepted in [(1, 2, 0), (1, 3, 0), (1, 3, 7), (1, 0, 0)]:
        assert s.deserialize(data, ctx(*accepted)) == b"abc"
    for refused in [(1, 4, 0), (2, 0, 0), (0, 3, 0)]:
        expected = f"{label} deserialization failed: Schema version mismatch: expected {SV(*refused).to_string()}, got 1.3.0"
        with pytest.raises(RuntimeError) as err:
            s.deserialize(data, ctx(*refused))
        assert str(err.value) == expected


def flat_failures():
    good = flat_frame(b"abcdef")
    return [
        (b"", "Invalid FlatBuffers data: too small"),
        (good[:11], "Invalid FlatBuffers data: too small"),
        (b"\x00" * 11, "Invalid FlatBuffers data: too small"),
        (arrow_frame(b"abc"), "Invalid FlatBuffers magic number"),
        (b"2" + good[1:], "Invalid FlatBuffers magic number"),
        (good[:-1], "Invalid FlatBuffers data: size mismatch"),
        (good[:8] + b"\xff\xff\xff\xff" + good[12:], "Invalid FlatBuffers data: size mismatch"),
        (good[:8] + b"\xf4\xff\xff\xff" + good[12:], "Invalid FlatBuffers data: size mismatch"),
        # The length is checked only after the version.
        (FLAT_MAGIC + word(1, 0, 0) + b"\xff\xff\xff\xff", "Invalid FlatBuffers data: size mismatch"),
        (FLAT_MAGIC + word(2, 0, 0) + b"\xff\xff\xff\xff", "Schema version mismatch: expected 1.0.0, got 2.0.0"),
    ]


def arrow_failures():
    return [
        (b"", "Invalid Arrow data: too small"),
        (arrow_frame(b"")[:11], "Invalid Arrow data: too small"),
        (flat_frame(b"abc"), "Invalid Arrow magic number"),
        (bytes([0xFF, 0xFE]) + arrow_frame(b"a")[2:], "Invalid Arrow magic number"),
        (arrow_frame(b"a", (1, 1, 0))[:12] + b"a", None),  # a newer minor reads fine
        (arrow_frame(b"a", (0, 9, 0)), "Schema version mismatch: expected 1.0.0, got 0.9.0"),
    ]


@pytest.mark.parametrize(
    "cls, label, data, message",
    [(ser.FlatBuffersSerializer, "FlatBuffers", d, m) for d, m in flat_failures()]
    + [(ser.ArrowSerializer, "Arrow", d, m) for d, m in arrow_failures()],
)
def test_reader_failures(cls, label, data, message):
    if message is None:
        assert cls().deserialize(data, ctx()) == b"a"
        return
    with pytest.raises(RuntimeError) as err:
        cls().deserialize(data, ctx())
    assert str(err.value) == f"{label} deserialization failed: {message}"


def test_trailing_bytes():
    tail = b"\xee\xff"
    assert ser.FlatBuffersSerializer().deserialize(flat_frame(b"abc") + tail, ctx()) == b"abc"
    assert ser.ArrowSerializer().deserialize(arrow_frame(b"abc") + tail, ctx()) == b"abc" + tail


@pytest.mark.parametrize("cls, frame, label", SERIALIZERS)
def test_every_prefix_is_an_error_or_a_shorter_arrow_payload(cls, frame, label):
    s = cls()
    full = s.serialize(b"0123456789", ctx())
    for n in range(len(full)):
        if cls is ser.ArrowSerializer and n >= 12:
            assert s.deserialize(full[:n], ctx()) == full[12:n]
            continue
        with pytest.raises(RuntimeError, match=f"^{label} deserialization failed: Invalid {label} data: "):
            s.deserialize(full[:n], ctx())


def test_names_and_formats():
    for cls, name, fmt, label in [
        (ser.FlatBuffersSerializer, "FlatBuffers", F.FLATBUFFERS, "FlatBuffers"),
        (ser.ArrowSerializer, "Apache Arrow", F.ARROW, "Apache Arrow"),
    ]:
        assert cls().get_format_name() == name and cls().get_format_name() == name
        assert cls().get_format() == fmt
        assert cls.__mro__[1].__name__ == "pybind11_object"  # no Python base class
        assert not hasattr(cls(), "serialize_with_metadata")


@pytest.mark.parametrize("cls", [ser.FlatBuffersSerializer, ser.ArrowSerializer])
@pytest.mark.parametrize("data", ["abc", bytearray(b"abc"), memoryview(b"abc"), None, 3])
def test_data_must_be_bytes(cls, data):
    with pytest.raises(TypeError):
        cls().serialize(data, ctx())
    with pytest.raises(TypeError):
        cls().deserialize(data, ctx())


# Hostile input: random bytes and mutated frames through both readers in a
# fresh interpreter, so a crash fails the test instead of killing the runner.
def test_arbitrary_bytes_never_crash():
    result = run_python(
        """
        import random
        from kavil_annex import serialization as ser
        rng = random.Random(7)
        ctx = ser.SerializationContext()
        readers = [ser.FlatBuffersSerializer(), ser.ArrowSerializer()]
        seeds = [r.serialize(b"payload", ctx) for r in readers]
        outcomes = set()
        for i in range(20000):
            data = bytearray(seeds[i % 2])
            if i % 3 == 0:
                del data[rng.randrange(len(data) + 1):]
            for _ in range(rng.randrange(1, 4)):
                if data:
                    data[rng.randrange(len(data))] = rng.randrange(256)
            if i % 7 == 0:
                data = bytearray(rng.randbytes(rng.randrange(40)))
            for r in readers:
                try:
                    out = r.deserialize(bytes(data), ctx)
                    assert len(out) <= len(data)
                    outcomes.add("ok")
                except RuntimeError:
                    outcomes.add("error")
        print(sorted(outcomes))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['error', 'ok']"
