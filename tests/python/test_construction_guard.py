"""Instances come only from calling the class.

`X.__new__(X)` used to hand out an instance whose C++ object was never
constructed; its methods then read uninitialised memory and killed the
interpreter (GlobalPagePool.allocate_page, MicroBatchProcessor.pending,
RawArrayPool.allocate, MapperAlgorithmD.compute all segfaulted).  The probe runs
in a subprocess so that a regression is a failed test, not a dead runner.  It
tries every class found by walking the three modules, so a new class is
checked without being listed here.
"""
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import kavil_annex as ka
import kavil_geom as kg
import kavil_persist as kp


def is_bound(value):
    # Every class the binding layer registers derives from its base object
    # type; the guard's metaclass is not asked, so a class registered without
    # the guard is still listed (and then fails).
    return isinstance(value, type) and any(
        base.__module__ == "pybind11_builtins" and base.__name__ == "pybind11_object" for base in value.__mro__
    )


def is_enum(cls):
    # A pybind11 enumeration: the binding layer's own enum type, whose
    # instances are the listed values; it is not registered through the guard.
    return hasattr(cls, "__members__")


def bound_classes(module):
    """(path, class) of every class bound in `module` and its submodules,
    depth first in registration order."""
    found = []
    for name, value in vars(module).items():
        path = f"{module.__name__}.{name}"
        if isinstance(value, types.ModuleType) and value.__name__ == path:
            found += bound_classes(value)
        elif is_bound(value):
            found.append((path, value))
    return found


WALKED = [entry for module in (kp, kg, ka) for entry in bound_classes(module)]
GUARDED = [path for path, cls in WALKED if not is_enum(cls)]

PROBE = textwrap.dedent(
    """
    import importlib, sys
    for path in sys.argv[1:]:
        module, _, name = path.rpartition(".")
        cls = getattr(importlib.import_module(module), name)
        try:
            obj = cls.__new__(cls)
        except TypeError:
            print("refused", path, flush=True)
            continue
        print("created", path, flush=True)
        for attr in dir(obj):
            if not attr.startswith("_"):
                value = getattr(obj, attr)
                if callable(value):
                    try:
                        value()
                    except TypeError:
                        pass
    """
)


@pytest.fixture(scope="module")
def probe_lines():
    result = subprocess.run(
        [sys.executable, "-c", PROBE, *GUARDED], capture_output=True, text=True, timeout=120
    )
    return result.stdout.splitlines()


@pytest.mark.parametrize("path", GUARDED)
def test_bare_new_is_refused(probe_lines, path):
    assert f"refused {path}" in probe_lines


# A class from every module and submodule that binds any, and enumerations
# the walk must leave out: a walk that stopped short or let enums in fails.
KNOWN = [
    "kavil_persist.PersistenceOptions", "kavil_persist.PH5PH6Engine",
    "kavil_geom.MapperAlgorithmD", "kavil_geom.DiagramConv1DF", "kavil_geom.DistanceMatrixComputerD",
    "kavil_geom.KNNConfigKNNComputerF", "kavil_geom.KNNResultKNNComputerD", "kavil_geom.KNNComputerF",
    "kavil_geom.KNNComputerD",
    *[f"kavil_annex.{name}" for name in [
        "npy.NpyHeader", "threading.CpuTopology", "batching.MicroBatchProcessor", "cache.CacheManager",
        "memory.RawArrayPool", "compression.PCACompression", "error.CircuitBreaker", "spectral.Laplacian",
        "sheaf.SheafEngine", "sheaf.parallel.StalkData", "sheaf.gpu.SheafGPUBenchmark",
        "sheaf.morphism.AsyncMorphismQueue", "algorithms.PersistenceImage", "anomaly.AnomalyDetectionManager",
        "serialization.PH5PH6SchemaMigrator",
    ]],
]
ENUMS = ["kavil_persist.PersistenceMode", "kavil_geom.KNNMetricKNNComputerF", "kavil_annex.error.ErrorCode",
         "kavil_annex.memory.SizeClass"]


def test_the_walk_finds_known_classes_and_leaves_out_enums():
    assert set(KNOWN) - set(GUARDED) == set()
    assert set(ENUMS) <= {path for path, _ in WALKED}
    assert set(ENUMS) & set(GUARDED) == set()


def test_python_subclasses_construct_and_refuse_bare_new():
    class Tracked(kg.MapperAlgorithmD):
        def __init__(self):
            super().__init__()
            self.tag = "tracked"

    class OwnNew(kg.MapperAlgorithmD):
        def __new__(cls):
            return super().__new__(cls)

    points = np.column_stack([np.arange(4.0), np.zeros(4)])
    for cls in (Tracked, OwnNew):
        assert cls().compute(points, 4, 2).graph.n_nodes() == 4
        with pytest.raises(TypeError, match="created by calling the class"):
            cls.__new__(cls)


def test_bare_new_inside_a_constructor_call_is_refused():
    refused = []

    class Size:
        # Runs while MicroBatchProcessor(...) converts its arguments.
        def __index__(self):
            cls = ka.batching.MicroBatchProcessor
            with pytest.raises(TypeError):
                cls.__new__(cls)
            refused.append(ka.memory.RawArrayPool(64))  # other classes still construct
            return 4

    processor = ka.batching.MicroBatchProcessor(Size(), 8)
    processor.submit([1.0])
    assert processor.pending == 1 and len(refused) == 1
