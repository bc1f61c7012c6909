// Module frame and body of kavil_annex: fourteen submodules (three more nested
// under sheaf), created and registered in a fixed order.
#include "annex/registrations.hpp"
#include "common/loading_process.hpp"
#include "common/signal_hook.hpp"

namespace kavil::bindings {

// Runs on import: the loading-process record and the signal hook are set up before any submodule
// exists, then each submodule is created and at once filled by its register function.
void initAnnexModule(py::module_& m) {
    recordLoadingProcess();  // forked children compute on one thread
    installSignalHook();     // Ctrl-C stops a long computation
    m.doc() = "Kavil annex: NPY I/O, thread affinity, SIMD NN operations";

    // Each def_submodule returns the child module that the next line fills; a reordering must keep
    // every type registered before any binding that uses it.
    auto npy = m.def_submodule("npy", "NPY file format I/O (loadNpy / saveNpy)");
    registerNpy(npy);
    auto threading = m.def_submodule("threading", "CPU topology detection and thread-pinning utilities");
    registerThreading(threading);
    auto simdNn = m.def_submodule("simd_nn", "SIMD-accelerated neural network primitives");
    registerSimdNn(simdNn);
    auto batching = m.def_submodule("batching", "Micro-batch processing utilities");
    registerBatching(batching);
    auto cache = m.def_submodule("cache", "Feature caching with LRU eviction");
    registerCache(cache);
    auto filtration = m.def_submodule("filtration", "SIMD-accelerated filtration operations");
    registerFiltration(filtration);
    auto anomaly = m.def_submodule("anomaly", "Topological anomaly and drift detection");
    registerAnomaly(anomaly);
    auto error = m.def_submodule("error", "Error handling: circuit breaker, retry, observability");
    registerError(error);
    auto memory = m.def_submodule("memory", "Low-level memory management: pools, allocators, tracking");
    registerMemory(memory);
    auto spectral = m.def_submodule("spectral", "Spectral analysis: Laplacian, Dirac, persistent Laplacian");
    registerSpectral(spectral);
    auto sheaf = m.def_submodule("sheaf", "Sheaf theory: engine, hardware detection, parallel/morphism ops");
    registerSheaf(sheaf);
    auto compression = m.def_submodule("compression", "Compression: PCA, quantize, config");
    registerCompression(compression);
    auto algorithms = m.def_submodule("algorithms", "Distance metrics, KNN, persistence vectorization");
    registerAlgorithms(algorithms);
    auto serialization =
        m.def_submodule("serialization", "Schema versioning, serialization formats, PH5/PH6 artifact support");
    registerSerialization(serialization);
}

}  // namespace kavil::bindings

// The entry point Python calls when kavil_annex is imported; its name must match the built
// extension's file name, and it hands all work to initAnnexModule.
PYBIND11_MODULE(kavil_annex, m) { kavil::bindings::initAnnexModule(m); }
