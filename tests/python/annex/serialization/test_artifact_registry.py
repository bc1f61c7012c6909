"""PH5PH6SchemaRegistry and PH5PH6SchemaMigrator of kavil_annex.serialization."""
import os

import pytest

from conftest import run_python
from .conftest import EXTENDED, LEGACY, block, context, extended, fields_of, meta, parts
from kavil_annex import serialization as ser

SV = ser.SchemaVersion
Meta = ser.PH5PH6ArtifactMetadata
Migrator = ser.PH5PH6SchemaMigrator
HERE = os.path.dirname(os.path.abspath(__file__))


def outcome(r):
    return (r.success, parts(r.negotiated_version), r.error_message, r.requires_conversion, r.conversion_strategy)


# --- registry -------------------------------------------------------------------

PRE_REGISTERED = {
    "PH5": ("witness", 5, ["highdim_betti_top8", "highdim_lifetime_stats"]),
    "PH6": ("hierarchical", 6, ["highdim_betti_top8", "highdim_lifetime_stats", "dimension_complexity"]),
    "CompactSummary": ("default_value", 8, ["highdim_betti_top8", "highdim_lifetime_stats", "budget_utilization"]),
}


@pytest.mark.parametrize("name, expected", PRE_REGISTERED.items())
def test_pre_registered_types(name, expected):
    variant, dim, extensions = expected
    m = ser.PH5PH6SchemaRegistry().get_artifact_metadata(name)
    assert fields_of(m) == ((1, 1, 0), name, variant, True, dim, extensions, (1, 0, 0), [], [])


def test_types_are_listed_in_registration_order():
    r = ser.PH5PH6SchemaRegistry()
    assert r.get_registered_artifact_types() == ["PH5", "PH6", "CompactSummary"]
    r.unregister_artifact_type("PH6")
    r.unregister_artifact_type("PH6")  # absent: no error
    r.register_artifact_type("PH6", Meta())
    assert r.get_registered_artifact_types() == ["PH5", "CompactSummary", "PH6"]
    for name in ("B", "A", "C"):
        r.register_artifact_type(name, Meta())
    r.register_artifact_type("B", meta(algorithm_variant="again"))
    assert r.get_registered_artifact_types() == ["PH5", "CompactSummary", "PH6", "B", "A", "C"]
    # Each registry is independent.
    assert ser.PH5PH6SchemaRegistry().get_registered_artifact_types() == ["PH5", "PH6", "CompactSummary"]


def test_registering_replaces_the_whole_record_and_copies_are_independent():
    r = ser.PH5PH6SchemaRegistry()
    new = meta(artifact_type="not the key", deprecated_fields=["d"], new_fields=["n"], max_supported_dimension=2)
    r.register_artifact_type("PH5", new)
    assert fields_of(r.get_artifact_metadata("PH5")) == fields_of(new)
    new.algorithm_variant = "changed later"
    got = r.get_artifact_metadata("PH5")
    got.schema_version.major = 7
    assert fields_of(r.get_artifact_metadata("PH5")) == fields_of(meta(
        artifact_type="not the key", deprecated_fields=["d"], new_fields=["n"], max_supported_dimension=2))
    assert fields_of(r.get_artifact_metadata("PH7")) == fields_of(Meta())


@pytest.mark.parametrize(
    "name, requested, expected",
    [
        ("PH5", (1, 0, 0), (True, (1, 1, 0), "", True, "Upgrade recommended")),
        ("PH5", (1, 0, 4), (True, (1, 1, 0), "", True, "Upgrade recommended")),
        ("PH5", (1, 1, 0), (True, (1, 1, 0), "", False, "Version compatible")),
        ("PH5", (1, 9, 0), (True, (1, 9, 0), "", False, "Version compatible")),
        ("PH6", (1, 4294967295, 4294967295), (True, (1, 4294967295, 4294967295), "", False, "Version compatible")),
        ("PH5", (2, 0, 0), (False, (1, 0, 0), "Requested major version 2.0.0 is newer than supported 1.1.0", False, "")),
        ("PH5", (0, 5, 0),
         (False, (1, 0, 0), "Requested major version 0.5.0 is below minimum compatible 1.0.0", False, "")),
        ("PH7", (1, 1, 0), (False, (1, 0, 0), "Unknown artifact type: PH7", False, "")),
        ("", (1, 1, 0), (False, (1, 0, 0), "Unknown artifact type: ", False, "")),
    ],
)
def test_negotiation(name, requested, expected):
    r = ser.PH5PH6SchemaRegistry()
    assert outcome(r.negotiate_version(name, SV(*requested))) == expected
    assert r.is_artifact_supported(name, SV(*requested)) is expected[0]


