#pragma once
// Records shared by every persistence computation.
#include <cstdint>
#include <limits>
#include <vector>

#include "kavil/core/result.hpp"

namespace kavil::persistence {

using kavil::ErrorInfo;
using kavil::Result;

// Error codes stored by this library (the numbering of the error submodule).
inline constexpr int32_t PH_ABORT = 0x600;          // a computation raised a standard exception
inline constexpr int32_t PH_INVALID_INPUT = 0x604;  // invalid options, points, rows or events

enum class PersistenceMode : int32_t { EXACT = 0, APPROX = 1 };

enum class PersistenceBackend : int32_t { CPU_EXACT = 0, CPU_ADAPTIVE_ACCELERATION = 1, CUDA_HYBRID = 2 };

struct PersistenceOptions {
    PersistenceMode mode = PersistenceMode::EXACT;
    PersistenceBackend backend = PersistenceBackend::CPU_EXACT;
    uint64_t max_dim = 2;
    double max_radius = 1.0;
    uint64_t threads = 0;
    double error_tolerance = 1e-12;
};

struct PersistencePair {
    double birth = 0.0;
    double death = std::numeric_limits<double>::infinity();
    int32_t dimension = 0;
    int32_t birth_simplex = -1;
    int32_t death_simplex = -1;
};

struct PersistenceResult {
    std::vector<PersistencePair> pairs;
    std::vector<uint64_t> betti_numbers;
    double elapsed_ms = 0.0;
    uint64_t operations = 0;
    uint64_t pair_count = 0;
    uint64_t memory_bytes = 0;
    int32_t backend = 0;
    int32_t mode = 0;
    bool approximation_applied = false;
    double approximation_tolerance = 0.0;
};

// What the two reduction engines (Vietoris-Rips and exact persistence) return.
struct ReductionResult {
    std::vector<PersistencePair> pairs;
    uint64_t operations = 0;
};

}  // namespace kavil::persistence
