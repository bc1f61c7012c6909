#pragma once
// Binding bodies of the serialization submodule take bytes as Python bytes
// and hand a Result back as its value, or as RuntimeError with the
// operation's prefix followed by the result's message.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bounded_arguments.hpp"
#include "common/result_lists.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/serialization/status_codes.hpp"

namespace kavil::bindings {

namespace py = pybind11;

// For every def taking `data` as bytes: a bytearray or list far too long to
// quote is described in the TypeError, which says what to pass.
inline constexpr BoundedArguments kBytesData{"data takes bytes: pass bytes, such as bytes(data)"};

// The bytes for operations taking a pointer and a size; never null, even when empty.
inline std::span<const uint8_t> byteSpan(const py::bytes& data) {
    const std::string_view view = data;
    return {reinterpret_cast<const uint8_t*>(view.data()), view.size()};
}

// A copy for operations taking a byte vector.
inline std::vector<uint8_t> byteVector(const py::bytes& data) {
    const auto bytes = byteSpan(data);
    return {bytes.begin(), bytes.end()};
}

// New Python bytes holding a byte vector, priced.
inline py::bytes toBytes(const std::vector<uint8_t>& data) {
    py::bytes out = newBytes(data.size(), "the result as bytes");
    if (!data.empty()) std::memcpy(PyBytes_AS_STRING(out.ptr()), data.data(), data.size());
    return out;
}

// The result's value for Python (a byte vector as new bytes, anything else as
// itself); a failure throws std::runtime_error "prefix" + ErrorInfo message.
template <typename T>
auto unwrapResult(Result<T>&& result, std::string_view prefix) {
    T value = serialization::valueOrThrow(std::move(result), prefix);
    if constexpr (std::is_same_v<T, std::vector<uint8_t>>)
        return toBytes(value);
    else
        return value;
}

// A frame for Python, copied in blocks that each ask the signal hook: for a
// frame of any size, in a call run through answeringSignals.
inline py::bytes unwrapFrameCheckingSignals(Result<std::vector<uint8_t>>&& result, std::string_view prefix) {
    return bytesCheckingSignals(serialization::valueOrThrow(std::move(result), prefix), "the result as bytes");
}

}  // namespace kavil::bindings
