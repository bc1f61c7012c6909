"""Version negotiation of kavil_annex.serialization."""
import pytest

from kavil_annex import serialization as ser

SV = ser.SchemaVersion
MAX = 4294967295


def parts(v):
    return (v.major, v.minor, v.patch)


def metadata(name, current, low, high):
    m = ser.SchemaMetadata()
    m.schema_name = name
    m.version, m.min_compatible_version, m.max_compatible_version = SV(*current), SV(*low), SV(*high)
    return m


@pytest.fixture
def negotiator():
    n = ser.VersionNegotiator()
    n.register_schema(metadata("s", (1, 5, 0), (1, 2, 0), (1, 5, 0)))
    return n


def outcome(result):
    return (result.success, parts(result.negotiated_version), result.error_message,
            result.requires_conversion, result.conversion_strategy)


def not_compatible(version):
    return (False, (1, 0, 0), f"Requested version {version} is not compatible with schema s", False, "")


@pytest.mark.parametrize(
    "requested, expected",
    [
        ((1, 3, 7), (True, (1, 3, 7), "", False, "")),
        ((1, 2, 0), (True, (1, 2, 0), "", False, "")),
        ((1, 5, 0), (True, (1, 5, 0), "", False, "")),
        ((1, 1, 0), (True, (1, 5, 0), "", True, "use_latest_compatible")),
        ((1, 5, 3), (True, (1, 5, 0), "", True, "use_latest_compatible")),
        ((1, 6, 0), not_compatible("1.6.0")),
        ((2, 0, 0), not_compatible("2.0.0")),
        ((0, 9, 0), not_compatible("0.9.0")),
    ],
)
def test_negotiation_against_the_registered_schema(negotiator, requested, expected):
    assert outcome(negotiator.negotiate_version_simple("s", SV(*requested))) == expected


UPGRADE = "upgrade_minor_version"


@pytest.mark.parametrize(
    "requested, supported, expected",
    [
        ((1, 2, 0), [(1, 4, 0), (1, 3, 0), (1, 3, 1)], (True, (1, 3, 0), "", True, UPGRADE)),
        ((1, 2, 0), [(1, 4, 0), (1, 2, 0)], (True, (1, 2, 0), "", False, "")),
        # The exact version wins whatever came before; out-of-range candidates are skipped.
        ((1, 3, 0), [(1, 3, 5), (1, 9, 0), (1, 3, 0)], (True, (1, 3, 0), "", False, "")),
        # Same minor, another patch, up or down, qualifies; the earliest of equal minors stays.
        ((1, 3, 5), [(1, 3, 9), (1, 3, 1), (1, 4, 0)], (True, (1, 3, 9), "", True, UPGRADE)),
        ((1, 3, 5), [(1, 4, 0), (1, 3, 1)], (True, (1, 3, 1), "", True, UPGRADE)),
        # A lower minor never qualifies.
        ((1, 4, 0), [(1, 3, 0), (1, 2, 0)], (False, (1, 0, 0), "No compatible version found for schema s", False, "")),
        ((1, 2, 0), [(2, 0, 0), (1, 9, 0)], (False, (1, 0, 0), "No compatible version found for schema s", False, "")),
        ((1, 2, 0), [], (False, (1, 0, 0), "No compatible version found for schema s", False, "")),
        ((1, 6, 0), [(1, 2, 0)], not_compatible("1.6.0")),
    ],
)
def test_negotiation_against_a_supported_list(negotiator, requested, supported, expected):
    versions = [SV(*v) for v in supported]
    assert outcome(negotiator.negotiate_version("s", SV(*requested), versions)) == expected
    # Any iterable of versions serves, in its order.
    assert outcome(negotiator.negotiate_version("s", SV(*requested), tuple(versions))) == expected
    assert outcome(negotiator.negotiate_version("s", SV(*requested), (v for v in versions))) == expected


def test_unregistered_schema_gives_failed_records(negotiator):
    expected = (False, (1, 0, 0), "Schema not found: nope", False, "")
    assert outcome(negotiator.negotiate_version_simple("nope", SV(1, 2, 0))) == expected
    assert outcome(negotiator.negotiate_version("nope", SV(1, 2, 0), [SV(1, 2, 0)])) == expected
    assert negotiator.get_supported_versions("nope") == []
    assert negotiator.is_version_supported("nope", SV(1, 0, 0)) is False
    meta = negotiator.get_schema_metadata("nope")
    assert meta.schema_name == "default"
    assert parts(meta.version) == (1, 0, 0)


