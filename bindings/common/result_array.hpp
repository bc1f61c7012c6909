#pragma once
// The copy of a result into a new NumPy array, and a new matrix for library
// calls that fill a caller's buffer; both pass the allocation guard first.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kavil/algorithms/point_checks.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::bindings {

namespace py = pybind11;

// New C-contiguous array of the given shape; the product of the extents must
// equal count.
template <typename T>
py::array_t<T> vectorToNdarray(const T* data, uint64_t count, const std::vector<uint64_t>& shape) {
    if (!algorithms::shapeMatchesCount(shape, count))
        throw std::runtime_error("array shape does not match source data");
    // Only an empty result can have an extent beyond NumPy's index range:
    // NumPy itself answers for it.
    if (std::any_of(shape.begin(), shape.end(), [](uint64_t e) { return e > uint64_t{PY_SSIZE_T_MAX}; })) {
        py::tuple extents(shape.size());
        for (size_t i = 0; i < shape.size(); ++i) extents[i] = py::int_(shape[i]);
        return py::module_::import("numpy").attr("empty")(extents, py::dtype::of<T>()).template cast<py::array_t<T>>();
    }
    guardAllocation(saturatingMul(count, sizeof(T)), "the result");
    std::vector<py::ssize_t> extents(shape.begin(), shape.end());
    py::array_t<T> out(extents);
    if (count > 0) std::memcpy(out.mutable_data(), data, static_cast<size_t>(count) * sizeof(T));
    return out;
}

// Allocates a new C-contiguous rows x cols array into `out` and returns its
// memory, for library calls that fill a caller's buffer.  The library has
// checked rows * cols before it asks for the memory.
template <typename T>
T* newMatrix(py::array_t<T>& out, uint64_t rows, uint64_t cols) {
    guardAllocation(saturatingMul(saturatingMul(rows, cols), sizeof(T)), "the result");
    out = py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    return out.mutable_data();
}

}  // namespace kavil::bindings
