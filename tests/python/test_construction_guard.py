"""Instances come only from calling the class.

`X.__new__(X)` used to hand out an instance whose C++ object was never
constructed; its methods then read uninitialised memory and killed the
interpreter (GlobalPagePool.allocate_page, MicroBatchProcessor.pending,
RawArrayPool.allocate, MapperAlgorithmD.compute all segfaulted).  The probe runs
in a subprocess so that a regression is a failed test, not a dead runner.
"""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kavil_annex as ka
import kavil_geom as kg

GUARDED = [
    "kavil_persist.PersistenceOptions",
    *[
        f"kavil_geom.{base}MapperAlgorithm{t}"
        for t in "FD"
        for base in ["MapperNode", "MapperEdge", "MapperGraph", "MapperResult", "MapperConfig", ""]
    ],
    *[f"kavil_geom.{base}DiagramConv1D{t}" for t in "FD" for base in ["DiagramConvConfig", ""]],
    "kavil_annex.npy.NpyHeader",
    "kavil_annex.npy.NpyArray",
    "kavil_annex.threading.CpuTopology",
    "kavil_annex.batching.BatchConfig",
    "kavil_annex.batching.MicroBatchProcessor",
    "kavil_annex.memory.GlobalPagePool",
    "kavil_annex.memory.RawArrayPool",
    "kavil_annex.memory.NumaAwareAllocator",
    "kavil_annex.memory.SizeClassAllocator",
    "kavil_annex.compression.CompressionConfig",
    "kavil_annex.compression.CompressionResult",
    "kavil_annex.compression.PCACompression",
    "kavil_annex.error.CallContract",
    "kavil_annex.error.ErrorEvent",
    "kavil_annex.error.RetryConfig",
    "kavil_annex.error.RetryStats",
    "kavil_annex.error.RetryBackoffManager",
    "kavil_annex.error.ObservabilityConfig",
    "kavil_annex.error.ObservabilityStats",
    "kavil_annex.error.ErrorObservability",
    "kavil_annex.error.CircuitBreakerConfig",
    "kavil_annex.error.CircuitBreakerStats",
    "kavil_annex.error.CircuitBreaker",
    "kavil_annex.error.ErrorHandlingStats",
    "kavil_annex.error.ErrorHandlingManager",
    "kavil_annex.cache.CacheConfig",
    "kavil_annex.cache.FeatureEntry",
    "kavil_annex.cache.CacheStats",
    "kavil_annex.cache.FeatureCache",
    "kavil_annex.cache.RingBuffer",
    "kavil_annex.cache.CacheManager",
    *[f"kavil_geom.{base}DistanceMatrixComputer{t}" for t in "FD" for base in ["DistanceConfig", ""]],
    "kavil_persist.PH5PH6Config",
    "kavil_persist.PH5PH6Metrics",
    "kavil_persist.PH5PH6Engine",
    "kavil_annex.serialization.SchemaVersion",
    "kavil_annex.serialization.SchemaMetadata",
    "kavil_annex.serialization.SerializationContext",
    "kavil_annex.serialization.VersionNegotiationResult",
    "kavil_annex.serialization.VersionNegotiator",
    "kavil_annex.serialization.PH5PH6ArtifactMetadata",
    "kavil_annex.serialization.PH5PH6SchemaSerializer",
    "kavil_annex.serialization.PH5PH6SchemaRegistry",
    "kavil_annex.serialization.PH5PH6SchemaMigrator",
    *[
        f"kavil_annex.anomaly.{name}"
        for name in ["PersistenceProfile", "ChangeConfig", "ChangePoint", "TrendInfo", "BettiChangeDetector",
                     "DriftConfig", "DriftPoint", "LifetimeDriftDetector",
                     "MarketConfig", "AnomalyEvent", "MarketAnomalyDetector",
                     "PValueConfig", "OnlinePValueCalculator",
                     "RegimeConfig", "Regime", "RegimeChange", "HMMModel", "RegimeChangeDetector",
                     "AnomalyReport", "AnomalyDetectionManager"]
    ],
    "kavil_annex.spectral.LaplacianConfig",
    "kavil_annex.spectral.SpectralConfig",
    "kavil_annex.spectral.Laplacian",
    "kavil_annex.spectral.DiracOperator",
    "kavil_annex.serialization.FlatBuffersSerializer",
    "kavil_annex.serialization.ArrowSerializer",
    "kavil_annex.serialization.SerializationManager",
    "kavil_annex.algorithms.PersistenceLandscape",
    "kavil_annex.algorithms.PersistenceImage",
    *[
        f"kavil_annex.sheaf.morphism.{name}"
        for name in [
            "SparseMorphism",
            "MorphismMemoryPool",
            "BatchedMorphismComputer",
            "MorphismCompositionOptimizer",
            "AsyncMorphismQueue",
        ]
    ],
    *[
        f"kavil_annex.sheaf.{name}"
        for name in ["SheafConfig", "SheafResult", "SheafHardwareInfo", "Point", "SheafEngine"]
    ],
    *[
        f"kavil_annex.sheaf.parallel.{name}"
        for name in [
            "StalkData",
            "ParallelSheafConfig",
            "ParallelSheafBuilder",
            "SIMDStalkOperations",
            "StalkSpatialHash",
            "SheafParallelBenchmark",
        ]
    ],
    "kavil_annex.sheaf.gpu.SheafGPUBenchmark",
]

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
