#pragma once
// What a serialization call asks for: the format, the schema version to write
// (or expected when reading) and options that particular operations read.
#include <string>
#include <unordered_map>

#include "kavil/serialization/schema_version.hpp"
#include "kavil/serialization/serialization_format.hpp"

namespace kavil::serialization {

struct SerializationContext {
    SerializationFormat format = SerializationFormat::FLATBUFFERS;
    SchemaVersion schema_version;
    std::unordered_map<std::string, std::string> options;

    explicit SerializationContext(SerializationFormat format_ = SerializationFormat::FLATBUFFERS,
                                  const SchemaVersion& version = SchemaVersion())
        : format(format_), schema_version(version) {}
};

}  // namespace kavil::serialization
