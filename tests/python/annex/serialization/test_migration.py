"""Round-trip test and schema migration of kavil_annex.serialization."""
import pytest

from kavil_annex import serialization as ser

SV = ser.SchemaVersion
F = ser.SerializationFormat


@pytest.fixture(scope="module", autouse=True)
def schema():
    m = ser.SchemaMetadata()
    m.schema_name = "migration.s"
    ser.SerializationManager.instance().register_schema(m)  # accepts 1.0.0 only


@pytest.mark.parametrize("fmt", [F.FLATBUFFERS, F.BINARY])
@pytest.mark.parametrize("data", [b"", b"abc", bytes(range(256)) * 64])
def test_round_trip_succeeds(fmt, data):
    assert ser.test_round_trip_compatibility("migration.s", data, SV(1, 0, 0), fmt) is True
    assert ser.test_round_trip_compatibility(schema_name="migration.s", data=data, version=SV(), format=fmt) is True


# Inner failures pass only their status code on: 1281 (0x501) for a format
# without a serializer or an unknown schema, 1025 (0x401) for a version
# outside the schema's range.
@pytest.mark.parametrize(
    "name, version, fmt, code",
    [
        ("migration.s", (1, 0, 0), F.ARROW, "1281"),
        ("migration.s", (1, 0, 0), F.JSON, "1281"),
        ("migration.never", (1, 0, 0), F.FLATBUFFERS, "1281"),
        ("default", (1, 0, 0), F.BINARY, "1281"),
        ("migration.s", (1, 1, 0), F.FLATBUFFERS, "1025"),
        ("migration.s", (2, 0, 0), F.BINARY, "1025"),
    ],
)
def test_round_trip_failures_show_the_status_code(name, version, fmt, code):
    with pytest.raises(RuntimeError) as err:
        ser.test_round_trip_compatibility(name, b"abc", SV(*version), fmt)
    assert str(err.value) == "Round-trip test failed: " + code


@pytest.mark.parametrize(
    "source, target",
    [((1, 0, 0), (1, 9, 3)), ((1, 5, 0), (1, 0, 0)), ((1, 2, 3), (1, 2, 3)), ((7, 0, 1), (7, 4294967295, 0))],
)
@pytest.mark.parametrize("data", [b"", b"\x00\xffopaque", bytes(100000)])
def test_migration_within_a_major_returns_the_bytes(source, target, data):
    out = ser.migrate_schema(data, SV(*source), SV(*target), "s")
    assert out == data and type(out) is bytes
    assert ser.migrate_schema(data=data, from_version=SV(*source), to_version=SV(*target), schema_name="s") == data


@pytest.mark.parametrize("source, target", [((1, 0, 0), (2, 0, 0)), ((2, 5, 0), (1, 5, 0)), ((0, 1, 0), (1, 1, 0))])
def test_migration_across_majors_fails(source, target):
    with pytest.raises(RuntimeError) as err:
        ser.migrate_schema(b"abc", SV(*source), SV(*target), "diagrams")
    assert str(err.value) == (
        "Schema migration failed: Schema migration across major versions is unsupported for diagrams")


@pytest.mark.parametrize(
    "call",
    [
        lambda: ser.test_round_trip_compatibility(b"migration.s", b"x", SV(), F.BINARY),
        lambda: ser.test_round_trip_compatibility("migration.s", "x", SV(), F.BINARY),
        lambda: ser.test_round_trip_compatibility("migration.s", b"x", (1, 0, 0), F.BINARY),
        lambda: ser.test_round_trip_compatibility("migration.s", b"x", SV()),
        lambda: ser.migrate_schema(bytearray(b"x"), SV(), SV(), "s"),
        lambda: ser.migrate_schema(b"x", SV(), SV(), b"s"),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError):
        call()
