#pragma once
// Conversions between Python objects and the persistence records, shared by
// every kavil_persist function that takes points or options or returns a
// persistence result.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "common/aligned_array.hpp"
#include "kavil/persistence/bounds.hpp"
#include "kavil/persistence/types.hpp"

namespace kavil::bindings {

namespace py = pybind11;

// A C-contiguous float64 array kept alive for the call, with its shape.
struct PointsView {
    py::array_t<double, py::array::c_style | py::array::forcecast> array;
    const double* data = nullptr;
    uint64_t rows = 0;
    uint64_t cols = 0;
};

inline void checkPersistenceOptions(const persistence::PersistenceOptions& options) {
    if (!persistence::validMaxRadius(options.max_radius))
        throw std::invalid_argument("max_radius must be finite and non-negative (inf allowed)");
    const double tol = options.error_tolerance;
    if (!std::isfinite(tol) || tol < 0.0)
        throw std::invalid_argument("error_tolerance must be finite and non-negative");
}

// Checks the buffer of rows x dim float64 values: shape product, length, finiteness.
inline void checkPointsBuffer(const double* data, uint64_t size, uint64_t rows, uint64_t dim) {
    uint64_t count = 0;
    if (dim != 0 && __builtin_mul_overflow(rows, dim, &count))
        throw std::invalid_argument("points shape overflows size_t");
    if (size != count) throw std::invalid_argument("points size must equal rows * dimension");
    for (uint64_t i = 0; i < size; ++i)
        if (!std::isfinite(data[i])) throw std::invalid_argument("points contain NaN or infinite values");
}

inline PointsView toPointsArray(const py::handle& points) {
    using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
    PointsView view;
    if (py::isinstance<py::array_t<double>>(points)) {
        // Already float64: NumPy copies only when it is not C-contiguous.
        view.array = Array(py::reinterpret_borrow<py::object>(points));
        if (view.array.ndim() != 2) throw std::invalid_argument("points must be a 2D array");
    } else {
        py::array any = py::array::ensure(points);
        if (!any) throw std::invalid_argument("points must be a 2D array-like object");
        if (any.ndim() != 2) throw std::invalid_argument("points must be a 2D array");
        view.array = Array(any);  // a conversion error from NumPy propagates unchanged
    }
    view.rows = static_cast<uint64_t>(view.array.shape(0));
    view.cols = static_cast<uint64_t>(view.array.shape(1));
    if (view.rows == 0 || view.cols == 0) throw std::invalid_argument("points cannot be empty");
    view.array = alignedArray(std::move(view.array));
    view.data = view.array.data();
    checkPointsBuffer(view.data, static_cast<uint64_t>(view.array.size()), view.rows, view.cols);
    return view;
}

inline py::dict persistenceResultToDict(const persistence::PersistenceResult& result) {
    py::list pairs(result.pairs.size());
    for (size_t i = 0; i < result.pairs.size(); ++i) {
        const auto& p = result.pairs[i];
        pairs[i] = py::make_tuple(p.birth, p.death, p.dimension);
    }
    py::list betti(result.betti_numbers.size());
    for (size_t i = 0; i < result.betti_numbers.size(); ++i) betti[i] = py::int_(result.betti_numbers[i]);
    py::dict diagnostics;
    diagnostics["elapsed_ms"] = result.elapsed_ms;
    diagnostics["operations"] = result.operations;
    diagnostics["pairs"] = result.pair_count;
    diagnostics["memory_bytes"] = result.memory_bytes;
    diagnostics["backend"] = result.backend;
    diagnostics["mode"] = result.mode;
    diagnostics["approximation_applied"] = result.approximation_applied;
    diagnostics["approximation_tolerance"] = result.approximation_tolerance;
    py::dict out;
    out["pairs"] = std::move(pairs);
    out["betti_numbers"] = std::move(betti);
    out["diagnostics"] = std::move(diagnostics);
    return out;
}

using PointCloudCompute = Result<persistence::PersistenceResult> (*)(std::span<const double>, uint64_t,
                                                                     const persistence::PersistenceOptions&);

// Options first, then points, then the library call; an error result becomes RuntimeError.
inline py::dict computeBindingBody(const py::handle& points, const persistence::PersistenceOptions& options,
                                   PointCloudCompute compute) {
    checkPersistenceOptions(options);
    const PointsView view = toPointsArray(points);
    auto result = compute(std::span<const double>(view.data, view.rows * view.cols), view.cols, options);
    if (!result.isOk()) throw std::runtime_error(result.error().message);
    return persistenceResultToDict(result.value());
}

}  // namespace kavil::bindings