def test_negotiation_follows_a_registered_record():
    r = ser.PH5PH6SchemaRegistry()
    r.register_artifact_type("V", meta(schema_version=SV(3, 2, 0), min_compatible_version=SV(2, 0, 0)))
    assert outcome(r.negotiate_version("V", SV(2, 9, 9))) == (True, (3, 2, 0), "", True, "Upgrade recommended")
    assert outcome(r.negotiate_version("V", SV(3, 2, 1))) == (True, (3, 2, 1), "", False, "Version compatible")
    assert not r.is_artifact_supported("V", SV(1, 9, 0))
    assert not r.is_artifact_supported("V", SV(4, 0, 0))


def test_serializer_factories():
    r = ser.PH5PH6SchemaRegistry()
    own, compatible = r.create_serializer(), r.create_compatible_serializer()
    assert type(own) is type(compatible) is ser.PH5PH6SchemaSerializer
    assert own is not r.create_serializer()
    assert compatible.deserialize(own.serialize(b"data", context()), context()) == b"data"


def test_registry_arguments():
    r = ser.PH5PH6SchemaRegistry()
    for call in (lambda: r.register_artifact_type(b"PH8", Meta()), lambda: r.negotiate_version(b"PH5", SV()),
                 lambda: r.register_artifact_type("PH8", None), lambda: r.is_artifact_supported("PH5", "1.0.0")):
        with pytest.raises(TypeError):
            call()
    assert r.get_registered_artifact_types() == ["PH5", "PH6", "CompactSummary"]


# --- migrator -------------------------------------------------------------------

MIGRATED = block(type_=b"migrated", variant=b"legacy")


def migration_error(text):
    return pytest.raises(RuntimeError, match="^" + text.replace("(", r"\(").replace(")", r"\)") + "$")


def test_migrator_is_static():
    with pytest.raises(TypeError):
        Migrator()


def test_legacy_abc_migrates_to_the_136_byte_artifact():
    data, m = Migrator.migrate_to_extended(LEGACY + b"abc", context())
    assert data == extended(MIGRATED, b"abc") and len(data) == 136
    assert fields_of(m) == ((1, 1, 0), "migrated", "legacy", False, 5, [], (1, 0, 0), [], [])
    # The serializer reads it back; its header describes the migrated record.
    s = ser.PH5PH6SchemaSerializer()
    assert s.deserialize(data, context()) == b"abc"
    assert Migrator.validate_extended_data(data, m) is True
    assert Migrator.migrate_to_extended(LEGACY, context())[0] == extended(MIGRATED)


def test_migration_options_change_the_record():
    ctx = context(version=(1, 4, 2), artifact_type="PH5", algorithm_variant="witness", has_highdim_extension="1",
                  max_supported_dimension="300", extension_field="budget", highdim_extension_payload_hex="00")
    data, m = Migrator.migrate_to_extended(LEGACY + b"p", ctx)
    assert fields_of(m) == ((1, 1, 0), "PH5", "witness", True, 255, ["budget"], (1, 4, 2), [], [])
    assert data == extended(block(minimum=(1, 4, 2), type_=b"PH5", variant=b"witness", highdim=1, dim=255,
                                  extensions=(b"budget",)), b"p")


@pytest.mark.parametrize(
    "ctx, message",
    [
        (context(ser.ARROW), "PH5/PH6 migration requires FLATBUFFERS serialization context"),
        (context(ser.SerializationFormat(7)), "PH5/PH6 migration requires FLATBUFFERS serialization context"),
        (context(version=(2, 0, 0)), "Unsupported PH5/PH6 source schema version: 2.0.0"),
        (context(version=(0, 9, 1)), "Unsupported PH5/PH6 source schema version: 0.9.1"),
    ],
)
def test_both_migrations_refuse_a_wrong_context(ctx, message):
    with migration_error("Migration failed: " + message):
        Migrator.migrate_to_extended(LEGACY + b"abc", ctx)
    with migration_error("Migration failed: " + message):
        Migrator.migrate_with_extension(LEGACY + b"abc", Meta(), ctx)


