"""An argument of the wrong type for a byte-buffer parameter.

pybind11's TypeError quotes the repr of every argument, about four
characters a byte of bytes: a wrong type of a few hundred megabytes would
cost gigabytes of text.  Every byte-buffer parameter keeps that message where
the reprs are short; where one is long, the message keeps its first line and
the signature and gives the argument by type and size, with what to pass.
"""
import types

import pytest

from kavil_annex import npy
from kavil_annex import serialization as s

CONTEXT = s.SerializationContext()
META = s.PH5PH6ArtifactMetadata()
VERSION = s.SchemaVersion(1, 0, 0)
FLATBUFFERS = s.SerializationFormat.FLATBUFFERS
MIGRATOR = s.PH5PH6SchemaMigrator

BUFFER_HINT = "buffer takes a sequence of ints from 0 to 255, not bytes: pass a bytearray, such as bytearray(data)"
BYTES_HINT = "data takes bytes: pass bytes, such as bytes(data)"

# (id, function, its arguments with BUFFER where the byte buffer goes): the
# serialization's `data`, which takes bytes, given a bytearray.
BUFFER = object()
SERIALIZATION = [
    ("FlatBuffersSerializer.serialize", lambda: s.FlatBuffersSerializer().serialize, [BUFFER, CONTEXT]),
    ("FlatBuffersSerializer.deserialize", lambda: s.FlatBuffersSerializer().deserialize, [BUFFER, CONTEXT]),
    ("ArrowSerializer.serialize", lambda: s.ArrowSerializer().serialize, [BUFFER, CONTEXT]),
    ("ArrowSerializer.deserialize", lambda: s.ArrowSerializer().deserialize, [BUFFER, CONTEXT]),
    ("PH5PH6SchemaSerializer.serialize", lambda: s.PH5PH6SchemaSerializer().serialize, [BUFFER, CONTEXT]),
    ("PH5PH6SchemaSerializer.deserialize", lambda: s.PH5PH6SchemaSerializer().deserialize, [BUFFER, CONTEXT]),
    ("PH5PH6SchemaSerializer.serialize_ph5_artifact",
     lambda: s.PH5PH6SchemaSerializer().serialize_ph5_artifact, [BUFFER, META, CONTEXT]),
    ("PH5PH6SchemaSerializer.serialize_ph6_artifact",
     lambda: s.PH5PH6SchemaSerializer().serialize_ph6_artifact, [BUFFER, META, CONTEXT]),
    ("PH5PH6SchemaSerializer.deserialize_compact_summary",
     lambda: s.PH5PH6SchemaSerializer().deserialize_compact_summary, [BUFFER, CONTEXT]),
    ("SerializationManager.serialize",
     lambda: s.SerializationManager.instance().serialize, ["schema", BUFFER, CONTEXT]),
    ("SerializationManager.deserialize",
     lambda: s.SerializationManager.instance().deserialize, ["schema", BUFFER, CONTEXT]),
    ("SerializationManager.save_to_file",
     lambda: s.SerializationManager.instance().save_to_file, ["never-written.bin", "schema", BUFFER, FLATBUFFERS]),
    ("PH5PH6ArtifactMetadata.deserialize_metadata", lambda: s.PH5PH6ArtifactMetadata().deserialize_metadata, [BUFFER]),
    ("PH5PH6SchemaMigrator.migrate_to_extended", lambda: MIGRATOR.migrate_to_extended, [BUFFER, CONTEXT]),
    ("PH5PH6SchemaMigrator.migrate_with_extension", lambda: MIGRATOR.migrate_with_extension, [BUFFER, META, CONTEXT]),
    ("PH5PH6SchemaMigrator.validate_data", lambda: MIGRATOR.validate_data, [BUFFER]),
    ("PH5PH6SchemaMigrator.validate_extended_data", lambda: MIGRATOR.validate_extended_data, [BUFFER, META]),
    ("test_round_trip_compatibility",
     lambda: s.test_round_trip_compatibility, ["schema", BUFFER, VERSION, FLATBUFFERS]),
    ("migrate_schema", lambda: s.migrate_schema, [BUFFER, VERSION, VERSION, "schema"]),
]
# With the wrong type given for it and the hint; load_npy_from_memory's
# buffer takes a bytearray and is given bytes.
PARAMETERS = [("load_npy_from_memory", lambda: npy.load_npy_from_memory, [BUFFER], bytes, BUFFER_HINT)] + [
    (*row, bytearray, BYTES_HINT) for row in SERIALIZATION]


