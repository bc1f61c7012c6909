// Text forms of serialization formats.
#include "kavil/serialization/serialization_format.hpp"

#include <array>

namespace kavil::serialization {

namespace {

struct FormatName {
    std::string_view text;
    std::string_view shortName;
    SerializationFormat format;
};

// Each row pairs the display text that serializationFormatToString returns with a lower-case short
// name that parsing also accepts.
constexpr std::array<FormatName, 5> kNames = {{
    {"FlatBuffers", "flatbuffers", SerializationFormat::FLATBUFFERS},
    {"Apache Arrow", "arrow", SerializationFormat::ARROW},
    {"JSON", "json", SerializationFormat::JSON},
    {"Binary", "binary", SerializationFormat::BINARY},
    {"Protocol Buffers", "protobuf", SerializationFormat::PROTOBUF},
}};

}  // namespace

std::string serializationFormatToString(SerializationFormat format) {
    for (const auto& name : kNames)
        if (name.format == format) return std::string(name.text);
    // A format with no row in kNames comes back as "Unknown".
    return "Unknown";
}

SerializationFormat stringToSerializationFormat(std::string_view text) noexcept {
    for (const auto& name : kNames)
        if (text == name.text || text == name.shortName) return name.format;
    // Matching is exact and case-sensitive, so "Json" or empty text falls through to FLATBUFFERS,
    // which a caller cannot tell apart from a real "flatbuffers".
    return SerializationFormat::FLATBUFFERS;
}

}  // namespace kavil::serialization
