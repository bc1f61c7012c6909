#pragma once
// The argument check shared by the builder and its benchmark.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kavil::sheaf::parallel {

// "<name> must be non-negative" (ValueError).
inline void checkNonNegative(int32_t value, const char* name) {
    if (value < 0) throw std::invalid_argument(std::string(name) + " must be non-negative");
}

}  // namespace kavil::sheaf::parallel
