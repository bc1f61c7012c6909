#pragma once
// How serialization failures are reported: the SerializationErrorCode
// vocabulary, the three status codes a failed Result carries, code-only
// failures, and unwrapping a result into a value or an exception.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kavil/core/result.hpp"
#include "kavil/optimization/error_code.hpp"

namespace kavil::serialization {

namespace errors {

// The upper 16 bits group the codes: 1 schema versions, 2 formats and data,
// 3 deserialization, 4 metadata.
enum class SerializationErrorCode : int32_t {
    SUCCESS = 0,
    INCOMPATIBLE_SCHEMA_VERSION = 0x10000,
    UNSUPPORTED_SCHEMA_VERSION = 0x10001,
    SCHEMA_VERSION_NEGOTIATION_FAILED = 0x10002,
    SCHEMA_NOT_FOUND = 0x10003,
    UNSUPPORTED_SERIALIZATION_FORMAT = 0x20000,
    SERIALIZATION_FORMAT_MISMATCH = 0x20001,
    INVALID_SERIALIZATION_DATA = 0x20002,
    DESERIALIZATION_FAILED = 0x30001,
    METADATA_MISSING = 0x40000,
};

}  // namespace errors

using errors::SerializationErrorCode;

// The status codes of failed serialization results, numbers of the ErrorCode
// numbering: 0x101, 0x401 and 0x501.
inline constexpr int32_t kStatusReadError = optimization::toInt(optimization::ErrorCode::IO_READ_ERROR);
inline constexpr int32_t kStatusSchemaError = optimization::toInt(optimization::ErrorCode::DET_SEED_MISMATCH);
inline constexpr int32_t kStatusUnavailable = optimization::toInt(optimization::ErrorCode::CPU_QUEUE_SATURATION);

// Status code of an error code value, members or not: 0 for SUCCESS, 0x401
// for version and metadata problems, 0x501 for a missing schema or an
// unusable format, 0x101 for everything else (bad data included).
int32_t toStatusCode(SerializationErrorCode code) noexcept;

// A failure that passes on the code of the failed inner result and drops its
// message; ErrorInfo then shows the code's decimal digits.
template <typename T, typename U>
Result<T> codeOnlyFailure(const Result<U>& inner) {
    return Result<T>::failure(inner.code(), std::string());
}

// The value of a successful result; a failed one throws std::runtime_error
// with prefix followed by its ErrorInfo message.  Success is read from the
// code alone.
template <typename T>
T valueOrThrow(Result<T>&& result, std::string_view prefix) {
    if (!result.isOk()) {
        std::string text(prefix);
        text += result.error().message;
        throw std::runtime_error(text);
    }
    return result.takeValue();
}

}  // namespace kavil::serialization
