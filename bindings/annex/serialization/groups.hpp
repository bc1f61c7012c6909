#pragma once
// Groups of the serialization submodule; registerSerialization runs them in
// this order, since the names of several areas interleave in the submodule.
#include "annex/registrations.hpp"

namespace kavil::bindings {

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