def mismatch(function, arguments, buffer=None, described=None, hint=None):
    """pybind11's TypeError for `arguments`, written out independently: the
    function's name, its one signature from the docstring and the repr of
    every argument it received (a method's self first), with `described`
    standing for `buffer` where given and the hint closing the message."""
    name = function.__name__
    signature = function.__doc__.splitlines()[0][len(name):]
    received = ([function.__self__] if isinstance(function, types.MethodType) else []) + arguments
    quoted = [described if buffer is not None and a is buffer else repr(a) for a in received]
    message = (f"{name}(): incompatible function arguments. The following argument types are supported:\n"
               f"    1. {signature}\n\nInvoked with: {', '.join(quoted)}")
    return message if hint is None else f"{message}\n\n{hint}"


def with_buffer(template, buffer):
    return [buffer if a is BUFFER else a for a in template]


ids = [row[0] for row in PARAMETERS]


@pytest.mark.parametrize("name, make, template, wrong, hint", PARAMETERS, ids=ids)
@pytest.mark.parametrize("content", [b"abc", b"\x00\x93NUMPY" * 30, b"x" * 1000])
def test_short_arguments_keep_the_binding_layers_message(name, make, template, wrong, hint, content):
    # Reprs of up to 1024 characters are quoted whole: b"x" * 1000 as bytes
    # (1003) and as a bytearray (1014).
    function = make()
    arguments = with_buffer(template, wrong(content))
    with pytest.raises(TypeError) as raised:
        function(*arguments)
    assert str(raised.value) == mismatch(function, arguments)


@pytest.mark.parametrize("name, make, template, wrong, hint", PARAMETERS, ids=ids)
@pytest.mark.parametrize("size", [300, 10**6])
def test_long_arguments_are_described_by_type_and_size(name, make, template, wrong, hint, size):
    # 300 bytes of \x01 are over 1200 characters of repr: too long to quote.
    function = make()
    buffer = wrong(b"\x01" * size)
    arguments = with_buffer(template, buffer)
    with pytest.raises(TypeError) as raised:
        function(*arguments)
    described = f"<{wrong.__name__} of {size} bytes>"
    assert str(raised.value) == mismatch(function, arguments, buffer, described, hint)


@pytest.mark.parametrize("argument, described", [
    ([b"\x01" * 400], "<list of 1 item>"),  # short, but its item is not
    (list(range(300, 2000)), "<list of 1700 items>"),
    ({"key": "\x00" * 400}, "<dict of 1 item>"),
    ("\U0001f600" * 10**5, "<str of 100000 characters>"),
], ids=["list of a long item", "long list", "dict of a long item", "long str"])
def test_other_long_arguments_are_described_too(argument, described):
    with pytest.raises(TypeError) as raised:
        npy.load_npy_from_memory(argument)
    assert str(raised.value) == mismatch(npy.load_npy_from_memory, [argument], argument, described, BUFFER_HINT)


def test_keyword_arguments_beside_a_long_one_are_given_in_order():
    function = s.SerializationManager.instance().serialize
    buffer = bytearray(5000)
    with pytest.raises(TypeError) as raised:
        function("schema", data=buffer, context=CONTEXT)
    expected = mismatch(function, ["schema", buffer, CONTEXT], buffer, "<bytearray of 5000 bytes>", BYTES_HINT)
    assert str(raised.value) == expected
