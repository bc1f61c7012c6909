// serialization submodule: the SerializationErrorCode enumeration.
#include "annex/serialization/groups.hpp"
#include "kavil/serialization/status_codes.hpp"

namespace kavil::bindings {

using serialization::SerializationErrorCode;

// Runs third in registerSerialization, after the context group and before version negotiation. Its
// members therefore join the submodule after those of SerializationFormat.
void registerSerializationErrorCodes(py::module_& m) {
    // export_values also puts each member straight on the submodule. SUCCESS and the others can be
    // reached as module attributes as well as SerializationErrorCode members, next to the names
    // exported by SerializationFormat.
    py::enum_<SerializationErrorCode>(m, "SerializationErrorCode")
        .value("SUCCESS", SerializationErrorCode::SUCCESS)
        .value("INCOMPATIBLE_SCHEMA_VERSION", SerializationErrorCode::INCOMPATIBLE_SCHEMA_VERSION)
        .value("UNSUPPORTED_SCHEMA_VERSION", SerializationErrorCode::UNSUPPORTED_SCHEMA_VERSION)
        .value("SCHEMA_VERSION_NEGOTIATION_FAILED", SerializationErrorCode::SCHEMA_VERSION_NEGOTIATION_FAILED)
        .value("SCHEMA_NOT_FOUND", SerializationErrorCode::SCHEMA_NOT_FOUND)
        .value("UNSUPPORTED_SERIALIZATION_FORMAT", SerializationErrorCode::UNSUPPORTED_SERIALIZATION_FORMAT)
        .value("SERIALIZATION_FORMAT_MISMATCH", SerializationErrorCode::SERIALIZATION_FORMAT_MISMATCH)
        .value("INVALID_SERIALIZATION_DATA", SerializationErrorCode::INVALID_SERIALIZATION_DATA)
        .value("DESERIALIZATION_FAILED", SerializationErrorCode::DESERIALIZATION_FAILED)
        .value("METADATA_MISSING", SerializationErrorCode::METADATA_MISSING)
        .export_values();
}

}  // namespace kavil::bindings