@pytest.mark.parametrize("data", [b"", b"15H", b"abc", EXTENDED + b"abc", extended(MIGRATED), b"51HP"])
def test_both_migrations_refuse_what_is_not_legacy(data):
    with migration_error("Migration failed: Invalid legacy data format"):
        Migrator.migrate_to_extended(data, context())
    with migration_error("Migration failed: Invalid legacy data format"):
        Migrator.migrate_with_extension(data, Meta(), context())


def test_migration_block_over_128_bytes_reads_migration_failed_twice():
    with migration_error("Migration failed: Migration failed: PH5/PH6 migration metadata does not fit the extended header"):
        Migrator.migrate_to_extended(LEGACY, context(algorithm_variant="v" * 90))
    with migration_error("Migration failed: Migration failed: PH5/PH6 metadata string exceeds uint16 length field"):
        Migrator.migrate_to_extended(LEGACY, context(algorithm_variant="v" * 65536))
    with migration_error("Migration failed: Extension migration failed: "
                         "PH5/PH6 migration metadata does not fit the extended header"):
        Migrator.migrate_with_extension(LEGACY, meta(artifact_type="t" * 200), context())


@pytest.mark.parametrize("text, appended", [("0aFF", b"\x0a\xff"), ("", b""), ("00ff7F", b"\x00\xff\x7f")])
def test_extension_payload_is_appended_after_the_legacy_payload(text, appended):
    ext = meta(artifact_type="PH6", has_highdim_extension=True, max_supported_dimension=6, new_fields=["n"])
    ctx = context(version=(1, 3, 0), highdim_extension_payload_hex=text, algorithm_variant="not applied")
    data, m = Migrator.migrate_with_extension(LEGACY + b"abc", ext, ctx)
    assert data == extended(block(minimum=(1, 3, 0), type_=b"PH6", highdim=1, dim=6), b"abc" + appended)
    assert fields_of(m) == ((1, 1, 0), "PH6", "", True, 6, [], (1, 3, 0), [], ["n"])


@pytest.mark.parametrize("options", [{"highdim_extension_payload_hex": "0aF"}, {"highdim_extension_payload_hex": "zz"},
                                     {"highdim_extension_payload_hex": "0g"}, {}])
def test_missing_or_bad_hex_payload_is_refused(options):
    with migration_error("Migration failed: High-dimensional migration requires context option "
                         "highdim_extension_payload_hex"):
        Migrator.migrate_with_extension(LEGACY + b"abc", meta(has_highdim_extension=True), context(**options))


def test_without_the_flag_the_payload_option_is_ignored_and_unchecked_records_are_written():
    # An empty type and no header check: the record is written, and readers refuse it.
    data, _ = Migrator.migrate_with_extension(LEGACY + b"abc", Meta(), context(highdim_extension_payload_hex="zz"))
    assert data == extended(block(), b"abc")
    with pytest.raises(RuntimeError, match="1025$"):
        ser.PH5PH6SchemaSerializer().deserialize(data, context())
    data, _ = Migrator.migrate_with_extension(
        LEGACY, meta(artifact_type="X", has_highdim_extension=True, max_supported_dimension=2),
        context(highdim_extension_payload_hex="01"))
    assert data == extended(block(type_=b"X", highdim=1, dim=2), b"\x01")


@pytest.mark.parametrize(
    "data, legacy",
    [(LEGACY, True), (LEGACY + b"x", True), (b"15H", False), (b"", False), (extended(MIGRATED), False),
     (b"\x31\x35\x48\x51", False)],
)
def test_validate_data(data, legacy):
    assert Migrator.validate_data(data) is legacy


