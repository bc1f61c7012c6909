#pragma once
// The sheaf engine: checks a layout (one position and one dimension per
// stalk) against its configuration, lays out the stalks and answers the
// cohomology and restriction queries over it.  The only restriction map is
// the identity of each stalk on itself.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavil/sheaf/point.hpp"

namespace kavil::sheaf {

struct SheafConfig {
    int32_t num_stalks = 0;                // when positive, the exact stalk count buildSheaf accepts
    int32_t stalk_dimension = 0;           // when positive, the dimension every stalk must have
    bool use_parallel = true;              // equal dimensions are laid out by ParallelSheafBuilder
    bool use_simd = true;                  // carried only
    int32_t num_threads = 0;               // handed to the parallel layout
    int32_t gpu_batch_size = 256;          // must be positive; carried only
    bool use_memory_pool = true;           // carried only
    uint64_t memory_pool_size = 67108864;  // carried only
};

struct SheafResult {
    std::vector<float> cohomology;
    double computation_time_ms = 0.0;
    bool success = false;
};

struct SheafHardwareInfo {
    bool has_gpu = false;
    bool has_avx512 = false;
    bool has_avx2 = false;
    int32_t num_cores = 0;
};

// No accelerator is used, so every flag is false; num_cores is the hardware concurrency.
SheafHardwareInfo detectSheafHardware();

// "SheafHardwareInfo(gpu=0, avx512=0, avx2=0, cores=8)".
std::string formatSheafHardwareInfo(const SheafHardwareInfo& info);

class SheafEngine {
public:
    explicit SheafEngine(const SheafConfig& config);
    ~SheafEngine();
    SheafEngine(const SheafEngine&) = delete;
    SheafEngine& operator=(const SheafEngine&) = delete;

    // Either the whole new layout is stored and the engine is built, or the
    // engine is left exactly as it was (a failure, or Interrupted once the
    // signal hook answers while the stalks are laid out).
    void buildSheaf(const std::vector<Point>& positions, const std::vector<int32_t>& dimensions);
    SheafResult computeCohomology(const std::vector<float>& cocycle) const;
    std::vector<float> applyMorphism(int32_t fromStalk, int32_t toStalk, const std::vector<float>& input) const;

    uint64_t totalDimension() const noexcept;
    bool isBuilt() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavil::sheaf
