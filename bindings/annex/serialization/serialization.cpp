// serialization submodule: registration order of its groups.
#include "annex/serialization/groups.hpp"

namespace kavil::bindings {

// The order matters: SchemaVersion must be bound before the context's default SchemaVersion(1, 0,
// 0) is cast, and the three artifact groups run last.
void registerSerialization(py::module_& m) {
    registerSchemaVersions(m);
    registerSerializationContext(m);
    registerSerializationErrorCodes(m);
    registerVersionNegotiation(m);
    registerSerializationFrames(m);
    registerSerializationManager(m);
    registerSerializationFormatFunctions(m);
    registerSchemaVersionFunctions(m);
    registerSchemaMigration(m);
    registerArtifactMetadata(m);
    registerArtifactSerializer(m);
    registerArtifactRegistry(m);
}

}  // namespace kavil::bindings
