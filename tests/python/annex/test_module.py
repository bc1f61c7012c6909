"""kavil_annex module body: submodules, their order, names and parent attributes."""
import json
import subprocess
import sys
import textwrap

import pytest

# In creation order; their docstrings are rows of test_docstrings_and_order.py.
SUBMODULES = [
    "npy", "threading", "simd_nn", "batching", "cache", "filtration", "anomaly", "error", "memory", "spectral",
    "sheaf", "sheaf.parallel", "sheaf.gpu", "sheaf.morphism", "compression", "algorithms", "serialization",
]

# Enum values exported into their submodule: (submodule, enum, value name, int).
EXPORTED_ENUM_VALUES = [
    ("npy", "NpyDataType", "FLOAT32", 0),
    ("npy", "NpyDataType", "FLOAT64", 1),
    ("npy", "NpyDataType", "INT32", 2),
    ("npy", "NpyDataType", "INT64", 3),
    ("npy", "NpyDataType", "UINT32", 4),
    ("npy", "NpyDataType", "UINT64", 5),
    ("error", "ErrorCode", "SUCCESS", 0),
    ("error", "ErrorCode", "GPU_OOM", 0x200),
    ("error", "ErrorCode", "PH_WINDOW_TOO_LARGE", 0x602),
    ("serialization", "SerializationFormat", "FLATBUFFERS", 0),
    ("serialization", "SerializationFormat", "ARROW", 1),
    ("serialization", "SerializationFormat", "PROTOBUF", 4),
    ("serialization", "SerializationErrorCode", "SUCCESS", 0),
    ("serialization", "SerializationErrorCode", "SCHEMA_NOT_FOUND", 0x10003),
    ("serialization", "SerializationErrorCode", "METADATA_MISSING", 0x40000),
]

SMOKE = textwrap.dedent(
    """
    import importlib, json, sys
    before = set(sys.modules)
    import kavil_annex
    report = {
        "loaded": [k for k in sys.modules if k.startswith("kavil_annex.") and k not in before],
        "names": {},
        "parent_attr": {},
        "has_parallel": hasattr(kavil_annex, "parallel"),
        "same_on_reimport": importlib.import_module("kavil_annex") is kavil_annex,
        "enums": [],
    }
    for full in report["loaded"]:
        mod = sys.modules[full]
        report["names"][full] = mod.__name__
        parent, _, short = full.rpartition(".")
        report["parent_attr"][full] = getattr(sys.modules[parent], short, None) is mod
    for sub, enum, name, value in json.loads(sys.argv[1]):
        mod = getattr(kavil_annex, sub)
        member = getattr(getattr(mod, enum), name)
        report["enums"].append([getattr(mod, name) is member, int(member), type(member)(value) == member])
    import kavil_annex.memory
    from kavil_annex.sheaf import morphism
    report["from_import"] = morphism is kavil_annex.sheaf.morphism
    print(json.dumps(report))
    """
)


@pytest.fixture(scope="module")
def smoke():
    out = subprocess.run(
        [sys.executable, "-c", SMOKE, json.dumps(EXPORTED_ENUM_VALUES)],
        capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_no_top_level_parallel_and_one_module_object(smoke):
    assert smoke["has_parallel"] is False
    assert smoke["same_on_reimport"] is True
    assert smoke["from_import"] is True


def test_submodules_are_loaded_in_creation_order(smoke):
    assert smoke["loaded"] == ["kavil_annex." + name for name in SUBMODULES]


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_name_and_parent_attribute(smoke, name):
    full = "kavil_annex." + name
    assert smoke["names"][full] == full
    assert smoke["parent_attr"][full] is True


@pytest.mark.parametrize("index, row", list(enumerate(EXPORTED_ENUM_VALUES)))
def test_enum_values_are_exported_into_their_submodule(smoke, index, row):
    exported, value, from_int = smoke["enums"][index]
    assert exported is True
    assert value == row[3]
    assert from_int is True