def test_validate_extended_data_without_an_expected_type_needs_the_whole_header():
    whole = extended(MIGRATED)
    for length in (32, 33, 100, 128):
        art = EXTENDED + bytes([length]) + bytes(length)
        assert Migrator.validate_extended_data(art, Meta()) is True
        for n in range(len(art)):
            assert Migrator.validate_extended_data(art[:n], Meta()) is False, (length, n)
    for length in (0, 31, 129, 255):
        assert Migrator.validate_extended_data(EXTENDED + bytes([length]) + bytes(300), Meta()) is False
    assert Migrator.validate_extended_data(LEGACY + bytes(200), Meta()) is False
    assert Migrator.validate_extended_data(whole + b"payload", Meta()) is True


@pytest.mark.parametrize(
    "change",
    [
        {"schema_version": SV(1, 1, 1)},
        {"min_compatible_version": SV(1, 0, 1)},
        {"artifact_type": "PH6"},
        {"algorithm_variant": "other"},
        {"has_highdim_extension": True},
        {"max_supported_dimension": 6},
        {"extension_fields": ["e", "f"]},
    ],
)
def test_validate_extended_data_against_a_fresh_ph5_artifact(change):
    ctx = context(version=(1, 0, 3))
    source = meta(algorithm_variant="witness", extension_fields=["e"])
    art = ser.PH5PH6SchemaSerializer().serialize_ph5_artifact(b"payload", source, ctx)
    expected = meta(artifact_type="PH5", algorithm_variant="witness", extension_fields=["e"],
                    min_compatible_version=SV(1, 0, 3), deprecated_fields=["not encoded"])
    assert Migrator.validate_extended_data(art, expected) is True
    assert Migrator.validate_extended_data(art[:133], expected) is True  # the payload is not examined
    assert Migrator.validate_extended_data(art[:132], expected) is False
    for name, value in change.items():
        setattr(expected, name, value)
    assert Migrator.validate_extended_data(art, expected) is False


def test_validate_extended_data_with_a_short_header():
    art = extended(block(type_=b"X"), b"p", length=33)
    assert Migrator.validate_extended_data(art, meta(artifact_type="X")) is True
    assert Migrator.validate_extended_data(art, meta(artifact_type="XY")) is False  # 34 bytes in a 33-byte header
    with pytest.raises(ValueError, match="^PH5/PH6 metadata string exceeds uint16 length field$"):
        Migrator.validate_extended_data(art, meta(artifact_type="X" * 65536))


@pytest.mark.parametrize("data", [bytearray(LEGACY), memoryview(LEGACY), "15HP", None])
def test_migrator_takes_bytes_only(data):
    for call in (lambda: Migrator.migrate_to_extended(data, context()), lambda: Migrator.validate_data(data),
                 lambda: Migrator.migrate_with_extension(data, Meta(), context()),
                 lambda: Migrator.validate_extended_data(data, Meta())):
        with pytest.raises(TypeError):
            call()


FUZZ = """
import random, sys
sys.path.insert(0, {here!r})
from conftest import EXTENDED, LEGACY, block, context, extended, fields_of, meta, parts
from kavil_annex import serialization as ser

rng = random.Random(25)
s = ser.PH5PH6SchemaSerializer()
ctx = ser.SerializationContext()
expected = ser.PH5PH6ArtifactMetadata()
expected.artifact_type = "PH5"
seeds = [extended(block(type_=b"PH5"), b"abc"), LEGACY + b"abc", s.serialize(bytes(300), ctx)]
for i in range(10000):
    if i % 3 == 0:
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(200)))
    else:
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randrange(1, 6)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        data = bytes(data[: rng.randrange(len(data) + 1)])
    for call in (lambda: s.deserialize(data, ctx), lambda: s.deserialize_compact_summary(data, ctx),
                 lambda: ser.PH5PH6ArtifactMetadata().deserialize_metadata(data),
                 lambda: ser.PH5PH6SchemaMigrator.migrate_to_extended(data, ctx),
                 lambda: ser.PH5PH6SchemaMigrator.validate_extended_data(data, expected),
                 lambda: ser.PH5PH6SchemaMigrator.validate_data(data)):
        try:
            call()
        except RuntimeError:
            pass
print("fuzzed")
"""


def test_random_and_mutated_bytes_never_crash_a_reader():
    result = run_python(FUZZ.format(here=HERE), timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "fuzzed", result.stderr
