#pragma once
// Configuration records of the spectral submodule.  No operation reads them:
// the solver's budget and tolerance are fixed.  They keep what callers store.
#include <cstdint>

namespace kavil::spectral {

struct LaplacianConfig {
    bool enable_gpu = false;
    uint64_t threshold = 1000;
    bool prefer_tiled_kernels = true;
    uint64_t max_gpu_memory_mb = 0;
};

struct SpectralConfig {
    uint64_t num_eigenpairs = 50;
    double convergence_tolerance = 1e-8;
    uint64_t max_iterations = 1000;
    double spectral_shift = 0.0;
};

}  // namespace kavil::spectral
