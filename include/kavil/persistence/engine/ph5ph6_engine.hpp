#pragma once
// Stateful front end to the point-cloud persistence computations: fixed
// options, features instead of pairs, metrics with input and output digests,
// a bounded error log, a determinism contract and two reproducibility checks.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/persistence/api.hpp"
#include "kavil/persistence/determinism.hpp"

namespace kavil::persistence {

using ComputeFunction = Result<PersistenceResult> (*)(std::span<const double>, uint64_t, const PersistenceOptions&);
using Digest = std::array<uint64_t, 4>;

struct PersistenceFeature {
    std::vector<uint64_t> indices;  // [dimension, position of the pair in the result]
    double persistence = 0.0;
};

// Four FNV-1a-64 passes over one stream of 64-bit little-endian values, each
// pass from its own fixed start value.
class DigestBuilder {
public:
    static constexpr Digest kStartValues = {0xcbf29ce484222325ULL, 0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL,
                                            0x3c6ef372fe94f82bULL};
    void add(uint64_t value) noexcept;
    void add(double value) noexcept;  // its IEEE-754 bit pattern
    const Digest& digest() const noexcept { return state_; }

private:
    Digest state_ = kStartValues;
};

Digest outputChecksum(const std::vector<PersistenceFeature>& features);

struct FlatPointRows {
    std::vector<double> coordinates;  // row after row
    uint64_t dim = 0;
    uint64_t rows = 0;
};

// Failures carry PH_INVALID_INPUT, or PH_ABORT when the copy cannot fit (the
// message says what it needs).
template <class PointRow>
Result<FlatPointRows> flattenPointRows(const std::vector<PointRow>& rows) {
    auto fail = [](const char* message) { return Result<FlatPointRows>::failure(PH_INVALID_INPUT, message); };
    if (rows.empty()) return fail("Empty input point set");
    const size_t dim = rows.front().size();
    if (dim == 0) return fail("Point dimension cannot be zero");
    FlatPointRows flat;
    for (const PointRow& row : rows) {
        if (row.size() != dim) return fail("Inconsistent point dimensions");
        for (const auto& x : row) {
            const double value = static_cast<double>(x);
            if (!std::isfinite(value)) return fail("Point coordinates must be finite");
        }
    }
    try {
        // Rows of dim values already exist, so the count does not overflow.
        guardedAllocation(saturatingMul(rows.size() * dim, sizeof(double)), "the engine's copy of the points",
                          [&] { flat.coordinates.reserve(rows.size() * dim); });
    } catch (const std::bad_alloc& e) {
        return Result<FlatPointRows>::failure(PH_ABORT, e.what());
    }
    for (const PointRow& row : rows)
        for (const auto& x : row) flat.coordinates.push_back(static_cast<double>(x));
    flat.dim = dim;
    flat.rows = rows.size();
    return Result<FlatPointRows>::success(std::move(flat));
}

template <class PointRow, class Scalar>
class PH5PH6Engine {
public:
    struct Config {
        double numerical_tolerance = 1e-12;
        uint64_t max_iterations = 10000;
        bool validate_results = true;
        uint8_t determinism_level = 1;
        bool require_bitwise_reproducibility = false;
        bool enable_checksum_validation = true;
        std::string computation_id;
        std::array<uint64_t, 8> seeds = {42, 43, 44, 45, 46, 47, 48, 49};
    };

    struct ComputationMetrics {
        double computation_time_ms = 0.0;
        uint64_t peak_memory_bytes = 0;
        uint64_t original_simplices = 0;
        uint64_t final_simplices = 0;
        double compression_ratio = 1.0;
        double quality_score = 1.0;
        bool passed_stability_checks = true;
        uint64_t numerical_errors = 0;
        Digest input_checksum{};
        Digest output_checksum{};
        std::array<uint8_t, 16> seed_bytes{};
        uint8_t determinism_level = 1;
        bool checksum_validation_passed = true;
    };

    struct ErrorEntry {
        std::string message;
        int32_t code = 0;
    };

