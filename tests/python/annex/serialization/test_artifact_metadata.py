"""PH5PH6ArtifactMetadata of kavil_annex.serialization: fields, the metadata block, the text form."""
import pytest

from .conftest import block, fields_of, meta, parts
from kavil_annex import serialization as ser

Meta = ser.PH5PH6ArtifactMetadata
SV = ser.SchemaVersion


def test_defaults():
    assert fields_of(Meta()) == ((1, 1, 0), "", "", False, 5, [], (1, 0, 0), [], [])
    assert Meta().to_string() == "PH5PH6Artifact{version=1.1.0,type=,variant=,highdim=false,max_dim=5}"
    assert not hasattr(Meta, "created_at") and Meta.__repr__ is object.__repr__


def test_default_block_is_thirty_two_known_bytes():
    expected = bytes.fromhex("01000000 01000000 00000000 01000000 00000000 00000000 0000 0000 00 05 0000")
    assert Meta().serialize_metadata() == list(expected)
    assert bytes(Meta().serialize_metadata()) == block()


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({"artifact_type": "PH5", "algorithm_variant": "witness", "has_highdim_extension": True,
          "extension_fields": ["highdim_betti_top8", "highdim_lifetime_stats"]},
         block(type_=b"PH5", variant=b"witness", highdim=1, extensions=(b"highdim_betti_top8", b"highdim_lifetime_stats"))),
        ({"schema_version": SV(4294967295, 7, 9), "min_compatible_version": SV(0, 0, 1), "max_supported_dimension": 255,
          "extension_fields": ["", "\u00e9"], "deprecated_fields": ["not", "written"]},
         block(version=(4294967295, 7, 9), minimum=(0, 0, 1), dim=255, extensions=(b"", "\u00e9".encode()))),
    ],
)
def test_block_matches_the_layout_and_round_trips(fields, expected):
    source = meta(**fields)
    assert bytes(source.serialize_metadata()) == expected
    target = meta(deprecated_fields=["old"], new_fields=["kept"], extension_fields=["replaced"])
    # Trailing bytes (a padded header) are ignored.
    assert target.deserialize_metadata(expected + bytes(96)) is True
    want = fields_of(source)
    assert fields_of(target) == want[:7] + (["old"], ["kept"])


def test_every_cut_block_fails():
    whole = block(type_=b"PH6", variant=b"v", extensions=(b"ab", b"c"))
    for n in range(len(whole)):
        assert Meta().deserialize_metadata(whole[:n]) is False, n
    assert Meta().deserialize_metadata(whole) is True
    assert Meta().deserialize_metadata(block()[:31]) is False


def test_failed_parse_keeps_what_was_read_before_the_shortfall():
    data = block(version=(3, 2, 1), type_=b"T", extensions=(b"one", b"two"))[:-3]
    target = meta(extension_fields=["old"], algorithm_variant="before")
    assert target.deserialize_metadata(data) is False
    assert parts(target.schema_version) == (3, 2, 1)
    assert target.artifact_type == "T" and target.algorithm_variant == ""
    assert target.extension_fields == ["one"]


def test_nonzero_flag_byte_reads_true_and_raw_text_survives():
    data = bytearray(block(type_=b"\xff\xfeX", variant=b"ok"))
    data[-4] = 7  # the flag byte
    m = Meta()
    assert m.deserialize_metadata(bytes(data))
    assert m.has_highdim_extension is True
    # Bytes that are not UTF-8 read back as surrogate escapes instead of failing.
    assert m.artifact_type == b"\xff\xfeX".decode("utf-8", "surrogateescape")
    assert m.to_string().startswith("PH5PH6Artifact{version=1.1.0,type=\udcff\udcfeX,variant=ok,highdim=true")
    assert bytes(m.serialize_metadata())[26:31] == b"\xff\xfeX\x02\x00"
    # Read values convert back to the same bytes.
    copy = meta(artifact_type=m.artifact_type, algorithm_variant=m.algorithm_variant, has_highdim_extension=True)
    assert copy.serialize_metadata() == m.serialize_metadata()


def test_raw_extension_fields_survive_a_copy_through_python():
    data = block(type_=b"T", extensions=(b"\x80", b"ok", "\u00e9".encode()))
    m = Meta()
    assert m.deserialize_metadata(data)
    assert m.extension_fields == ["\udc80", "ok", "\u00e9"]
    assert bytes(meta(artifact_type="T", extension_fields=m.extension_fields).serialize_metadata()) == data


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"artifact_type": "t" * 65536}, "PH5/PH6 metadata string exceeds uint16 length field"),
        ({"algorithm_variant": "v" * 65536, "extension_fields": [""] * 65536},
         "PH5/PH6 metadata string exceeds uint16 length field"),
        ({"extension_fields": [""] * 65536}, "PH5/PH6 metadata extension field count exceeds uint16"),
        ({"extension_fields": ["a", "x" * 65536]}, "PH5/PH6 metadata string exceeds uint16 length field"),
    ],
)
def test_over_long_fields_raise_value_error(fields, message):
    with pytest.raises(ValueError) as info:
        meta(**fields).serialize_metadata()
    assert str(info.value) == message


def test_longest_fields_still_encode():
    m = meta(artifact_type="t" * 65535, extension_fields=[""] * 65535)
    assert len(m.serialize_metadata()) == 32 + 65535 + 2 * 65535


def test_text_form():
    m = meta(schema_version=SV(2, 0, 7), artifact_type="PH6", algorithm_variant="hierarchical",
               has_highdim_extension=True, max_supported_dimension=0)
    assert m.to_string() == "PH5PH6Artifact{version=2.0.7,type=PH6,variant=hierarchical,highdim=true,max_dim=0}"
    m.max_supported_dimension = 255
    assert m.to_string().endswith(",max_dim=255}")


def test_versions_are_references_and_lists_are_copies():
    m = Meta()
    m.schema_version.minor = 9
    m.min_compatible_version.patch = 4
    assert parts(m.schema_version) == (1, 9, 0) and parts(m.min_compatible_version) == (1, 0, 4)
    for name in ("extension_fields", "deprecated_fields", "new_fields"):
        getattr(m, name).append("lost")
        assert getattr(m, name) == []
        setattr(m, name, ("a", "b"))
        assert getattr(m, name) == ["a", "b"]


@pytest.mark.parametrize(
    "name, value",
    [
        ("artifact_type", b"PH5"),
        ("algorithm_variant", 5),
        ("extension_fields", [b"x"]),
        ("extension_fields", "abc"),
        ("new_fields", ["ok", None]),
        ("artifact_type", "\ud800"),  # a surrogate that escapes no byte
        ("deprecated_fields", ["\udfff"]),
        ("max_supported_dimension", 256),
        ("max_supported_dimension", -1),
        ("schema_version", (1, 0, 0)),
    ],
)
def test_fields_refuse_other_types(name, value):
    m = Meta()
    before = fields_of(m)
    with pytest.raises(TypeError):
        setattr(m, name, value)
    assert fields_of(m) == before


@pytest.mark.parametrize("data", [bytearray(block()), memoryview(block()), list(block()), "text"])
def test_deserialize_takes_bytes_only(data):
    with pytest.raises(TypeError):
        Meta().deserialize_metadata(data)
