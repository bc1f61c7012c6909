"""Docstrings and registration order of the three modules, as one table.

A row names an object by its dotted path from the module and says what its
docstring holds, or which public names (no leading underscore) it has, in the
order they were registered.
"""
import importlib
import re

import pytest

from kavil_annex import memory


def public(obj):
    return [name for name in vars(obj) if not name.startswith("_")]


# How a row's expected value is compared with the object.
CHECKS = {
    "is": lambda obj, want: obj.__doc__ == want,
    "ends": lambda obj, want: obj.__doc__.rstrip().endswith(want),
    "has": lambda obj, want: want in obj.__doc__,
    # the signature line, which names the return type
    "first line has": lambda obj, want: want in obj.__doc__.splitlines()[0],
    "matches": lambda obj, want: re.search(want, obj.__doc__) is not None,
    "order": lambda obj, want: public(obj) == want,
    # the listed names keep this order among the others
    "order among": lambda obj, want: [name for name in public(obj) if name in want] == want,
}


def rows(owner, check, expected):
    """A row per (name, expected) pair, each name an attribute of `owner`."""
    return [(f"{owner}.{name}", check, value) for name, value in expected.items()]


LAPLACIAN_DOCS = {
    "size": "Return the size of the Laplacian matrix",
    "max_dimension": "Return the maximum simplex dimension",
    "get_laplacian": "Return the full Laplacian matrix for a given dimension",
    "get_up_laplacian": "Return the up Laplacian for a given dimension",
    "get_down_laplacian": "Return the down Laplacian for a given dimension",
    "get_hodge_laplacian": "Return the Hodge Laplacian for a given dimension",
    "eigenvalues": "Compute eigenvalues for a given dimension",
    "eigenvectors": "Compute eigenvectors for a given dimension",
    "spectrum": "Return the full spectrum for a given dimension",
    "compute_embedding": "Compute a spectral embedding for a given dimension",
    "compute_diffusion_map": "Compute a diffusion map embedding",
    "heat_kernel": "Compute the heat kernel for a given dimension and time",
    "heat_flow": "Compute the heat flow of an initial state",
    "compute_spectral_gap": "Compute the spectral gap for a given dimension",
    "compute_cheeger_constants": "Compute Cheeger constants for all dimensions",
    "compute_morse_index": "Compute the Morse index for a given dimension",
}

DIRAC_DOCS = {
    "get_dirac": "Return the Dirac matrix",
    "get_dirac_squared": "Return the squared Dirac matrix",
    "eigenvalues": "Compute eigenvalues of the Dirac operator",
    "eigenvectors": "Compute eigenvectors of the Dirac operator",
    "get_spinor_laplacian": "Return the spinor Laplacian",
    "get_chirality_operator": "Return the chirality operator",
    "compute_atiyah_singer_index": "Compute the Atiyah-Singer index",
    "compute_analytical_index": "Compute the analytical index",
    "compute_topological_index": "Compute the topological index",
}

ANNEX_SUBMODULE_DOCS = {
    "npy": "NPY file format I/O (loadNpy / saveNpy)",
    "threading": "CPU topology detection and thread-pinning utilities",
    "simd_nn": "SIMD-accelerated neural network primitives",
    "batching": "Micro-batch processing utilities",
    "cache": "Feature caching with LRU eviction",
    "filtration": "SIMD-accelerated filtration operations",
    "anomaly": "Topological anomaly and drift detection",
    "error": "Error handling: circuit breaker, retry, observability",
    "memory": "Low-level memory management: pools, allocators, tracking",
    "spectral": "Spectral analysis: Laplacian, Dirac, persistent Laplacian",
    "sheaf": "Sheaf theory: engine, hardware detection, parallel/morphism ops",
    "sheaf.parallel": "Parallel sheaf construction and SIMD stalk ops",
    "sheaf.gpu": "GPU-accelerated sheaf operations",
    "sheaf.morphism": "Morphism operations and optimization",
    "compression": "Compression: PCA, quantize, config",
    "algorithms": "Distance metrics, KNN, persistence vectorization",
    "serialization": "Schema versioning, serialization formats, PH5/PH6 artifact support",
}

