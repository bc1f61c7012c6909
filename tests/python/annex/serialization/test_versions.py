"""Schema versions and schema metadata of kavil_annex.serialization."""
import time

import pytest

from kavil_annex import serialization as ser

SV = ser.SchemaVersion
MAX = 4294967295


def parts(v):
    return (v.major, v.minor, v.patch)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1.2.3", (1, 2, 3)),
        ("0.0.0", (0, 0, 0)),
        ("01.002.0003", (1, 2, 3)),
        ("4294967295.0.0", (MAX, 0, 0)),
        ("4294967295.4294967295.4294967295", (MAX, MAX, MAX)),
        ("0" * 1_000_000 + "5.6.7", (5, 6, 7)),
        # Everything below is refused and falls back to 1.0.0.
        ("", (1, 0, 0)),
        ("4294967296.0.0", (1, 0, 0)),
        ("2.4294967296.0", (1, 0, 0)),
        ("2.0.99999999999999999999", (1, 0, 0)),
        ("9" * 1_000_000 + ".0.0", (1, 0, 0)),
        ("2.3", (1, 0, 0)),
        ("2.3.4.5", (1, 0, 0)),
        ("v2.3.4", (1, 0, 0)),
        (" 2.3.4", (1, 0, 0)),
        ("2.3.4\n", (1, 0, 0)),
        ("2.-3.4", (1, 0, 0)),
        ("-2.3.4", (1, 0, 0)),
        ("2.3.4\x00", (1, 0, 0)),
        ("2.\u0663.4", (1, 0, 0)),  # ARABIC-INDIC DIGIT THREE: digits are ASCII only
        ("２.3.4", (1, 0, 0)),
    ],
    ids=lambda x: repr(x)[:24] if isinstance(x, str) else None,
)
def test_from_string(text, expected):
    assert parts(SV.from_string(text)) == expected


def test_from_string_of_a_long_text_is_linear():
    # A regular-expression parser recursed per character here and overflowed
    # the stack; the scan of ten million characters must simply return.
    assert parts(SV.from_string("1." * 5_000_000)) == (1, 0, 0)
    assert parts(SV.from_string("0" * 10_000_000 + "3.2.1")) == (3, 2, 1)


@pytest.mark.parametrize(
    "args, expected",
    [((), (1, 0, 0)), ((2,), (2, 0, 0)), ((2, 3), (2, 3, 0)), ((MAX, MAX, MAX), (MAX, MAX, MAX))],
)
def test_constructor_defaults(args, expected):
    v = SV(*args)
    assert parts(v) == expected
    assert v.to_string() == ".".join(map(str, expected))
    assert repr(v) == f"SchemaVersion({v.to_string()})"


def test_constructor_keywords():
    assert parts(SV(patch=4, major=3)) == (3, 0, 4)


@pytest.mark.parametrize("bad", [-1, MAX + 1, 1.0, "1", None])
def test_out_of_range_parts_raise_type_error_and_leave_the_object(bad):
    with pytest.raises(TypeError):
        SV(bad)
    v = SV(4, 5, 6)
    for field in ("major", "minor", "patch"):
        with pytest.raises(TypeError):
            setattr(v, field, bad)
    assert parts(v) == (4, 5, 6)


def test_fields_are_writable():
    v = SV()
    v.major, v.minor, v.patch = MAX, 7, 0
    assert v.to_string() == "4294967295.7.0"


ORDERED = [SV(0, 0, 0), SV(1, 0, 0), SV(1, 2, 3), SV(1, 9, 9), SV(1, 10, 0), SV(1, MAX, 0), SV(2, 0, 0)]


@pytest.mark.parametrize("i", range(len(ORDERED)))
@pytest.mark.parametrize("j", range(len(ORDERED)))
def test_comparisons_follow_the_tuple_order(i, j):
    a, b = ORDERED[i], ORDERED[j]
    ta, tb = parts(a), parts(b)
    assert (a == b, a != b, a < b, a <= b, a > b, a >= b) == (ta == tb, ta != tb, ta < tb, ta <= tb, ta > tb, ta >= tb)


def test_comparison_with_another_type_raises_and_versions_are_unhashable():
    v = SV(1, 2, 3)
    assert SV.__hash__ is None
    with pytest.raises(TypeError):
        hash(v)
    for other in (1, "1.2.3", (1, 2, 3), None):
        for op in (lambda: v == other, lambda: v < other, lambda: v <= other, lambda: v >= other):
            with pytest.raises(TypeError):
                op()


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ((1, 3, 0), (1, 2, 9), True),
        ((1, 2, 9), (1, 3, 0), False),
        ((1, 2, 0), (1, 2, 7), True),
        ((1, 5, 0), (1, 5, 9), True),
        ((1, 4, 9), (1, 5, 0), False),
        ((2, 0, 0), (1, 0, 0), False),
        ((1, 0, 0), (2, 0, 0), False),
        ((0, MAX, MAX), (0, 0, 0), True),
    ],
)
def test_compatibility_rule(a, b, expected):
    assert SV(*a).is_compatible_with(SV(*b)) is expected
    assert ser.is_version_compatible(SV(*a), SV(*b)) is expected
    assert ser.is_version_compatible(current=SV(*a), target=SV(*b)) is expected


