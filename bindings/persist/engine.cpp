// The PH5/PH6 engine with its config and metrics, and the determinism seed,
// bound for Python.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constructed_class.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "common/str_arg.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/persistence/determinism.hpp"
#include "kavil/persistence/engine/ph5ph6_engine.hpp"
#include "persist/conversions.hpp"
#include "persist/memory_error.hpp"
#include "persist/registrations.hpp"

namespace kavil::bindings {

namespace {
using Engine = persistence::PH5PH6EngineF64;
using Rows = std::vector<std::vector<double>>;
using EngineMethod = std::optional<Engine::Features> (Engine::*)(const Rows&, uint64_t);

// Each row a vector of its own: the vector, its block's allocator header and the values.
uint64_t rowsBytes(uint64_t rows, uint64_t cols) {
    // Prices each row as its own vector object, plus 16 bytes of allocator header for its block,
    // plus its values, all times the rows; saturating arithmetic clamps an overflowing product
    // instead of letting it wrap. For example, where a vector object is 24 bytes, 1,000 rows of 3
    // columns price at (24 + 16 + 3 * 8) * 1,000 = 64,000 bytes.
    return saturatingMul(rows, saturatingAdd(sizeof(std::vector<double>) + 16, saturatingMul(cols, sizeof(double))));
}

// The engine's methods take one vector per point. Passing rowsBytes prices these row copies
// together with the float64 copy, before either one is built.
Rows toPointRows(const py::handle& points) {
    const PointMatrix<double> view = toPointsArray(points, rowsBytes);  // shape and finiteness already checked
    Rows rows(static_cast<size_t>(view.rows));
    // The matrix is read as row-major: row i is the values from data + i * cols up to data + (i +
    // 1) * cols.
    for (uint64_t i = 0; i < view.rows; ++i) rows[i].assign(view.data + i * view.cols, view.data + (i + 1) * view.cols);
    return rows;
}

void checkMaxDimension(uint64_t max_dimension) {
    // Each binding calls this before it converts the points, so a zero max_dimension is refused
    // before any copy is made.
    if (max_dimension == 0) throw std::invalid_argument("max_dimension must be positive");
}

[[noreturn]] void checkEngineError(const Engine& engine) {
    std::string message = engine.getLastError();
    // Falls back to a generic message when the engine reports no errors, or when its last error is
    // the placeholder text.
    if (!engine.hasErrors() || message == "No errors recorded") message = "PH5/PH6 persistence computation failed";
    // An aborted computation is logged with its own message, and raised as a
    // failed compute_persistence is.
    const auto& log = engine.errorLog();
    // The message raised is the last-error text, or the fallback, and not the text of the log
    // entry.
    if (!log.empty() && log.back().code == persistence::PH_ABORT && log.back().message != Engine::kComputationFailed)
        throwPersistenceFailure({persistence::PH_ABORT, message});
    // Any other failure becomes a plain RuntimeError, and that includes a PH_ABORT whose message
    // is kComputationFailed. The function never returns.
    throw std::runtime_error(message);
}

// The features as a list of (indices, persistence) tuples, priced first.
py::list featuresToList(const Engine::Features& features) {
    // Starts with the outer list. Each feature then adds its tuple (priced as a list), one number
    // for its persistence, and its list of indices. So two features of three indices each cost
    // kPythonListBytes + 2 * (kPythonListBytes + kPythonNumberBytes + listBytes<uint64_t>(3)).
    uint64_t bytes = kPythonListBytes;
    for (const auto& feature : features)
        bytes = saturatingAdd(
            bytes, kPythonListBytes + kPythonNumberBytes + result_lists::listBytes<uint64_t>(feature.indices.size()));
    // guardedConversion checks the bytes before the lambda builds any Python object.
    return guardedConversion("the persistence features", bytes, [&] {
        py::list out(features.size());
        for (size_t i = 0; i < features.size(); ++i) {
            py::list indices(features[i].indices.size());
            for (size_t k = 0; k < features[i].indices.size(); ++k) indices[k] = py::int_(features[i].indices[k]);
            out[i] = py::make_tuple(std::move(indices), features[i].persistence);
        }
        return out;
    });
}

// Method is a pointer to an engine member, so one body serves every compute name bound below.
template <EngineMethod Method>
py::list engineComputeBinding(Engine& engine, const py::handle& points, uint64_t max_dimension) {
    checkMaxDimension(max_dimension);
    const Rows rows = toPointRows(points);
    // An empty optional means failure. checkEngineError never returns, so *features is read only
    // on success.
    const auto features = answeringSignals([&] { return (engine.*Method)(rows, max_dimension); });
    if (!features) checkEngineError(engine);
    return featuresToList(*features);
}

// Returns the engine's bool as it is; no error state is turned into an exception here.
bool validateDeterministicBinding(Engine& engine, const py::handle& points, uint64_t max_dimension) {
    checkMaxDimension(max_dimension);
    const Rows rows = toPointRows(points);
    return answeringSignals([&] { return engine.validateDeterministicResult(rows, max_dimension); });
}

bool runStabilityBinding(Engine& engine, const py::handle& points, uint64_t max_dimension, uint64_t num_runs) {
    checkMaxDimension(max_dimension);
    // A zero num_runs is refused; the registration gives it a default of 10.
    if (num_runs == 0) throw std::invalid_argument("num_runs must be positive");
    const Rows rows = toPointRows(points);
    return answeringSignals([&] { return engine.runStabilityTest(rows, max_dimension, num_runs); });
}
}  // namespace

void registerEngine(py::module_& m) {
    auto config = constructedClass<Engine::Config>(m, "PH5PH6Config");
    config.def(py::init<>())
        .def_readwrite("numerical_tolerance", &Engine::Config::numerical_tolerance)
        .def_readwrite("max_iterations", &Engine::Config::max_iterations)
        .def_readwrite("validate_results", &Engine::Config::validate_results)
        .def_readwrite("require_bitwise_reproducibility", &Engine::Config::require_bitwise_reproducibility)
        .def_readwrite("enable_checksum_validation", &Engine::Config::enable_checksum_validation);
    // computation_id is bound through defStrField, not def_readwrite like the other fields.
    defStrField(config, "computation_id", &Engine::Config::computation_id);

    using Metrics = Engine::ComputationMetrics;
    constructedClass<Metrics>(m, "PH5PH6Metrics")
        .def_readonly("computation_time_ms", &Metrics::computation_time_ms)
        .def_readonly("peak_memory_bytes", &Metrics::peak_memory_bytes)
        .def_readonly("original_simplices", &Metrics::original_simplices)
        .def_readonly("final_simplices", &Metrics::final_simplices)
        .def_readonly("compression_ratio", &Metrics::compression_ratio)
        .def_readonly("quality_score", &Metrics::quality_score)
        .def_readonly("passed_stability_checks", &Metrics::passed_stability_checks)
        .def_readonly("numerical_errors", &Metrics::numerical_errors)
        .def_readonly("checksum_validation_passed", &Metrics::checksum_validation_passed);

    // One default Config is cast once at registration and used as the default for every
    // constructor call; help() shows it as PH5PH6Config().
    const py::object defaultConfig = py::cast(Engine::Config{});
    // Instances are built by makeEngine. compressed_witness, block_sparse and hybrid all bind the
    // same computePersistence.
    constructedClass<Engine>(m, "PH5PH6Engine")
        .def(py::init(&persistence::makeEngine), py::arg_v("config", defaultConfig, "PH5PH6Config()"))
        .def("compute_persistence_cohomology", &engineComputeBinding<&Engine::computePersistenceCohomology>,
             py::arg("points"), py::arg("max_dimension"))
        .def("compute_persistence_compressed_witness", &engineComputeBinding<&Engine::computePersistence>,
             py::arg("points"), py::arg("max_dimension"))
        .def("compute_persistence_block_sparse", &engineComputeBinding<&Engine::computePersistence>, py::arg("points"),
             py::arg("max_dimension"))
        .def("compute_persistence_hybrid", &engineComputeBinding<&Engine::computePersistence>, py::arg("points"),
             py::arg("max_dimension"))
        .def("get_computation_metrics", &Engine::getComputationMetrics)
        .def("has_errors", &Engine::hasErrors)
        .def("get_last_error", &Engine::getLastError)
        .def("validate_deterministic_result", &validateDeterministicBinding, py::arg("points"),
             py::arg("max_dimension"))
        .def("run_stability_test", &runStabilityBinding, py::arg("points"), py::arg("max_dimension"),
             py::arg("num_runs") = 10);

    // Bound straight to setDeterminismSeed, with no argument checks in between.
    m.def("determinism_seed", &persistence::setDeterminismSeed,
          "Set the thread-local RNG seed for deterministic reproducibility");
}

}  // namespace kavil::bindings
