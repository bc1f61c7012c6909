"""Helpers of the serialization-artifact tests: PH5/PH6 artifact and CompactSummary
bytes written from their layouts with struct, independently of the library, and
short forms for contexts and metadata records.  The tests here import them
relatively; scripts (the tests' subprocesses, the fuzz seeds, the benchmark)
put this folder on sys.path and import `conftest`."""
import struct

from kavil_annex import serialization as ser

EXTENDED = b"25HP"  # 32 35 48 50
LEGACY = b"15HP"  # 31 35 48 50


def text_field(raw):
    return struct.pack("<H", len(raw)) + raw


def block(version=(1, 1, 0), minimum=(1, 0, 0), type_=b"", variant=b"", highdim=0, dim=5, extensions=()):
    """The metadata block of a record with these fields."""
    out = struct.pack("<6I", *version, *minimum) + text_field(type_) + text_field(variant)
    out += bytes([highdim, dim]) + struct.pack("<H", len(extensions))
    return out + b"".join(text_field(e) for e in extensions)


def extended(block_bytes, payload=b"", length=128):
    """An extended artifact: magic, header length, the block padded to it, the payload."""
    return EXTENDED + bytes([length]) + block_bytes.ljust(length, b"\0") + payload


def summary(entries=(), shorts=(), pairs=(), tail=b"\0" * 38, extension=None):
    """A CompactSummary stream; `tail` is the fixed 38 bytes of counters, totals
    and scalars before the extension byte."""
    out = bytes([len(entries)])
    out += b"".join(struct.pack("<IIB3xI", *e) for e in entries)
    out += bytes([len(shorts)]) + b"".join(struct.pack("<H", s) for s in shorts)
    out += bytes([len(pairs)]) + b"".join(struct.pack("<IH2x", *p) for p in pairs)
    out += tail
    if extension is None:
        return out + b"\0"
    return out + b"\1" + extension


def summary_extension(values=(), body=b"\0" * 214):
    """An extension stream: the value count and values, then `body`, the fixed
    214 bytes of records, slots, flag, byte, raw scalar and tail."""
    return bytes([len(values)]) + b"".join(struct.pack("<H", v) for v in values) + body


def parts(v):
    return (v.major, v.minor, v.patch)


def context(format=ser.FLATBUFFERS, version=(1, 0, 0), **options):
    c = ser.SerializationContext(format, ser.SchemaVersion(*version))
    c.options = options
    return c


def meta(**fields):
    """A PH5PH6ArtifactMetadata with these fields set."""
    m = ser.PH5PH6ArtifactMetadata()
    for name, value in fields.items():
        setattr(m, name, value)
    return m


def fields_of(m):
    """Every field of a PH5PH6ArtifactMetadata, in declaration order."""
    return (parts(m.schema_version), m.artifact_type, m.algorithm_variant, m.has_highdim_extension,
            m.max_supported_dimension, m.extension_fields, parts(m.min_compatible_version),
            m.deprecated_fields, m.new_fields)
