// The status-code layer between the annex's Python front-ends and the
// distance and KNN computations.  Distances are written straight into the
// caller's buffer; no exception leaves an entry point.
#include "kavil/algorithms/c_status_interface.hpp"

#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

#include "kavil/algorithms/distance_matrix.hpp"
#include "kavil/algorithms/knn.hpp"
#include "kavil/algorithms/point_checks.hpp"

namespace kavil::algorithms {

namespace {

thread_local std::string tLastFailureReason;

// Throws only when a non-zero count comes with a null pointer, so a null pointer is accepted for
// an empty buffer, such as n = 0 points or a 0 x 0 matrix.
void requireBuffer(const void* pointer, uint64_t count, std::string_view label) {
    if (count > 0 && pointer == nullptr) throw std::invalid_argument(withName(label, " pointer is null"));
}

// The n x dim input; an empty one is a span over a static zero, never over a
// null pointer.  Non-finite values are refused first, as kavil_geom's front
// ends refuse them, so that the reason a failure reports reads as theirs.
template <typename T>
std::span<const T> inputSpan(const T* points, uint64_t n, uint64_t dim, std::string_view label) {
    static const T zero = T(0);
    const uint64_t count = checkedMultiply(n, dim, label);
    requireBuffer(points, count, label);
    if (count == 0) return {&zero, 0};
    // The null check runs before this one, so a null buffer is refused before any of its values
    // are read.
    checkFiniteArray(points, count, "points");
    return {points, static_cast<size_t>(count)};
}

// With no coordinates every distance is 0, so a point's nearest others are
// the first k' indices but its own.
void listFirstOthers(uint64_t n, uint64_t k, uint64_t* indices) {
    // Assumes k is at most n - 1, so j + 1 stays below n: for n = 3 and k = 2, rows 0, 1 and 2 get
    // {1, 2}, {0, 2} and {0, 1}.
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < k; ++j) indices[i * k + j] = j < i ? j : j + 1;
}

}  // namespace

CApiStatus statusFromException(const std::exception& e) noexcept {
    // Each test is an exact-type dynamic_cast, so a plain std::logic_error or an
    // std::overflow_error from the distance kernels falls through to STD_EXCEPTION rather than
    // INVALID_ARGUMENT.
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::length_error*>(&e) ||
        dynamic_cast<const std::out_of_range*>(&e))
        return CApiStatus::INVALID_ARGUMENT;
    if (dynamic_cast<const std::bad_alloc*>(&e)) return CApiStatus::OUT_OF_MEMORY;
    return CApiStatus::STD_EXCEPTION;
}

const std::string& lastFailureReason() noexcept { return tLastFailureReason; }

// Copying the message can allocate and throw, so the catch leaves an empty reason rather than
// letting an exception escape a noexcept function; each thread has its own tLastFailureReason, so
// concurrent calls do not overwrite each other's reasons.
void recordFailureReason(const char* what) noexcept {
    try {
        tLastFailureReason = what;
    } catch (...) {
        tLastFailureReason.clear();
    }
}

template <typename T>
size_t checkedByteCount(size_t count, std::string_view label) {
    return static_cast<size_t>(checkedMultiply(count, sizeof(T), label));
}

template <typename T>
void pairwiseDistancesCInterface(const T* points, size_t n, size_t dim, T* out) {
    // The output is checked before the input, so a null output is reported even when the points
    // are also bad.
    const uint64_t count = checkedSquare(n, "C pairwise distance output");
    requireBuffer(out, count, "C pairwise distance output");
    const typename DistanceMatrixComputer<T>::Config config;  // euclidean, table kernels, OpenMP, blocks of 64
    const std::span<const T> input = inputSpan(points, n, dim, "C pairwise distance input");
    // The allocator callback hands back the caller's buffer instead of allocating; run requests n
    // * n values, so a mismatch here would mean the two size computations disagree.
    DistanceMatrixComputer<T>(config).computeInto(input, n, dim, [&](size_t size) {
        if (size != count) throw std::logic_error("distance matrix size differs from the output buffer");
        return out;
    });
}

template <typename T>
void knnCInterface(const T* points, size_t n, size_t dim, size_t k, T* distances_out, uint64_t* indices_out) {
    const uint64_t neighbours = knnNeighbourCount(n, k);
    const uint64_t count = checkedMultiply(n, neighbours, "C KNN result");
    requireBuffer(distances_out, count, "C KNN distances output");
    requireBuffer(indices_out, count, "C KNN indices output");
    typename KNNComputer<T>::Config config;
    config.k = k;  // brute force, euclidean, OpenMP: the record's defaults
    const std::span<const T> input = inputSpan(points, n, dim, "C KNN input");
    validatePointSpan<T>(input, n, dim, "points");
    // Reached only after every pointer and value check, so an empty result still rejects null or
    // non-finite input.
    if (count == 0) return;
    // With no coordinates every distance is 0, so the search is skipped: all-zero bytes give 0.0
    // for float and double, and the indices follow listFirstOthers.
    if (dim == 0) {
        std::memset(distances_out, 0, checkedByteCount<T>(count, "C KNN distance bytes"));
        listFirstOthers(n, neighbours, indices_out);
        return;
    }
    // The search returns its own vectors, so the results are copied into the caller's buffers, and
    // only after the sizes are confirmed to equal n x neighbours.
    const auto result = KNNComputer<T>(config).computeBruteForce(input, n, dim);
    if (result.distances.size() != count || result.indices.size() != count)
        throw std::logic_error("KNN result size differs from the output buffers");
    std::memcpy(distances_out, result.distances.data(), checkedByteCount<T>(count, "C KNN distance bytes"));
    std::memcpy(indices_out, result.indices.data(), checkedByteCount<uint64_t>(count, "C KNN index bytes"));
}

CApiStatus cPairwiseDistancesF32(const float* points, size_t n, size_t dim, float* out) noexcept {
    // The float and double entry points differ only in element type; each captures its arguments
    // by reference and forwards them to the shared template.
    return runWithStatus([&] { pairwiseDistancesCInterface(points, n, dim, out); });
}

CApiStatus cPairwiseDistancesF64(const double* points, size_t n, size_t dim, double* out) noexcept {
    return runWithStatus([&] { pairwiseDistancesCInterface(points, n, dim, out); });
}

CApiStatus cKnnF32(const float* points, size_t n, size_t dim, size_t k, float* distances_out,
                   uint64_t* indices_out) noexcept {
    return runWithStatus([&] { knnCInterface(points, n, dim, k, distances_out, indices_out); });
}

CApiStatus cKnnF64(const double* points, size_t n, size_t dim, size_t k, double* distances_out,
                   uint64_t* indices_out) noexcept {
    return runWithStatus([&] { knnCInterface(points, n, dim, k, distances_out, indices_out); });
}

// Explicit instantiations let other translation units link against these templates without seeing
// their definitions.
template size_t checkedByteCount<float>(size_t, std::string_view);
template size_t checkedByteCount<double>(size_t, std::string_view);
template size_t checkedByteCount<uint64_t>(size_t, std::string_view);
template void pairwiseDistancesCInterface<float>(const float*, size_t, size_t, float*);
template void pairwiseDistancesCInterface<double>(const double*, size_t, size_t, double*);
template void knnCInterface<float>(const float*, size_t, size_t, size_t, float*, uint64_t*);
template void knnCInterface<double>(const double*, size_t, size_t, size_t, double*, uint64_t*);

}  // namespace kavil::algorithms
