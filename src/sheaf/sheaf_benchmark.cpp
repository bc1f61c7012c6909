// Timings of sequential stalk creation against the parallel builder, and of
// one stalk addition.
#include "kavil/sheaf/sheaf_benchmark.hpp"

#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/omp_team.hpp"
#include "kavil/sheaf/parallel_builder.hpp"
#include "kavil/sheaf/stalk_operations.hpp"
#include "sheaf_sizes.hpp"

namespace kavil::sheaf::parallel {

namespace {

// Reads the steady clock, which only moves forward, so the difference of two readings is not
// affected by changes to the wall clock.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Converts a nanosecond difference to milliseconds; for example, a start of 1,000,000 and an end
// of 3,500,000 give 2.5.
double elapsedMs(int64_t start, int64_t end) { return static_cast<double>(end - start) / 1e6; }

// s / t, or 1.0 where either time or the quotient is unusable.
double speedup(double s, double t) {
    // For example, s = 4.0 and t = 0.5 give 8.0. A parallel time of exactly 0, a negative
    // sequential time or a NaN gives 1.0 instead of an infinity or a negative ratio.
    if (!std::isfinite(s) || s < 0 || !std::isfinite(t) || t <= 0) return 1.0;
    const double q = s / t;
    return std::isfinite(q) && q >= 0 ? q : 1.0;
}

// The sequential vector and the builder are alive together.
uint64_t benchmarkBytes(int32_t n, int32_t d) {
    return layoutBytes({{static_cast<uint64_t>(n), sizeof(StalkData)},
                        {static_cast<uint64_t>(n) * static_cast<uint64_t>(d), sizeof(float)},
                        {builderBytes(n, d), 1}});
}

// The sequential, parallel and SIMD timings into `result`.
void timeRuns(int32_t numStalks, int32_t stalkDim, int32_t numThreads, SheafParallelBenchmark& result) {
    // The sequential time covers allocating and zeroing every stalk on this thread, including the
    // signal checks between blocks.
    int64_t start = nowNs();
    const std::vector<StalkData> sequential =
        zeroStalks(static_cast<size_t>(numStalks), [stalkDim](size_t) { return stalkDim; });
    result.sequential_time_ms = elapsedMs(start, nowNs());

    ParallelSheafBuilder::SheafConfig config;
    config.num_stalks = numStalks;
    config.stalk_dimension = stalkDim;
    config.use_simd = true;
    config.num_threads = numThreads;
    ParallelSheafBuilder builder(config);
    start = nowNs();
    builder.build();
    result.parallel_time_ms = elapsedMs(start, nowNs());

    // Adding two stalks needs two stalks with at least one value each. Otherwise simd_time_ms
    // keeps the value SheafParallelBenchmark starts with.
    if (numStalks >= 2 && stalkDim >= 1) {
        StalkData sum(0, stalkDim);
        start = nowNs();
        SIMDStalkOperations::addStalks(sequential[0], sequential[1], sum);
        result.simd_time_ms = elapsedMs(start, nowNs());
    }
}

}  // namespace

SheafParallelBenchmark benchmarkParallelSheaf(int32_t numStalks, int32_t stalkDim, int32_t numThreads) {
    checkNonNegative(numStalks, "num_stalks");
    checkNonNegative(stalkDim, "stalk_dim");
    checkNonNegative(numThreads, "num_threads");
    // The cast follows the non-negative checks, so a negative thread count cannot wrap into a huge
    // unsigned request.
    checkRequestedThreads(static_cast<uint64_t>(numThreads), "num_threads");

    SheafParallelBenchmark result;
    result.num_stalks = numStalks;
    result.stalk_dim = stalkDim;
    result.num_threads = numThreads;
    // The byte estimate goes to the guard before timeRuns allocates anything. The timings are
    // written into result through the captured reference.
    guardedAllocation(benchmarkBytes(numStalks, stalkDim), "the sheaf benchmark",
                      [&] { timeRuns(numStalks, stalkDim, numThreads, result); });

    // Both ratios use the same sequential time, so they compare the builder and the single
    // addition against one baseline.
    result.speedup_parallel = speedup(result.sequential_time_ms, result.parallel_time_ms);
    result.speedup_simd = speedup(result.sequential_time_ms, result.simd_time_ms);
    return result;
}

}  // namespace kavil::sheaf::parallel