ROWS = [
    # ---- the modules
    ("kavil_persist", "is", "Kavil persistence bindings"),
    ("kavil_geom", "is", "Kavil Algorithms: High-performance C++ implementations"),
    ("kavil_annex", "is", "Kavil annex: NPY I/O, thread affinity, SIMD NN operations"),
    *rows("kavil_annex", "is", ANNEX_SUBMODULE_DOCS),
    # ---- kavil_persist
    ("kavil_persist", "order", [
        "PersistenceMode", "EXACT", "APPROX", "PersistenceBackend", "CPU_EXACT", "CPU_ADAPTIVE_ACCELERATION",
        "CUDA_HYBRID", "PersistenceOptions", "compute_persistence", "compute_persistence_ph4",
        "compute_persistence_ph5", "compute_persistence_ph6", "compute_persistence_cohomology", "update_persistence",
        "PH5PH6Config", "PH5PH6Metrics", "PH5PH6Engine", "determinism_seed", "PersistenceMemoryError",
    ]),
    ("kavil_persist.determinism_seed", "ends", "Set the thread-local RNG seed for deterministic reproducibility"),
    # each field's type, default (test_api checks the real ones) and meaning, as help() shows them
    *rows("kavil_persist.PersistenceOptions", "matches", {
        "mode": r"^PersistenceMode, default EXACT\. APPROX also drops the finite pairs living less than",
        "backend": r"^PersistenceBackend, default CPU_EXACT\. Selects nothing(.|\n)*"
                   r"compute_persistence_cohomology reports 1 and update_persistence 0 whatever it holds\.$",
        "max_dim": r"^int, default 2\. The highest homology dimension computed",
        "max_radius": r"^float, default 1\.0, in the points' own units\. The largest edge length",
        "threads": r"^int, default 0\. Accepted and never read\.$",
        "error_tolerance": r"^float, default 1e-12\. In APPROX mode, the lifetime below which",
    }),
    ("kavil_persist.PersistenceMemoryError", "is",
     "A persistence computation needs more memory than the process can have (the message says how much, "
     "where it is known); also a MemoryError and a RuntimeError"),
    # ---- kavil_geom
    ("kavil_geom.pairwise_distances", "ends", "Compute pairwise distance matrix (convenience function)"),
    ("kavil_geom.DistanceMatrixComputerF.compute", "has", "Compute full distance matrix"),
    ("kavil_geom.knn", "has", "Compute k-nearest neighbors (convenience function)"),
    *[(f"kavil_geom.KNNComputer{t}.compute", "has", "Compute k-NN for all points") for t in "FD"],
    *[row for t in "FD" for row in rows(f"kavil_geom.MapperAlgorithm{t}", "ends", {
        "compute": "Run mapper algorithm on point cloud",
        "connected_components": "Find connected components of mapper graph",
    })],
    # ---- kavil_annex.threading
    ("kavil_annex.threading.detect_cpu_topology", "ends", "Detect the system CPU topology"),
    ("kavil_annex.threading.CpuTopology.same_numa_as", "ends", "Return True if two logical CPUs share a NUMA node"),
    # ---- kavil_annex.batching
    *rows("kavil_annex.batching.MicroBatchProcessor", "is", {
        "processed": "Number of items processed",
        "batches_completed": "Number of batches completed",
        "pending": "Number of pending items",
    }),
    *rows("kavil_annex.batching.MicroBatchProcessor", "has", {
        "submit": "Submit a data vector for processing",
        "flush_batch": "Flush the current pending batch",
        "set_batch_size": "Set the batch size",
    }),
    # ---- kavil_annex.cache
    ("kavil_annex.cache", "order",
     ["CacheConfig", "FeatureEntry", "CacheStats", "FeatureCache", "RingBuffer", "CacheManager"]),
    *rows("kavil_annex.cache.FeatureCache", "ends", {
        "put_feature": "Store a feature vector for a symbol at a timestamp",
        "get_feature": "Retrieve a feature vector; returns (found, features)",
        "get_latest_feature": "Retrieve the latest feature for a symbol; returns (found, features, timestamp_ns)",
        "put_features_batch": "Store multiple feature vectors",
        "get_features_batch": "Retrieve multiple feature vectors",
        "evict_expired": "Evict expired entries",
        "evict_lru": "Evict LRU entries down to target_size",
        "clear_symbol": "Clear all entries for a symbol",
        "clear_all": "Clear all cached entries",
        "get_stats": "Get cache statistics",
        "reset_stats": "Reset cache statistics",
    }),
    ("kavil_annex.cache.RingBuffer.__init__", "has", "Create a ring buffer with the given capacity"),
    *rows("kavil_annex.cache.RingBuffer", "ends", {
        "push": "Push an entry; returns False if full",
        "size": "Current number of entries",
        "capacity": "Maximum capacity",
        "empty": "Check if empty",
        "full": "Check if full",
        "clear": "Clear all entries",
    }),
    *rows("kavil_annex.cache.CacheManager", "ends", {
        "instance": "Get the global CacheManager singleton",
        "register_cache": "Register a named cache",
        "get_cache": "Get a registered cache by name",
        "cleanup_all_caches": "Clear all registered caches",
        "get_cache_names": "Get names of all registered caches",
    }),
    # ---- kavil_annex.anomaly
    ("kavil_annex.anomaly", "order", [
        "PersistenceProfile", "ChangeConfig", "ChangePoint", "TrendInfo", "BettiChangeDetector",
        "DriftConfig", "DriftPoint", "LifetimeDriftDetector",
        "MarketConfig", "AnomalyEvent", "MarketAnomalyDetector",
        "PValueConfig", "OnlinePValueCalculator",
        "RegimeConfig", "Regime", "RegimeChange", "HMMModel", "RegimeChangeDetector",
        "AnomalyReport", "AnomalyDetectionManager",
    ]),
    *rows("kavil_annex.anomaly.BettiChangeDetector", "ends", {
        "detect_changes": "Detect Betti number change points across sequences",
        "detect_single_change": "Detect a single Betti change between two windows",
        "update_and_detect": "Update and detect; returns (detected, change_point)",
        "compute_statistical_distance": "Compute statistical distance between two sequences",
        "compute_p_value": "Compute p-value for two sequences",
        "analyze_trend": "Analyze trend in a Betti sequence, returns TrendInfo",
    }),
    *rows("kavil_annex.anomaly.LifetimeDriftDetector", "ends", {
        "detect_drift": "Detect drift across lifetime sequences",
        "detect_single_drift": "Detect a single drift event between two lifetime distributions",
        "update_and_detect": "Update and detect drift; returns (detected, drift_point)",
        "compute_sliced_wasserstein_distance": "Compute sliced Wasserstein distance between two distributions",
        "compute_emd_distance": "Compute Earth Mover's Distance between two distributions",
        "compute_kl_divergence": "Compute KL divergence between two distributions",
        "update_reference_distribution": "Update the reference distribution",
        "reset_reference": "Reset the reference distribution",
    }),
    *rows("kavil_annex.anomaly.MarketAnomalyDetector", "ends", {
        "detect_anomalies": "Detect anomalies across market data sequences",
        "detect_single_anomaly": "Detect a single anomaly event",
        "update_and_detect": "Update and detect anomaly; returns (detected, anomaly_event)",
        "detect_price_anomaly": "Detect a price anomaly",
        "detect_volume_anomaly": "Detect a volume anomaly",
        "detect_topology_anomaly": "Detect a topological anomaly",
        "detect_combined_anomaly": "Detect a combined anomaly from multiple factors",
        "update_normal_behavior": "Update the baseline normal behavior model",
        "reset_normal_behavior": "Reset the baseline normal behavior model",
    }),
    ("kavil_annex.anomaly.PValueConfig", "order",
     ["significance_level", "min_samples", "enable_fdr_control", "fdr_rate"]),
    *rows("kavil_annex.anomaly.OnlinePValueCalculator", "ends", {
        "compute_p_value": "Compute a p-value against the null distribution",
        "compute_empirical_p_value": "Compute an empirical p-value from a sample distribution",
        "bonferroni_correction": "Apply Bonferroni correction to multiple p-values",
        "benjamini_hochberg_fdr": "Apply Benjamini-Hochberg FDR correction",
        "update_null_distribution": "Update the null distribution with a new sample",
        "update_sample_distribution": "Update the sample distribution with a new sample",
        "is_significant": "Check if a p-value is significant",
        "multiple_testing_significance": "Test multiple p-values for significance",
        "compute_effect_size": "Compute effect size between sample and null",
        "compute_confidence_interval": "Compute a confidence interval for a set of samples",
    }),
    *rows("kavil_annex.anomaly.RegimeChangeDetector", "ends", {
        "detect_regimes": "Detect distinct regimes in topological feature sequences",
        "detect_regime_changes": "Detect regime change points",
        "update_and_detect": "Update and detect regime change; returns (detected, regime_change)",
        "extract_regime_features": "Extract characteristic features from a window of topological features",
        "characterize_regime": "Characterize a regime based on its features",
        "train_hmm": "Train a Hidden Markov Model on labeled regime data",
        "predict_regimes_hmm": "Predict regimes using a trained HMM model",
    }),
    *rows("kavil_annex.anomaly.AnomalyDetectionManager", "ends", {
        "instance": "Get the global AnomalyDetectionManager singleton",
        "set_betti_detector_config": "Set the BettiChangeDetector configuration",
        "set_drift_detector_config": "Set the LifetimeDriftDetector configuration",
        "set_market_detector_config": "Set the MarketAnomalyDetector configuration",
        "set_pvalue_config": "Set the OnlinePValueCalculator configuration",
        "set_regime_config": "Set the RegimeChangeDetector configuration",
        "get_betti_detector": "Get the BettiChangeDetector instance",
        "get_drift_detector": "Get the LifetimeDriftDetector instance",
        "get_market_detector": "Get the MarketAnomalyDetector instance",
        "get_pvalue_calculator": "Get the OnlinePValueCalculator instance",
        "get_regime_detector": "Get the RegimeChangeDetector instance",
        "detect_all_anomalies": "Run all detectors and return a combined AnomalyReport",
        "generate_alerts": "Generate alert strings from an AnomalyReport",
        "send_alerts": "Send alert strings",
    }),
    # ---- kavil_annex.error
    ("kavil_annex.error.ErrorEvent.to_json", "ends", "Serialize to JSON"),
    ("kavil_annex.error.ErrorEvent.to_structured_log", "ends", "Serialize to structured log format"),
    *rows("kavil_annex.error.CircuitBreaker", "ends", {
        "should_allow_operation": "Check if an operation should be allowed through the circuit",
        "record_success": "Record a successful operation",
        "record_failure": "Record a failed operation",
        "get_state": "Get the current circuit breaker state",
        "is_tripped": "Check if the circuit is open (tripped)",
        "reset": "Reset the circuit breaker to closed state",
        "force_open": "Force the circuit breaker into open state",
        "force_close": "Force the circuit breaker into closed state",
        "get_stats": "Get circuit breaker statistics",
        "reset_stats": "Reset all statistics",
    }),
    *rows("kavil_annex.error.ErrorObservability", "has", {
        "export_error_report": "Export an error report as a JSON string",
        "export_metrics": "Export metrics in the given format (e.g. 'prometheus')",
    }),
    *rows("kavil_annex.error.ErrorHandlingManager", "ends", {
        "instance": "Get the global ErrorHandlingManager singleton",
        "set_circuit_breaker_config": "Set the circuit breaker configuration",
        "set_retry_config": "Set the retry configuration",
        "set_observability_config": "Set the observability configuration",
        "get_circuit_breaker": "Get the CircuitBreaker instance",
        "get_retry_manager": "Get the RetryBackoffManager instance",
        "get_observability": "Get the ErrorObservability instance",
        "log_error": "Log an error through the observability system",
        "get_stats": "Get combined error handling statistics",
        "reset_stats": "Reset all error handling statistics",
        "is_healthy": "Check if the error handling system is healthy",
        "get_health_issues": "Get a list of health issue descriptions",
    }),
    # ---- kavil_annex.memory
    ("kavil_annex.memory", "order", [
        "SizeClass", *memory.SizeClass.__members__, "GlobalPagePool", "RawArrayPool", "NumaAwareAllocator",
        "SizeClassAllocator", "get_global_allocation_count", "get_global_deallocation_count",
        "get_global_current_bytes", "get_global_peak_bytes", "track_alloc_event", "track_free_event",
        "reset_global_memory_stats", "get_slab_allocator_diagnostic_count", "estimate_memory_overhead",
    ]),
    *rows("kavil_annex.memory", "has", {
        "GlobalPagePool.instance": "Get the global page pool singleton",
        "GlobalPagePool.allocate_page": "Allocate a huge page from the OS",
        "GlobalPagePool.deallocate_page": "Deallocate a page back to the OS",
        "GlobalPagePool.page_size": "Size of each page in bytes",
        "RawArrayPool.__init__": "Create a RawArrayPool with the given initial size",
        "RawArrayPool.total_allocated": "Total bytes allocated",
        "RawArrayPool.reset": "Reset the pool, freeing all allocations",
        "NumaAwareAllocator.__init__": "Create a NUMA-aware allocator, optionally pinned to a node",
        "NumaAwareAllocator.preferred_node": "Get or set the preferred NUMA node",
        "SizeClassAllocator.deallocate": "Deallocate memory back to its size class pool",
        "get_slab_allocator_diagnostic_count": "Get slab allocator diagnostic count",
        "estimate_memory_overhead": "Estimate memory overhead for a given number of objects",
    }),
    *rows("kavil_annex.memory", "matches", {
        "RawArrayPool.__init__":
            r"\(self: [\w.]+, initial_bytes: [^=]+ = 67108864, use_hugepages: bool = False\)",
        "RawArrayPool.deallocate": r"\(self: [\w.]+, ptr: object, bytes: ",
        "GlobalPagePool.deallocate_page": r"\(self: [\w.]+, page: object\)",
        "NumaAwareAllocator.__init__": r"preferred_node: [^=]+ = -1\)",
        "NumaAwareAllocator.allocate": r"bytes: [^,]+, alignment: [^=]+ = 64\)",
        "SizeClassAllocator.get_size_class": r"\(self: [\w.]+, bytes: [^)]+\) -> int",
        "estimate_memory_overhead":
            r"^estimate_memory_overhead\(object_count: [^,]+, object_size: [^,]+, slab_capacity: [^=]+ = 256\) -> int",
        "track_free_event": r"^track_free_event\(bytes: [^)]+\) -> None",
    }),
    # ---- kavil_annex.spectral
    ("kavil_annex.spectral", "order", ["LaplacianConfig", "SpectralConfig", "Laplacian", "DiracOperator"]),
    ("kavil_annex.spectral.Laplacian.__init__", "has", "Create an empty Laplacian"),
    ("kavil_annex.spectral.Laplacian", "order", list(LAPLACIAN_DOCS)),
    *rows("kavil_annex.spectral.Laplacian", "ends", LAPLACIAN_DOCS),
    ("kavil_annex.spectral.DiracOperator.__init__", "has", "Create an empty Dirac operator"),
    ("kavil_annex.spectral.DiracOperator", "order", list(DIRAC_DOCS)),
    *rows("kavil_annex.spectral.DiracOperator", "ends", DIRAC_DOCS),
    # ---- kavil_annex.sheaf
    ("kavil_annex.sheaf", "order among",
     ["SheafConfig", "SheafResult", "SheafHardwareInfo", "detect_sheaf_hardware", "Point", "SheafEngine"]),
    ("kavil_annex.sheaf.detect_sheaf_hardware", "ends", "Detect available hardware acceleration for sheaf operations"),
    *rows("kavil_annex.sheaf.SheafEngine", "ends", {
        "__init__": "Create a SheafEngine with the given configuration",
        "build_sheaf": "Build a sheaf from stalk positions and dimensions",
        "compute_cohomology": "Compute sheaf cohomology from a cocycle",
        "apply_morphism": "Apply a morphism from one stalk to another, returns output",
    }),
    ("kavil_annex.sheaf.parallel", "order", [
        "StalkData",
        "ParallelSheafConfig",
        "ParallelSheafBuilder",
        "SIMDStalkOperations",
        "StalkSpatialHash",
        "SheafParallelBenchmark",
        "benchmark_parallel_sheaf",
    ]),
    ("kavil_annex.sheaf.gpu", "order", ["SheafGPUBenchmark"]),
    ("kavil_annex.sheaf.parallel.StalkData.__init__", "ends", "Create stalk data with given ID and dimension"),
    *rows("kavil_annex.sheaf.parallel.ParallelSheafBuilder", "ends", {
        "__init__": "Create a parallel sheaf builder",
        "build": "Build the sheaf in parallel",
        "get_stalks": "Get the constructed stalk data",
    }),
    *rows("kavil_annex.sheaf.parallel.SIMDStalkOperations", "ends", {
        "add_stalks": "Add two stalks element-wise",
        "scale_stalk": "Scale a stalk by a scalar",
        "dot_product": "Compute dot product of two stalks",
        "normalize_stalk": "Normalize a stalk to unit length",
    }),
    *rows("kavil_annex.sheaf.parallel.StalkSpatialHash", "ends", {
        "__init__": "Create a spatial hash for stalk positions",
        "insert_stalk": "Insert a stalk position into the hash",
        "get_nearby_stalks": "Get stalk IDs near a position",
    }),
    ("kavil_annex.sheaf.parallel.benchmark_parallel_sheaf", "ends", "Benchmark parallel vs sequential sheaf construction"),
    ("kavil_annex.sheaf.morphism", "order", [
        "SparseMorphism", "MorphismMemoryPool", "BatchedMorphismComputer",
        "MorphismCompositionOptimizer", "AsyncMorphismQueue",
    ]),
    *rows("kavil_annex.sheaf.morphism.SparseMorphism", "ends", {
        "apply": "Apply the morphism to an input vector",
        "apply_simd": "Apply the morphism using SIMD instructions",
    }),
    *rows("kavil_annex.sheaf.morphism.MorphismMemoryPool", "ends", {
        "__init__": "Create a morphism memory pool",
        "allocate_morphism": "Allocate memory for a morphism with the given number of non-zeros",
        "reset": "Reset the pool, freeing all allocations",
    }),
    *rows("kavil_annex.sheaf.morphism.BatchedMorphismComputer", "ends", {
        "__init__": "Create a batched morphism computer",
        "add_morphism": "Register a morphism between two stalks",
        "compute_batch": "Compute a batch of morphism applications",
    }),
    *rows("kavil_annex.sheaf.morphism.MorphismCompositionOptimizer", "ends", {
        "__init__": "Create a morphism composition optimizer",
        "register_chain": "Register a stalk chain for composition optimization",
        "add_morphism": "Add a morphism to the optimizer",
        "get_composed": "Get the composed morphism between two stalks",
    }),
    *rows("kavil_annex.sheaf.morphism.AsyncMorphismQueue", "ends", {
        "__init__": "Create an async morphism queue",
        "start": "Start worker threads",
        "stop": "Stop worker threads",
    }),
    # ---- kavil_annex.compression
    ("kavil_annex.compression", "order", ["CompressionConfig", "CompressionResult", "PCACompression"]),
    # ---- kavil_annex.algorithms
    ("kavil_annex.algorithms", "order", [
        "pairwise_distances_f32", "pairwise_distances_f64", "knn_f32", "knn_f64",
        "PersistenceLandscape", "PersistenceImage",
        "compute_landscape_f32", "compute_landscape_f64",
        "compute_persistence_image_f32", "compute_persistence_image_f64",
        "compute_betti_curve_f32", "compute_betti_curve_f64",
    ]),
    *rows("kavil_annex.algorithms", "ends", {
        "pairwise_distances_f32": "Compute pairwise Euclidean distance matrix (float32)",
        "pairwise_distances_f64": "Compute pairwise Euclidean distance matrix (float64)",
        "knn_f32": "Compute k-nearest neighbors (float32). Returns (distances, indices)",
        "knn_f64": "Compute k-nearest neighbors (float64). Returns (distances, indices)",
        "compute_landscape_f32": "Compute persistence landscape from a float32 diagram (Nx2 array)",
        "compute_persistence_image_f64": "Compute persistence image from a float64 diagram (Nx2 array)",
        "compute_betti_curve_f32": "Compute Betti curve from a float32 diagram (Nx2 array)",
    }),
    ("kavil_annex.algorithms.compute_landscape_f64", "first line has", "PersistenceLandscape"),
    # ---- kavil_annex.serialization
    *rows("kavil_annex.serialization", "ends", {
        "SchemaVersion.__init__": "Create a schema version (major.minor.patch)",
        "SchemaVersion.from_string": "Parse a 'major.minor.patch' string into a SchemaVersion",
        "SchemaMetadata.to_map": "Convert metadata to a string map",
        "SerializationContext.__init__": "Create a serialization context",
        "VersionNegotiationResult.success_result": "Create a success result",
        "VersionNegotiator.negotiate_version": "Negotiate a version against supported versions",
        "VersionNegotiator.negotiate_version_simple": "Negotiate a version against registered schema",
        "is_schema_version_valid": "Check if a SchemaVersion is valid",
        "serialization_format_to_string": "Convert a SerializationFormat to its string representation",
        "test_round_trip_compatibility": "Test round-trip serialization compatibility",
        "migrate_schema": "Migrate serialized data between schema versions",
    }),
    *[row for cls, label in [("FlatBuffersSerializer", "FlatBuffers"), ("ArrowSerializer", "Apache Arrow")]
      for row in rows(f"kavil_annex.serialization.{cls}", "ends", {
          "serialize": f"Serialize raw bytes using {label}",
          "deserialize": f"Deserialize to raw bytes using {label}",
          "get_format_name": "Get the format name",
          "get_format": "Get the SerializationFormat",
      })],
    *rows("kavil_annex.serialization.SerializationManager", "ends", {
        "instance": "Get the global SerializationManager singleton",
        "register_serializer": "Register a serializer",
        "unregister_serializer": "Unregister a serializer by format",
        "serialize": "Serialize data through the manager",
        "deserialize": "Deserialize data through the manager",
        "load_from_file": "Load serialized data from a file",
        "save_to_file": "Save serialized data to a file",
        "negotiate_version": "Negotiate a schema version",
        "register_schema": "Register a schema with the manager",
        "get_schema_metadata": "Get metadata for a schema",
        "get_supported_formats": "Get list of supported serialization formats",
        "is_format_supported": "Check if a format is supported",
    }),
    *rows("kavil_annex.serialization.PH5PH6ArtifactMetadata", "ends", {
        "serialize_metadata": "Serialize metadata to bytes",
        "deserialize_metadata": "Deserialize metadata from bytes",
        "to_string": "Serialize metadata to string",
    }),
    *rows("kavil_annex.serialization.PH5PH6SchemaSerializer", "ends", {
        "serialize": "Serialize data using PH5PH6 schema",
        "deserialize": "Deserialize data using PH5PH6 schema",
        "get_format_name": "Get the format name",
        "serialize_ph5_artifact": "Serialize a PH5 artifact",
        "serialize_ph6_artifact": "Serialize a PH6 artifact",
        "serialize_compact_summary": "Serialize a CompactSummary as a PH5/PH6 artifact",
        "deserialize_compact_summary": "Deserialize a CompactSummary from bytes",
        "is_version_compatible": "Check if a schema version is compatible",
        "get_min_compatible_version": "Get the minimum compatible schema version",
        "get_schema_version": "Get the schema version",
    }),
    *rows("kavil_annex.serialization.PH5PH6SchemaRegistry", "ends", {
        "register_artifact_type": "Register an artifact type with metadata",
        "unregister_artifact_type": "Unregister an artifact type",
        "negotiate_version": "Negotiate schema version for an artifact type",
        "get_artifact_metadata": "Get metadata for an artifact type",
        "get_registered_artifact_types": "Get all registered artifact type names",
        "is_artifact_supported": "Check if an artifact type supports a schema version",
        "create_serializer": "Create a PH5PH6SchemaSerializer instance",
        "create_compatible_serializer": "Create a compatible Serializer instance",
    }),
    *rows("kavil_annex.serialization.PH5PH6SchemaMigrator", "ends", {
        "migrate_to_extended": "Migrate data to extended format (returns (migrated_data, metadata))",
        "migrate_with_extension": "Migrate data with extension (returns (migrated_data, metadata))",
        "validate_data": "Validate PH5/PH6 data integrity",
        "validate_extended_data": "Validate extended PH5/PH6 data integrity",
    }),
]


def resolve(path):
    module, *names = path.split(".")
    obj = importlib.import_module(module)
    for name in names:
        obj = getattr(obj, name)
    return obj


@pytest.mark.parametrize("path, check, expected", ROWS, ids=[f"{path}-{check}" for path, check, _ in ROWS])
def test_docstring_or_registration_order(path, check, expected):
    obj = resolve(path)
    assert CHECKS[check](obj, expected), public(obj) if check.startswith("order") else obj.__doc__
