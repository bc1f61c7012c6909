#pragma once
// One registration per submodule of kavil_annex; each fills the submodule the
// body has just created, registering every type before its first use.
#include <pybind11/pybind11.h>

namespace kavil::bindings {

namespace py = pybind11;

void registerNpy(py::module_& m);
void registerThreading(py::module_& m);
void registerSimdNn(py::module_& m);
void registerBatching(py::module_& m);
void registerCache(py::module_& m);
void registerFiltration(py::module_& m);
void registerAnomaly(py::module_& m);
void registerError(py::module_& m);
void registerMemory(py::module_& m);
void registerSpectral(py::module_& m);
void registerSheaf(py::module_& m);
void registerSheafParallel(py::module_& m);
void registerSheafGpu(py::module_& m);
void registerSheafMorphism(py::module_& m);
void registerCompression(py::module_& m);
void registerAlgorithms(py::module_& m);
void registerSerialization(py::module_& m);

// registerError runs these in this order; the classes of several areas
// interleave in the error submodule.
void registerErrorCodes(py::module_& m);            // ErrorCode, CallContract
void registerCircuitBreakerConfig(py::module_& m);  // CircuitBreakerConfig
void registerErrorEvent(py::module_& m);            // ErrorEvent
void registerCircuitBreaker(py::module_& m);        // CircuitBreakerState, CircuitBreakerStats, CircuitBreaker
void registerRetry(py::module_& m);                 // RetryConfig, RetryStats, RetryBackoffManager
void registerObservability(py::module_& m);         // ObservabilityConfig, ObservabilityStats, ErrorObservability
void registerErrorHandlingManager(py::module_& m);  // ErrorHandlingStats, ErrorHandlingManager

// registerAnomaly runs these in this order, one source file each
// (bindings/annex/anomaly_*.cpp).  Detectors and the calculator are bound
// with std::shared_ptr holders, since the anomaly manager hands out the ones
// it keeps; records keep the default holder.
void registerBettiChange(py::module_& m);     // PersistenceProfile, ChangeConfig, ChangePoint, TrendInfo,
                                              // BettiChangeDetector
void registerLifetimeDrift(py::module_& m);   // DriftConfig, DriftPoint, LifetimeDriftDetector
void registerMarketAnomaly(py::module_& m);   // MarketConfig, AnomalyEvent, MarketAnomalyDetector
void registerPValue(py::module_& m);          // PValueConfig, OnlinePValueCalculator
void registerRegimeChange(py::module_& m);    // RegimeConfig, Regime, RegimeChange, HMMModel, RegimeChangeDetector
void registerAnomalyManager(py::module_& m);  // AnomalyReport, AnomalyDetectionManager

// registerSerialization runs these in this order; the names of several areas
// interleave in the serialization submodule.
void registerSchemaVersions(py::module_& m);                // SchemaVersion, SchemaMetadata
void registerSerializationContext(py::module_& m);          // SerializationFormat, SerializationContext
void registerSerializationErrorCodes(py::module_& m);       // SerializationErrorCode
void registerVersionNegotiation(py::module_& m);            // VersionNegotiationResult, VersionNegotiator
void registerSerializationFrames(py::module_& m);           // FlatBuffersSerializer, ArrowSerializer
void registerSerializationManager(py::module_& m);          // SerializationManager
void registerSerializationFormatFunctions(py::module_& m);  // serialization_format_to_string,
                                                            // string_to_serialization_format
void registerSchemaVersionFunctions(py::module_& m);        // is_schema_version_valid, is_version_compatible
void registerSchemaMigration(py::module_& m);               // test_round_trip_compatibility, migrate_schema
void registerArtifactMetadata(py::module_& m);              // PH5PH6ArtifactMetadata
void registerArtifactSerializer(py::module_& m);            // PH5PH6SchemaSerializer
void registerArtifactRegistry(py::module_& m);              // PH5PH6SchemaRegistry, PH5PH6SchemaMigrator

}  // namespace kavil::bindings
