#pragma once
// Conversions between Python objects and the persistence records, shared by
// every kavil_persist function that takes points or options or returns a
// persistence result.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

#include "common/array_arg.hpp"
#include "common/point_matrix.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/persistence/bounds.hpp"
#include "kavil/persistence/types.hpp"
#include "persist/memory_error.hpp"

namespace kavil::bindings {

namespace py = pybind11;

inline void checkPersistenceOptions(const persistence::PersistenceOptions& options) {
    if (!persistence::validMaxRadius(options.max_radius))
        throw std::invalid_argument("max_radius must be finite and non-negative (inf allowed)");
    const double tol = options.error_tolerance;
    if (!std::isfinite(tol) || tol < 0.0)
        throw std::invalid_argument("error_tolerance must be finite and non-negative");
}

// Any array-like of rank 2 and at least one row and column; its rank is
// checked before the cast to float64, so NumPy's conversion errors only ever
// concern the values.  An ndarray is read as it is and cast, if need be, only
// once the copy is priced.
inline constexpr MatrixChecks kPointCloudChecks{
    .rank = " must be a 2D array",
    .empty = " cannot be empty",
    .size = " size must equal rows * dimension",
    .nonFinite = " contain NaN or infinite values",
};

// What a caller builds from the points beside their float64 copy, in bytes,
// from their rows and columns; priced with the copy before either exists.
using PointsAlsoBuilt = uint64_t (*)(uint64_t rows, uint64_t cols);

inline PointMatrix<double> toPointsArray(const py::handle& points, PointsAlsoBuilt alsoBuilt = nullptr) {
    py::array array;
    if (py::isinstance<py::array>(points)) {
        array = py::reinterpret_borrow<py::array>(points);
    } else {
        // NumPy makes an array of the values' own type from anything else:
        // 8 bytes a value for floats and ints.
        guardAllocation(saturatingMul(convertedCount(points), sizeof(double)), "converting points");
        PyObject* raw = py::detail::npy_api::get().PyArray_FromAny_(
            points.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
        if (raw == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
            PyErr_Clear();
            throw std::invalid_argument("points must be a 2D array-like object");
        }
        array = py::reinterpret_steal<py::array>(raw);
    }
    if (array.ndim() != 2) throw std::invalid_argument("points must be a 2D array");
    const uint64_t also = alsoBuilt != nullptr ? alsoBuilt(array.shape(0), array.shape(1)) : 0;
    // A conversion error from NumPy propagates unchanged.
    return takePointMatrix(ArrayArg<double>::of(std::move(array)), "points", kPointCloudChecks, std::nullopt, {also});
}

// The result as a dict; its lists (a (birth, death, dimension) tuple a pair,
// the Betti numbers) are priced before they are made.
inline py::dict persistenceResultToDict(const persistence::PersistenceResult& result) {
    constexpr std::string_view kWhat = "the persistence result";
    constexpr uint64_t kTupleBytes = kPythonListBytes + 3 * kPythonNumberBytes;
    const uint64_t bytes = saturatingAdd(saturatingMul(result.pairs.size(), kTupleBytes),
                                         result_lists::listBytes<int64_t>(result.betti_numbers.size()));
    auto [pairs, betti] = guardedConversion(kWhat, bytes, [&] {
        py::list pairs(result.pairs.size());
        for (size_t i = 0; i < result.pairs.size(); ++i) {
            const auto& p = result.pairs[i];
            pairs[i] = py::make_tuple(p.birth, p.death, p.dimension);
        }
        py::list betti(result.betti_numbers.size());
        for (size_t i = 0; i < result.betti_numbers.size(); ++i) betti[i] = py::int_(result.betti_numbers[i]);
        return std::pair{std::move(pairs), std::move(betti)};
    });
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

// Options first, then points, then the library call; an error result is raised
// by throwPersistenceFailure.
inline py::dict computeBindingBody(const py::handle& points, const persistence::PersistenceOptions& options,
                                   PointCloudCompute compute) {
    checkPersistenceOptions(options);
    const PointMatrix<double> view = toPointsArray(points);
    auto result = answeringSignals([&] { return compute(view.span(), view.cols, options); });
    if (!result.isOk()) throwPersistenceFailure(result.error());
    return persistenceResultToDict(result.value());
}

}  // namespace kavil::bindings
