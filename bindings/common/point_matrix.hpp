#pragma once
// The one intake of a point or diagram matrix from NumPy: its shape checked
// against what the call site accepts, its buffer aligned, its values finite.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "common/aligned_array.hpp"
#include "kavil/algorithms/point_checks.hpp"

namespace kavil::bindings {

// rows x cols values in row-major order, read where they are (or from an
// aligned copy) for the length of one call.
template <typename T>
struct PointMatrix {
    CArray<T> array;  // keeps the buffer alive for the call
    const T* data = nullptr;
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint64_t size = 0;  // rows * cols
    std::span<const T> span() const { return {data, static_cast<size_t>(size)}; }
};

// Row and column counts passed by the caller beside the array, which may then
// also be the flat form: a rank-1 array of rows * cols values.
struct MatrixExtents {
    uint64_t rows;
    uint64_t cols;
};

// What one call site refuses and how it words it: each message is the
// argument's name followed by the suffix, and a null suffix leaves that check
// out.  The checks run in the order of the fields; rows * cols overflowing
// 64 bits is always refused, with the library's " shape overflows size_t",
// right after the stated extents or, without them, after the rank.
struct MatrixChecks {
    const char* noRows = nullptr;     // stated rows 0
    const char* noColumns = nullptr;  // stated columns 0
    const char* rank = nullptr;       // required: not rank 2 (nor flat), or not `columns` wide
    uint64_t columns = 0;             // 0: any width
    const char* empty = nullptr;      // no rows or no columns
    const char* size = nullptr;       // element count other than rows * cols
    const char* shape = nullptr;      // rank-2 extents other than the stated ones
    const char* nonFinite = nullptr;  // a NaN or an infinity
};

// The wording of the geometric library (point_checks.hpp) for a matrix whose
// extents the caller states.
inline constexpr MatrixChecks kStatedPointChecks{
    .noRows = " row count must be positive",
    .noColumns = " dimension must be positive",
    .rank = " must be a rank-1 flat or rank-2 array",
    .size = " size must equal rows * dim",
    .shape = " shape must match rows and dim",
    .nonFinite = " must contain only finite values",
};

template <typename T>
PointMatrix<T> takePointMatrix(CArray<T> array, std::string_view name, const MatrixChecks& checks,
                               std::optional<MatrixExtents> stated = std::nullopt) {
    const auto check = [&](bool refused, const char* suffix) {
        if (suffix != nullptr && refused) throw std::invalid_argument(algorithms::withName(name, suffix));
    };
    PointMatrix<T> m;
    if (stated) {
        m.rows = stated->rows;
        m.cols = stated->cols;
        check(m.rows == 0, checks.noRows);
        check(m.cols == 0, checks.noColumns);
        m.size = algorithms::checkedShapeProduct(m.rows, m.cols, name);
    }
    const py::ssize_t rank = array.ndim();
    const bool accepted = rank == 2 ? checks.columns == 0 || static_cast<uint64_t>(array.shape(1)) == checks.columns
                                    : rank == 1 && stated.has_value();
    if (!accepted) throw std::invalid_argument(algorithms::withName(name, checks.rank));
    if (!stated) {
        m.rows = static_cast<uint64_t>(array.shape(0));
        m.cols = static_cast<uint64_t>(array.shape(1));
    }
    check(m.rows == 0 || m.cols == 0, checks.empty);
    if (!stated) m.size = algorithms::checkedShapeProduct(m.rows, m.cols, name);
    check(static_cast<uint64_t>(array.size()) != m.size, checks.size);
    check(rank == 2 && (static_cast<uint64_t>(array.shape(0)) != m.rows ||
                        static_cast<uint64_t>(array.shape(1)) != m.cols),
          checks.shape);
    m.array = alignedArray(std::move(array));
    m.data = m.array.data();
    if (checks.nonFinite != nullptr)
        check(!std::all_of(m.data, m.data + m.size, [](T v) { return std::isfinite(v); }), checks.nonFinite);
    return m;
}

}  // namespace kavil::bindings
