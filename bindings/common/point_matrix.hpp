#pragma once
// The one intake of a point or diagram matrix from NumPy: its shape checked
// against what the call site accepts, the copy NumPy makes of it and the
// call's result priced before either exists, its buffer aligned, its values
// finite.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/aligned_array.hpp"
#include "common/array_arg.hpp"
#include "kavil/algorithms/point_checks.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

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

// The extents a matrix is taken with.
struct MatrixSize {
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint64_t size = 0;  // rows * cols
};

// The suffix of the first check `checks` refuses of `array`'s shape, or null;
// `m` gets the extents.  Reads the shape only, never the values.
inline const char* shapeRefusal(const py::array& array, const MatrixChecks& checks, std::optional<MatrixExtents> stated,
                                MatrixSize& m) {
    static constexpr const char* kOverflow = " shape overflows size_t";
    const auto refused = [](bool refused, const char* suffix) { return suffix != nullptr && refused; };
    if (stated) {
        m.rows = stated->rows;
        m.cols = stated->cols;
        if (refused(m.rows == 0, checks.noRows)) return checks.noRows;
        if (refused(m.cols == 0, checks.noColumns)) return checks.noColumns;
        if (mulOverflows(m.rows, m.cols, &m.size)) return kOverflow;
    }
    const py::ssize_t rank = array.ndim();
    const bool accepted = rank == 2 ? checks.columns == 0 || static_cast<uint64_t>(array.shape(1)) == checks.columns
                                    : rank == 1 && stated.has_value();
    if (!accepted) return checks.rank;
    if (!stated) {
        m.rows = static_cast<uint64_t>(array.shape(0));
        m.cols = static_cast<uint64_t>(array.shape(1));
    }
    if (refused(m.rows == 0 || m.cols == 0, checks.empty)) return checks.empty;
    if (!stated && mulOverflows(m.rows, m.cols, &m.size)) return kOverflow;
    if (refused(static_cast<uint64_t>(array.size()) != m.size, checks.size)) return checks.size;
    if (refused(rank == 2 && (static_cast<uint64_t>(array.shape(0)) != m.rows ||
                              static_cast<uint64_t>(array.shape(1)) != m.cols),
                checks.shape))
        return checks.shape;
    return nullptr;
}

// What a call allocates beside a matrix's copy, priced with it: the result,
// and the copy of a second matrix named `second`.
struct AlsoBuilt {
    uint64_t bytes = 0;
    std::string_view second = {};
};

// What a call taking two matrices prices with the first: the second one's
// copy, when its shape passes (else the call stops there), and the result.
template <typename T>
AlsoBuilt withSecondMatrix(const ArrayArg<T>& second, std::string_view name, const MatrixChecks& checks,
                           MatrixExtents stated, uint64_t resultBytes) {
    MatrixSize m;
    const uint64_t copy = shapeRefusal(second.array(), checks, stated, m) == nullptr ? second.copyBytes() : 0;
    return {saturatingAdd(copy, resultBytes), copy != 0 ? name : std::string_view()};
}

// "allocating points", "allocating set_a, set_b and the result": the subject
// of a refusal's "needs".
inline std::string allocationNames(std::string_view copied, const AlsoBuilt& also) {
    std::string names(copied);
    if (!also.second.empty()) names.append(names.empty() ? "" : ", ").append(also.second);
    if (also.bytes != 0) names.append(names.empty() ? "the result" : " and the result");
    return "allocating " + names;
}

// The shape checks, then the allocation guard over the copy that conversion
// makes and what the call allocates beside it, then the conversion, then the
// values.
template <typename T>
PointMatrix<T> takePointMatrix(ArrayArg<T> arg, std::string_view name, const MatrixChecks& checks,
                               std::optional<MatrixExtents> stated = std::nullopt, const AlsoBuilt& also = {}) {
    MatrixSize size;
    if (const char* refused = shapeRefusal(arg.array(), checks, stated, size))
        throw std::invalid_argument(algorithms::withName(name, refused));
    const uint64_t copy = arg.copyBytes();
    guardNamed(saturatingAdd(copy, also.bytes), [&] { return allocationNames(copy != 0 ? name : "", also); });
    PointMatrix<T> m{std::move(arg).aligned(), nullptr, size.rows, size.cols, size.size};
    m.data = m.array.data();
    if (checks.nonFinite != nullptr && !std::all_of(m.data, m.data + m.size, [](T v) { return std::isfinite(v); }))
        throw std::invalid_argument(algorithms::withName(name, checks.nonFinite));
    return m;
}

}  // namespace kavil::bindings