    using Features = std::vector<PersistenceFeature>;
    static constexpr size_t kErrorLogCapacity = 128;
    // The log's message for a computation that failed on its input.
    static constexpr const char* kComputationFailed = "Canonical persistence engine failed";

    explicit PH5PH6Engine(const Config& config) : config_(validated(config)) {
        contract_ = makeDeterminismContract(config_.determinism_level, "PH5PH6");
        contract_.checksum_validation = config_.enable_checksum_validation;
        contract_.computation_id = config_.computation_id;
        setContractSeed(contract_, config_.seeds[0]);
        seeds_ = config_.seeds;
    }

    // Runs one computation function with the engine's fixed options; an absent
    // result means the failure is in the error log.
    std::optional<Features> compute(const std::vector<PointRow>& rows, uint64_t max_dimension, ComputeFunction fn) {
        error_log_.clear();
        metrics_ = ComputationMetrics{};
        if (max_dimension == 0) {
            recordError("max_dimension must be > 0", PH_INVALID_INPUT);
            return std::nullopt;
        }
        auto flat = flattenPointRows(rows);
        if (!flat.isOk()) {
            recordError(flat.error().message, flat.error().code);
            return std::nullopt;
        }
        const FlatPointRows& points = flat.value();
        inputChecksum(rows, max_dimension);

        PersistenceOptions options;
        options.mode = PersistenceMode::EXACT;
        options.backend = PersistenceBackend::CPU_EXACT;
        options.max_dim = max_dimension;
        options.max_radius = 1.0;
        options.threads = 0;
        options.error_tolerance = config_.numerical_tolerance;
        const auto start = std::chrono::steady_clock::now();
        auto result = fn(std::span<const double>(points.coordinates), points.dim, options);
        const auto end = std::chrono::steady_clock::now();
        if (!result.isOk()) {
            // An aborted computation (out of memory) keeps its message: it says what was needed.
            recordError(result.code() == PH_ABORT ? result.error().message : std::string(kComputationFailed), PH_ABORT);
            return std::nullopt;
        }
        const PersistenceResult& value = result.value();

        // Positions follow the computation's own pair order, which is already
        // deterministic; re-sorting here would only hide a fault there.
        Features features;
        features.reserve(value.pairs.size());
        for (size_t i = 0; i < value.pairs.size(); ++i) {
            const PersistencePair& p = value.pairs[i];
            const double persistence =
                std::isfinite(p.death) ? std::max(p.death - p.birth, 0.0) : std::numeric_limits<double>::infinity();
            features.push_back(
                {{static_cast<uint64_t>(std::max(p.dimension, 0)), static_cast<uint64_t>(i)}, persistence});
        }

        metrics_.computation_time_ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
        metrics_.peak_memory_bytes = value.memory_bytes;
        metrics_.original_simplices = value.operations;
        metrics_.final_simplices = features.size();
        metrics_.compression_ratio =
            metrics_.original_simplices == 0
                ? 1.0
                : static_cast<double>(metrics_.final_simplices) / static_cast<double>(metrics_.original_simplices);
        metrics_.output_checksum = outputChecksum(features);
        metrics_.seed_bytes = contract_.seed;
        metrics_.determinism_level = contract_.level;
        return features;
    }

    std::optional<Features> computePersistenceCohomology(const std::vector<PointRow>& rows, uint64_t max_dimension) {
        return compute(rows, max_dimension, &kavil::persistence::computePersistenceCohomology);
    }
    std::optional<Features> computePersistence(const std::vector<PointRow>& rows, uint64_t max_dimension) {
        return compute(rows, max_dimension, &kavil::persistence::computePersistence);
    }

    ComputationMetrics getComputationMetrics() const { return metrics_; }
    bool hasErrors() const noexcept { return !error_log_.empty(); }
    std::string getLastError() const { return error_log_.empty() ? "No errors recorded" : error_log_.back().message; }

