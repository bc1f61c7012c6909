#pragma once
// Timings of sequential stalk creation, the parallel builder and one stalk
// addition; and the inert record of a CPU-against-GPU comparison.
#include <cstdint>

namespace kavil::sheaf {

namespace parallel {

struct SheafParallelBenchmark {
    double sequential_time_ms = 0.0;
    double parallel_time_ms = 0.0;
    double simd_time_ms = 0.0;  // 0 when the addition is skipped (fewer than 2 stalks or dimension 0)
    double speedup_parallel = 0.0;
    double speedup_simd = 0.0;
    int32_t num_stalks = 0;
    int32_t stalk_dim = 0;
    int32_t num_threads = 0;
};

// A positive numThreads stays the calling thread's OpenMP thread count
// afterwards.  Stops with Interrupted once the signal hook answers.
SheafParallelBenchmark benchmarkParallelSheaf(int32_t numStalks, int32_t stalkDim, int32_t numThreads);

}  // namespace parallel

namespace gpu {

// No operation fills or reads it: there is no GPU path.
struct SheafGPUBenchmark {
    double cpu_time_ms = 0.0;
    double gpu_time_ms = 0.0;
    double speedup = 0.0;
    int32_t num_stalks = 0;
    int32_t stalk_dim = 0;
};

}  // namespace gpu

}  // namespace kavil::sheaf
