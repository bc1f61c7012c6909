"""The process-wide SerializationManager of kavil_annex.serialization.

The manager is shared by the whole process: tests register schemas under
names of their own, and tests that unregister serializers run in a fresh
interpreter so that the others keep the initial serializers.
"""
import os

import pytest

from conftest import run_python
from kavil_annex import serialization as ser

SV = ser.SchemaVersion
F = ser.SerializationFormat


def schema(name, low=(1, 0, 0), high=(1, 0, 0)):
    m = ser.SchemaMetadata()
    m.schema_name = name
    m.version, m.min_compatible_version, m.max_compatible_version = SV(*high), SV(*low), SV(*high)
    return m


def ctx(fmt, *version):
    return ser.SerializationContext(fmt, SV(*version)) if version else ser.SerializationContext(fmt)


@pytest.fixture(scope="module")
def manager():
    m = ser.SerializationManager.instance()
    m.register_schema(schema("mgr.s", (1, 0, 0), (1, 2, 0)))
    return m


def test_initial_serializers(manager):
    assert manager.get_supported_formats() == [F.BINARY, F.FLATBUFFERS]
    assert [manager.is_format_supported(f) for f in F.__members__.values()] == [True, False, False, True, False]
    assert manager.is_format_supported(F(9)) is False


def test_instance_only(manager):
    with pytest.raises(TypeError):
        ser.SerializationManager()
    other = ser.SerializationManager.instance()
    other.register_schema(schema("mgr.shared"))
    assert manager.get_schema_metadata("mgr.shared").schema_name == "mgr.shared"


@pytest.mark.parametrize("serializer", [ser.FlatBuffersSerializer(), ser.ArrowSerializer(), None, object()])
def test_register_serializer_refuses_every_python_object(manager, serializer):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        manager.register_serializer(serializer)
    assert manager.get_supported_formats() == [F.BINARY, F.FLATBUFFERS]


@pytest.mark.parametrize(
    "name, context, serialize_error, deserialize_error",
    [
        ("mgr.s", ctx(F.ARROW), "Unsupported serialization format", "Unsupported serialization format"),
        ("mgr.s", ctx(F.JSON), "Unsupported serialization format", "Unsupported serialization format"),
        ("mgr.never", ctx(F.BINARY), "Schema not found: mgr.never", "Schema not found or incompatible: mgr.never"),
        # An unregistered name that happens to be the default record's name.
        ("default", ctx(F.BINARY), "Schema not found: default", "Schema not found or incompatible: default"),
        ("mgr.s", ctx(F.BINARY, 1, 3, 0), "Schema version not compatible: mgr.s",
         "Schema not found or incompatible: mgr.s"),
        ("mgr.s", ctx(F.FLATBUFFERS, 0, 9, 0), "Schema version not compatible: mgr.s",
         "Schema not found or incompatible: mgr.s"),
    ],
)
def test_failures(manager, name, context, serialize_error, deserialize_error):
    with pytest.raises(RuntimeError) as err:
        manager.serialize(name, b"data", context)
    assert str(err.value) == "Serialization failed: " + serialize_error
    with pytest.raises(RuntimeError) as err:
        manager.deserialize(name, b"data", context)
    assert str(err.value) == "Deserialization failed: " + deserialize_error


def test_binary_passes_through_and_flatbuffers_frames(manager):
    for data in [b"", b"abc", bytes(range(256))]:
        for version in [(1, 0, 0), (1, 2, 0)]:
            assert manager.serialize("mgr.s", data, ctx(F.BINARY, *version)) == data
            assert manager.deserialize("mgr.s", data, ctx(F.BINARY, *version)) == data
        frame = manager.serialize("mgr.s", data, ctx(F.FLATBUFFERS, 1, 1, 0))
        assert frame == ser.FlatBuffersSerializer().serialize(data, ctx(F.FLATBUFFERS, 1, 1, 0))
        assert manager.deserialize(schema_name="mgr.s", data=frame, context=ctx(F.FLATBUFFERS)) == data


def test_frame_version_against_schema_range(manager):
    frame = manager.serialize("mgr.s", b"abc", ctx(F.FLATBUFFERS, 1, 1, 0))
    with pytest.raises(RuntimeError) as err:
        manager.deserialize("mgr.s", frame, ctx(F.FLATBUFFERS, 1, 2, 0))
    assert str(err.value) == "Deserialization failed: Schema version mismatch: expected 1.2.0, got 1.1.0"
    with pytest.raises(RuntimeError) as err:
        manager.deserialize("mgr.s", frame, ctx(F.FLATBUFFERS, 1, 3, 0))
    assert str(err.value) == "Deserialization failed: Schema not found or incompatible: mgr.s"
    with pytest.raises(RuntimeError) as err:
        manager.deserialize("mgr.s", b"short", ctx(F.FLATBUFFERS))
    assert str(err.value) == "Deserialization failed: Invalid FlatBuffers data: too small"


