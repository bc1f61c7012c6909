#pragma once
// Shared by the frame fuzz targets: the payload a frame reader accepts under
// the default context (1.0.0), or nothing when it refuses the bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_check.hpp"
#include "kavil/serialization/serializer.hpp"

namespace kavil::fuzz {

inline std::optional<serialization::Bytes> acceptedPayload(const serialization::Serializer& reader,
                                                           const uint8_t* data, size_t size) {
    auto payload = reader.deserialize(serialization::Bytes(data, data + size), serialization::SerializationContext());
    if (!payload.isOk()) return std::nullopt;
    FUZZ_CHECK(size >= 12);  // both frames have a 12-byte header
    return payload.takeValue();
}

}  // namespace kavil::fuzz