def test_wrong_argument_types_raise_type_error(negotiator):
    for call in (
        lambda: negotiator.negotiate_version("s", SV(1, 2, 0), [SV(1, 2, 0), "1.3.0"]),
        lambda: negotiator.negotiate_version("s", SV(1, 2, 0), SV(1, 2, 0)),
        lambda: negotiator.negotiate_version("s", (1, 2, 0), []),
        lambda: negotiator.negotiate_version_simple(1, SV(1, 2, 0)),
        lambda: negotiator.negotiate_version_simple(b"s", SV(1, 2, 0)),
        lambda: negotiator.negotiate_version(b"s", SV(1, 2, 0), []),
        lambda: negotiator.get_schema_metadata(b"s"),
        lambda: negotiator.get_supported_versions(b"s"),
        lambda: negotiator.unregister_schema(b"s"),
        lambda: negotiator.are_versions_compatible(b"s", SV(), SV()),
        lambda: ser.VersionNegotiationResult.error_result(b"\xff"),
        lambda: ser.VersionNegotiationResult.success_result(SV(), False, b"x"),
        lambda: negotiator.register_schema(None),
        lambda: negotiator.is_version_supported("s", None),
    ):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize(
    "current, low, high, expected",
    [
        ((1, 3, 0), (1, 2, 5), (1, 4, 0), [(1, 2, 0), (1, 3, 0), (1, 4, 0)]),
        ((1, 0, 0), (1, 5, 0), (1, 2, 0), []),
        ((1, 0, 0), (1, 0, 0), (1, 1001, 0), []),
        ((1, 0, 0), (1, 0, 0), (1, 1000, 0), [(1, m, 0) for m in range(1001)]),
        ((2, 0, 0), (1, 0, 0), (1, 3, 0), []),
        ((1, 0, 0), (1, 0, 0), (2, 3, 0), []),
        ((3, 0, 0), (3, MAX - 2, 7), (3, MAX, 7), [(3, MAX - 2, 0), (3, MAX - 1, 0), (3, MAX, 0)]),
        ((3, 0, 0), (3, MAX, 0), (3, MAX, 0), [(3, MAX, 0)]),
    ],
)
def test_supported_versions(current, low, high, expected):
    n = ser.VersionNegotiator()
    n.register_schema(metadata("x", current, low, high))
    assert [parts(v) for v in n.get_supported_versions("x")] == expected


def test_registration_copies_replaces_and_unregisters():
    n = ser.VersionNegotiator()
    meta = metadata("a", (1, 0, 0), (1, 0, 0), (1, 2, 0))
    meta.custom_fields = {"k": "v"}
    n.register_schema(meta)
    meta.max_compatible_version.minor = 9  # the registered copy is unaffected
    assert n.is_version_supported("a", SV(1, 9, 0)) is False
    copy = n.get_schema_metadata("a")
    assert copy.custom_fields == {"k": "v"}
    assert copy.to_map()["created_at"] == meta.to_map()["created_at"]
    copy.max_compatible_version.minor = 5
    assert n.is_version_supported("a", SV(1, 5, 0)) is False
    n.register_schema(copy)
    assert n.is_version_supported("a", SV(1, 5, 0)) is True
    n.register_schema(metadata("b", (1, 0, 0), (1, 0, 0), (1, 0, 0)))
    assert sorted(n.get_registered_schemas()) == ["a", "b"]
    n.unregister_schema("a")
    n.unregister_schema("a")
    n.unregister_schema("never")
    assert n.get_registered_schemas() == ["b"]


def test_nothing_is_validated_at_registration():
    n = ser.VersionNegotiator()
    n.register_schema(metadata("", (0, 0, 0), (1, 5, 0), (1, 2, 0)))
    assert n.get_registered_schemas() == [""]
    assert n.is_version_supported("", SV(1, 3, 0)) is False
    assert outcome(n.negotiate_version_simple("", SV(0, 0, 0)))[0] is True  # via the current version


@pytest.mark.parametrize(
    "name, v1, v2, expected",
    [
        ("r", (1, 8, 0), (1, 1, 0), True),
        ("r", (1, 1, 0), (1, 8, 0), True),
        ("r", (1, 9, 1), (1, 1, 0), False),  # out of range
        ("u", (1, 8, 0), (1, 1, 0), True),
        ("u", (1, 1, 0), (1, 8, 0), False),
        ("u", (2, 8, 0), (1, 1, 0), False),
    ],
)
def test_are_versions_compatible(name, v1, v2, expected):
    n = ser.VersionNegotiator()
    n.register_schema(metadata("r", (1, 0, 0), (1, 0, 0), (1, 9, 0)))
    assert n.are_versions_compatible(name, SV(*v1), SV(*v2)) is expected


def test_result_records():
    r = ser.VersionNegotiationResult()
    assert outcome(r) == (False, (1, 0, 0), "", False, "")
    assert repr(r) == "VersionNegotiationResult(error: )"
    ok = ser.VersionNegotiationResult.success_result(SV(2, 1, 0))
    assert outcome(ok) == (True, (2, 1, 0), "", False, "")
    assert repr(ok) == "VersionNegotiationResult(success, v2.1.0)"
    custom = ser.VersionNegotiationResult.success_result(SV(2, 1, 0), True, strategy="own")
    assert outcome(custom) == (True, (2, 1, 0), "", True, "own")
    bad = ser.VersionNegotiationResult.error_result("broken")
    assert outcome(bad) == (False, (1, 0, 0), "broken", False, "")
    assert repr(bad) == "VersionNegotiationResult(error: broken)"
    bad.negotiated_version.major = 4  # a reference into the record
    assert parts(bad.negotiated_version) == (4, 0, 0)