def test_negotiate_version(manager):
    manager.register_schema(schema("mgr.neg", (1, 2, 0), (1, 5, 0)))
    refused = manager.negotiate_version("mgr.neg", SV(1, 3, 0), F.ARROW)
    assert (refused.success, refused.error_message) == (False, "Unsupported serialization format")
    assert refused.negotiated_version == SV(1, 0, 0)
    latest = manager.negotiate_version("mgr.neg", SV(1, 1, 0), F.BINARY)
    assert (latest.success, latest.negotiated_version, latest.conversion_strategy) == (
        True, SV(1, 5, 0), "use_latest_compatible")
    assert manager.negotiate_version("mgr.never", SV(), F.FLATBUFFERS).error_message == "Schema not found: mgr.never"


def test_schema_metadata_are_copies(manager):
    manager.register_schema(schema("mgr.copy", (1, 0, 0), (1, 4, 0)))
    got = manager.get_schema_metadata("mgr.copy")
    got.max_compatible_version.minor = 0
    assert manager.get_schema_metadata("mgr.copy").max_compatible_version == SV(1, 4, 0)
    assert manager.get_schema_metadata("mgr.unknown").schema_name == "default"
    # Registering again under the same name replaces the record.
    manager.register_schema(got)
    with pytest.raises(RuntimeError, match="Schema version not compatible: mgr.copy"):
        manager.serialize("mgr.copy", b"", ctx(F.BINARY, 1, 4, 0))


@pytest.mark.parametrize("path_exists", [True, False])
def test_load_from_file_is_the_mapping_error(manager, tmp_path, path_exists):
    path = tmp_path / "frame.bin"
    if path_exists:
        path.write_bytes(ser.FlatBuffersSerializer().serialize(b"abc", ctx(F.FLATBUFFERS)))
    with pytest.raises(RuntimeError) as err:
        manager.load_from_file(str(path), "mgr.s", F.FLATBUFFERS)
    assert str(err.value) == "mmap not supported on this platform"


def test_save_to_file(manager, tmp_path):
    path = tmp_path / "out.bin"
    with pytest.raises(RuntimeError) as err:
        manager.save_to_file(str(path), "mgr.s", b"abc", F.FLATBUFFERS)
    assert str(err.value) == "mmap not supported on this platform"
    manager.register_schema(schema("mgr.newer", (1, 1, 0), (1, 2, 0)))
    with pytest.raises(RuntimeError) as err:
        manager.save_to_file(str(path), "mgr.newer", b"abc", F.BINARY)
    assert str(err.value) == "Save to file failed: Schema version not compatible: mgr.newer"
    with pytest.raises(RuntimeError) as err:
        manager.save_to_file(str(path), "mgr.s", b"abc", F.PROTOBUF)
    assert str(err.value) == "Save to file failed: Unsupported serialization format"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.serialize(b"mgr.s", b"x", ser.SerializationContext()),
        lambda m: m.serialize("mgr.s", "x", ser.SerializationContext()),
        lambda m: m.deserialize("mgr.s", bytearray(b"x"), ser.SerializationContext()),
        lambda m: m.get_schema_metadata(b"mgr.s"),
        lambda m: m.load_from_file(b"/tmp/x", "mgr.s", F.BINARY),
        lambda m: m.save_to_file("/tmp/x", "mgr.s", "x", F.BINARY),
        lambda m: m.unregister_serializer(3),
    ],
)
def test_argument_types(manager, call):
    with pytest.raises(TypeError):
        call(manager)
    assert manager.get_supported_formats() == [F.BINARY, F.FLATBUFFERS]


def test_unregistering_serializers_in_a_fresh_process():
    result = run_python(
        """
        from kavil_annex import serialization as ser
        F = ser.SerializationFormat
        m = ser.SerializationManager.instance()
        meta = ser.SchemaMetadata()
        meta.schema_name = "s"
        m.register_schema(meta)
        m.unregister_serializer(F.BINARY)
        print(m.get_supported_formats() == [F.FLATBUFFERS], m.is_format_supported(F.BINARY))
        m.unregister_serializer(F.BINARY)
        m.unregister_serializer(F.ARROW)
        for call in (lambda: m.serialize("s", b"x", ser.SerializationContext(F.BINARY)),
                     lambda: ser.test_round_trip_compatibility("s", b"x", ser.SchemaVersion(), F.BINARY)):
            try:
                call()
            except RuntimeError as e:
                print(e)
        print(ser.SerializationManager.instance().get_supported_formats() == [F.FLATBUFFERS])
        m.unregister_serializer(F.FLATBUFFERS)
        print(m.get_supported_formats(), m.negotiate_version("s", ser.SchemaVersion(), F.FLATBUFFERS))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "True False",
        "Serialization failed: Unsupported serialization format",
        "Round-trip test failed: 1281",
        "True",
        "[] VersionNegotiationResult(error: Unsupported serialization format)",
    ]
