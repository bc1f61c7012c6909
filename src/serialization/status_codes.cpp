// The map from serialization error codes to result status codes.
#include "kavil/serialization/status_codes.hpp"

namespace kavil::serialization {

int32_t toStatusCode(SerializationErrorCode code) noexcept {
    const auto value = static_cast<uint32_t>(code);
    if (value == 0) return 0;
    const uint32_t group = value >> 16;
    const uint32_t index = value & 0xFFFFu;
    switch (group) {
        case 1:
            if (index <= 2) return kStatusSchemaError;
            if (index == 3) return kStatusUnavailable;
            break;
        case 2:
            // INVALID_SERIALIZATION_DATA (index 2) is bad data, not an unusable format.
            if (index <= 1) return kStatusUnavailable;
            break;
        case 4:
        case 5:
            if (index <= 2) return kStatusSchemaError;
            break;
        default: break;
    }
    return kStatusReadError;
}

}  // namespace kavil::serialization
