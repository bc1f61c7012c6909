// The sheaf engine and the hardware report.  A build checks the whole layout
// and lays out the stalks into temporaries, and only then replaces the
// engine's state, so a failure or a signal leaves the previous layout in force.
#include "kavil/sheaf/sheaf_engine.hpp"

#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/omp_team.hpp"
#include "kavil/core/text_format.hpp"
#include "kavil/sheaf/parallel_builder.hpp"
#include "kavil/sheaf/stalk_data.hpp"
#include "sheaf_sizes.hpp"

namespace kavil::sheaf {

using parallel::ParallelSheafBuilder;
using parallel::StalkData;

namespace {

// Held as uint64_t so the count limits below compare size_t values without mixing signed and
// unsigned types.
constexpr uint64_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr const char* kNotBuilt = "SheafEngine::buildSheaf must be called before computation";

// An empty list returns true without calling front(), because the loop body never runs.
bool allEqual(const std::vector<int32_t>& dimensions) {
    for (const int32_t d : dimensions)
        if (d != dimensions.front()) return false;
    return true;
}

constexpr const char* kLayoutName = "the sheaf's layout";

// The layout's copies of positions and dimensions, its records and the zero
// values of the serial path, beside the layout held (heldN stalks, heldTotal
// values) until the new one replaces it.
uint64_t layoutSizeBytes(uint64_t n, uint64_t total) {
    // Each stalk costs a Point copy, a dimension copy and a StalkData record, and each value costs
    // a float. For example, 3 stalks of dimension 4 take 3 * perStalk + 12 * 4 bytes.
    constexpr uint64_t perStalk = sizeof(Point) + sizeof(int32_t) + sizeof(StalkData);
    return layoutBytes({{n, perStalk}, {total, sizeof(float)}});
}

}  // namespace

SheafHardwareInfo detectSheafHardware() {
    // hardware_concurrency returns 0 when the count is unknown, and num_cores then reports 0. The
    // other fields keep their defaults.
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores > kIntMax) throw std::length_error("hardware concurrency exceeds int range");
    SheafHardwareInfo info;
    info.num_cores = static_cast<int32_t>(cores);
    return info;
}

std::string formatSheafHardwareInfo(const SheafHardwareInfo& info) {
    std::string out = "SheafHardwareInfo(gpu=";
    text::appendUnsigned(out, info.has_gpu);
    out += ", avx512=";
    text::appendUnsigned(out, info.has_avx512);
    out += ", avx2=";
    text::appendUnsigned(out, info.has_avx2);
    out += ", cores=";
    text::appendSigned(out, info.num_cores);
    out += ')';
    return out;
}

struct SheafEngine::Impl {
    SheafConfig config;
    std::vector<Point> positions;
    std::vector<int32_t> dimensions;
    std::vector<StalkData> stalks;
    // Sum of all stalk dimensions. computeCohomology requires a cocycle of exactly this length.
    uint64_t total = 0;
    bool built = false;

    std::vector<StalkData> layoutStalks(const std::vector<int32_t>& dims, bool parallelPath) const;
};

SheafEngine::SheafEngine(const SheafConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
    // A zero num_stalks or stalk_dimension is allowed and means "no constraint" in buildSheaf.
    // gpu_batch_size must be strictly positive.
    if (config.num_stalks < 0 || config.stalk_dimension < 0 || config.num_threads < 0 || config.gpu_batch_size <= 0)
        throw std::invalid_argument("SheafConfig contains an invalid negative or zero field");
    checkRequestedThreads(static_cast<uint64_t>(config.num_threads), "num_threads");
}

SheafEngine::~SheafEngine() = default;