@pytest.mark.parametrize(
    "v, expected",
    [
        ((0, 5, 0), False),
        ((1, 1001, 0), False),
        ((1, 0, 1001), False),
        ((1, 1000, 1000), True),
        ((MAX, 0, 0), True),
        ((1, 0, 0), True),
    ],
)
def test_validity(v, expected):
    assert ser.is_schema_version_valid(SV(*v)) is expected


def test_invalid_versions_are_still_accepted_elsewhere():
    assert parts(SV.from_string("0.1001.5000")) == (0, 1001, 5000)


# Metadata --------------------------------------------------------------------


def metadata(low, high, current=(1, 0, 0), name="s"):
    m = ser.SchemaMetadata()
    m.schema_name = name
    m.version = SV(*current)
    m.min_compatible_version = SV(*low)
    m.max_compatible_version = SV(*high)
    return m


def test_metadata_defaults_text_and_map():
    before = time.time_ns() // 10**9
    m = ser.SchemaMetadata()
    after = time.time_ns() // 10**9
    assert (m.schema_name, m.description, m.custom_fields) == ("default", "", {})
    assert [parts(v) for v in (m.version, m.min_compatible_version, m.max_compatible_version)] == [(1, 0, 0)] * 3
    assert m.to_string() == (
        "Schema: default\nVersion: 1.0.0\nMin Compatible: 1.0.0\nMax Compatible: 1.0.0\nDescription: \n"
    )
    mapping = m.to_map()
    assert set(mapping) == {
        "schema_name", "version", "min_compatible_version", "max_compatible_version", "description", "created_at"
    }
    assert before <= int(mapping["created_at"]) <= after
    assert not hasattr(m, "created_at")


def test_metadata_text_follows_its_fields():
    m = metadata((1, 2, 0), (1, 9, 4), current=(1, 5, 0), name="ph")
    m.description = "d\nx"
    assert m.to_string() == (
        "Schema: ph\nVersion: 1.5.0\nMin Compatible: 1.2.0\nMax Compatible: 1.9.4\nDescription: d\nx\n"
    )
    assert m.to_map()["max_compatible_version"] == "1.9.4"


def test_created_at_counts_seconds():
    # Whole seconds of the wall clock: between the seconds read just before and
    # just after, however long the call takes (a minute or millisecond count
    # would fall outside).
    before = time.time_ns() // 10**9
    created = int(ser.SchemaMetadata().to_map()["created_at"])
    after = time.time_ns() // 10**9
    assert before <= created <= after


@pytest.mark.parametrize(
    "low, high, probes",
    [
        ((1, 5, 0), (1, 2, 0), {(1, 2, 0): False, (1, 3, 0): False, (1, 5, 0): False}),
        ((1, 2, 0), (1, 2, 0), {(1, 2, 0): True, (1, 1, 9): False, (1, 2, 1): False}),
        ((1, 2, 5), (2, 0, 0),
         {(1, 2, 5): True, (1, 2, 4): False, (1, 99, 0): True, (2, 0, 0): True, (2, 0, 1): False}),
    ],
)
def test_metadata_range_is_inclusive_and_ignores_the_current_version(low, high, probes):
    m = metadata(low, high, current=(9, 9, 9))
    for v, expected in probes.items():
        assert m.is_version_compatible(SV(*v)) is expected, v


def test_version_fields_are_references_into_the_record():
    m = ser.SchemaMetadata()
    m.version.minor = 7
    low = m.min_compatible_version
    low.patch = 3
    assert m.to_map()["version"] == "1.7.0"
    assert m.to_map()["min_compatible_version"] == "1.0.3"
    replacement = SV(4, 0, 0)
    m.max_compatible_version = replacement
    replacement.major = 5  # assignment copied the value
    assert parts(m.max_compatible_version) == (4, 0, 0)
    del m
    assert parts(low) == (1, 0, 3)  # the reference keeps its record alive


def test_custom_fields_are_copies_and_stay_out_of_the_map():
    m = ser.SchemaMetadata()
    m.custom_fields["k"] = "v"
    assert m.custom_fields == {}
    m.custom_fields = {"k": "v", "ü": "\u2603"}
    assert m.custom_fields == {"k": "v", "ü": "\u2603"}
    assert len(m.to_map()) == 6
    with pytest.raises(TypeError):
        m.custom_fields = {"k": 1}
    assert m.custom_fields == {"k": "v", "ü": "\u2603"}


def test_text_parameters_take_str_only():
    m = ser.SchemaMetadata()
    for bad in (b"1.2.3", bytearray(b"1.2.3"), 5):
        with pytest.raises(TypeError):
            SV.from_string(bad)
    for field in ("schema_name", "description"):
        with pytest.raises(TypeError):
            setattr(m, field, b"\xff")
    for bad in ({b"k": "v"}, {"k": b"\xff"}, {1: "v"}, [("k", "v")], None):
        with pytest.raises(TypeError):
            m.custom_fields = bad
    assert (m.schema_name, m.description, m.custom_fields) == ("default", "", {})
    with pytest.raises(TypeError):
        SV.from_string("1.2.\ud800")  # a lone surrogate has no UTF-8 form