    // Two runs agree within numerical_tolerance.  The computation is a seam for
    // tests; callers use the default.
    bool validateDeterministicResult(const std::vector<PointRow>& rows, uint64_t max_dimension,
                                     ComputeFunction fn = &kavil::persistence::computePersistenceCohomology) {
        auto first = compute(rows, max_dimension, fn);
        if (!first) return false;
        checkSignals();
        auto second = compute(rows, max_dimension, fn);
        if (!second || first->size() != second->size()) return false;
        for (size_t i = 0; i < first->size(); ++i) {
            const PersistenceFeature& a = (*first)[i];
            const PersistenceFeature& b = (*second)[i];
            // A NaN difference (two infinite persistences) does not count as a mismatch.
            if (a.indices != b.indices || std::fabs(a.persistence - b.persistence) > config_.numerical_tolerance)
                return false;
        }
        return true;
    }

    // num_runs runs give exactly equal features.
    bool runStabilityTest(const std::vector<PointRow>& rows, uint64_t max_dimension, uint64_t num_runs,
                          ComputeFunction fn = &kavil::persistence::computePersistenceCohomology) {
        if (num_runs == 0) return false;
        auto reference = compute(rows, max_dimension, fn);
        if (!reference) return false;
        for (uint64_t run = 1; run < num_runs; ++run) {
            checkSignals();  // however many runs were asked for, Ctrl-C ends them
            auto features = compute(rows, max_dimension, fn);
            if (!features || features->size() != reference->size()) return false;
            for (size_t i = 0; i < features->size(); ++i) {
                const PersistenceFeature& a = (*reference)[i];
                const PersistenceFeature& b = (*features)[i];
                if (a.indices != b.indices || !(a.persistence == b.persistence)) return false;
            }
        }
        return true;
    }

    // Keeps the newest kErrorLogCapacity entries.
    void recordError(std::string message, int32_t code) {
        error_log_.push_back({std::move(message), code});
        if (error_log_.size() > kErrorLogCapacity)
            error_log_.erase(error_log_.begin(), error_log_.end() - static_cast<std::ptrdiff_t>(kErrorLogCapacity));
    }

    // Digest of the row count, max_dimension, the eight seeds and every row;
    // written to the metrics, the contract and the engine's own copy.
    void inputChecksum(const std::vector<PointRow>& rows, uint64_t max_dimension) {
        DigestBuilder digest;
        digest.add(static_cast<uint64_t>(rows.size()));
        digest.add(max_dimension);
        for (uint64_t seed : seeds_) digest.add(seed);
        for (const PointRow& row : rows) {
            digest.add(static_cast<uint64_t>(row.size()));
            for (const auto& x : row) digest.add(static_cast<double>(x));
        }
        const Digest& d = digest.digest();
        metrics_.input_checksum = d;
        for (size_t i = 0; i < d.size(); ++i)
            for (size_t b = 0; b < 8; ++b) contract_.input_digest[8 * i + b] = static_cast<uint8_t>(d[i] >> (8 * b));
        contract_.input_digest_present = true;
        last_input_digest_ = d;
    }

    const Config& config() const noexcept { return config_; }
    const DeterminismContract& contract() const noexcept { return contract_; }
    const std::vector<ErrorEntry>& errorLog() const noexcept { return error_log_; }
    const Digest& lastInputDigest() const noexcept { return last_input_digest_; }

private:
    static const Config& validated(const Config& config) {
        if (!std::isfinite(config.numerical_tolerance) || config.numerical_tolerance < 0)
            throw std::invalid_argument("PH5PH6Config numerical_tolerance must be finite and non-negative");
        if (config.max_iterations == 0) throw std::invalid_argument("PH5PH6Config max_iterations must be positive");
        return config;
    }

    Config config_;
    ComputationMetrics metrics_;
    DeterminismContract contract_;
    std::vector<ErrorEntry> error_log_;
    std::array<uint64_t, 8> seeds_{};
    Digest last_input_digest_{};
};

using PH5PH6EngineF64 = PH5PH6Engine<std::vector<double>, double>;

// Validates the configuration and builds the engine on the heap.
inline std::unique_ptr<PH5PH6EngineF64> makeEngine(const PH5PH6EngineF64::Config& config) {
    return std::make_unique<PH5PH6EngineF64>(config);
}

}  // namespace kavil::persistence