void SheafEngine::buildSheaf(const std::vector<Point>& positions, const std::vector<int32_t>& dimensions) {
    const SheafConfig& config = impl_->config;
    if (positions.size() != dimensions.size())
        throw std::invalid_argument("stalk_positions and stalk_dimensions sizes differ");
    const size_t n = dimensions.size();
    // When num_stalks is 0, any stalk count is accepted. Likewise, a stalk_dimension of 0 accepts
    // any mix of dimensions.
    if (config.num_stalks > 0 && n != static_cast<size_t>(config.num_stalks))
        throw std::invalid_argument("stalk count does not match SheafConfig::num_stalks");
    if (config.stalk_dimension > 0)
        for (const int32_t d : dimensions)
            if (d != config.stalk_dimension)
                throw std::invalid_argument("stalk dimensions do not match SheafConfig::stalk_dimension");
    uint64_t total = 0;
    // The negative check comes before the cast, so a negative dimension is reported instead of
    // wrapping into a huge addend.
    for (const int32_t d : dimensions) {
        if (d < 0) throw std::invalid_argument("Stalk dimensions must be non-negative");
        if (addOverflows(total, static_cast<uint64_t>(d), &total))
            throw std::length_error("Total stalk dimension exceeds size_t limits");
    }

    // The builder takes one dimension for every stalk, so only uniform layouts go parallel. For
    // example, {3,3,3} uses the builder, while {3,4} takes the serial path.
    const bool parallelPath = config.use_parallel && allEqual(dimensions);
    if (parallelPath && n > kIntMax) throw std::length_error("stalk count exceeds int range");
    // Serial ids run from 0 to n-1 as int32. n may therefore be one more than INT32_MAX, which
    // keeps the last id at INT32_MAX.
    if (!parallelPath && n > kIntMax + 1) throw std::length_error("stalk id exceeds int range");

    // The old layout lives until the new one replaces it.
    const uint64_t held = layoutSizeBytes(impl_->dimensions.size(), impl_->total);
    // Every allocation and copy finishes before the first member is assigned. A throw from
    // layoutStalks or the copies therefore leaves positions, dimensions, stalks, total and built
    // as they were.
    guardedGrowth(held, layoutSizeBytes(n, total), 1, kLayoutName, [&] {
        std::vector<StalkData> stalks = impl_->layoutStalks(dimensions, parallelPath);
        std::vector<Point> newPositions = positions;
        std::vector<int32_t> newDimensions = dimensions;

        impl_->total = total;
        impl_->positions = std::move(newPositions);
        impl_->dimensions = std::move(newDimensions);
        impl_->stalks = std::move(stalks);
        impl_->built = true;
    });
}

std::vector<StalkData> SheafEngine::Impl::layoutStalks(const std::vector<int32_t>& dims, bool parallelPath) const {
    const uint64_t n = dims.size();
    if (parallelPath) {
        ParallelSheafBuilder::SheafConfig builderConfig;
        builderConfig.num_stalks = static_cast<int32_t>(n);
        // With no stalks, dims.front() would be undefined, so the dimension is set to 0 instead.
        builderConfig.stalk_dimension = n == 0 ? 0 : dims.front();
        builderConfig.use_simd = true;
        builderConfig.num_threads = config.num_threads;
        ParallelSheafBuilder builder(builderConfig);
        builder.build();
        return builder.takeStalks();
    }
    // The serial path allocates each stalk at its own dimension, and ids are the indices 0 to n-1.
    return zeroStalks(n, [&dims](size_t i) { return dims[i]; });
}

SheafResult SheafEngine::computeCohomology(const std::vector<float>& cocycle) const {
    if (!impl_->built) throw std::runtime_error(kNotBuilt);
    // The timing covers the length check and the copy into the result.
    const auto start = std::chrono::steady_clock::now();
    if (cocycle.size() != impl_->total)
        throw std::invalid_argument("cocycle length does not match total stalk dimension");
    SheafResult result;
    // The result is the cocycle itself, copied unchanged.
    result.cohomology = cocycle;
    result.success = true;
    const auto end = std::chrono::steady_clock::now();
    result.computation_time_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
    return result;
}

std::vector<float> SheafEngine::applyMorphism(int32_t fromStalk, int32_t toStalk,
                                              const std::vector<float>& input) const {
    if (!impl_->built) throw std::runtime_error(kNotBuilt);
    const std::vector<int32_t>& dims = impl_->dimensions;
    const auto inRange = [&](int32_t id) { return id >= 0 && static_cast<size_t>(id) < dims.size(); };
    // The checks run in a fixed order: not built, then an id out of range, then different stalks,
    // then the input length. A request that fails several checks reports the first one.
    if (!inRange(fromStalk) || !inRange(toStalk)) throw std::out_of_range("stalk id is out of range");
    if (fromStalk != toStalk)
        throw std::invalid_argument("No restriction map is registered between the requested stalks");
    if (input.size() != static_cast<size_t>(dims[static_cast<size_t>(fromStalk)]))
        throw std::invalid_argument("morphism input length does not match the stalk dimension");
    // Only the identity map exists. For example, fromStalk = toStalk = 2 with dims[2] = 5 needs an
    // input of length 5 and returns a copy of it.
    return input;
}

uint64_t SheafEngine::totalDimension() const noexcept { return impl_->total; }

bool SheafEngine::isBuilt() const noexcept { return impl_->built; }

}  // namespace kavil::sheaf
