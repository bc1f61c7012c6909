#pragma once
// The byte formats a serialization call can ask for, and their text forms.
#include <cstdint>
#include <string>
#include <string_view>

namespace kavil::serialization {

// Any other number (5 to 255) is a legal value without a name.
enum class SerializationFormat : uint8_t {
    FLATBUFFERS = 0,
    ARROW = 1,
    JSON = 2,
    BINARY = 3,
    PROTOBUF = 4,
};

// "FlatBuffers", "Apache Arrow", "JSON", "Binary", "Protocol Buffers", or
// "Unknown" for a number without a name.
std::string serializationFormatToString(SerializationFormat format);

// Each member's text form or its short lower-case name; every other text
// (other capitalisations included) falls back to FLATBUFFERS.
SerializationFormat stringToSerializationFormat(std::string_view text) noexcept;

}  // namespace kavil::serialization
