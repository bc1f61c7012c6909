#pragma once
// C-style entry points of the annex's distance and KNN front-ends: plain
// pointers and sizes, results written into buffers the caller owns, every
// failure reduced to a status code.  Internal to kavil_annex.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "kavil/core/signal_check.hpp"

namespace kavil::algorithms {

enum class CApiStatus : int {
    SUCCESS = 0,
    INVALID_ARGUMENT = 1,   // std::invalid_argument, std::length_error, std::out_of_range
    OUT_OF_MEMORY = 2,      // std::bad_alloc
    STD_EXCEPTION = 3,      // any other std::exception
    UNKNOWN_EXCEPTION = 4,  // anything else
    INTERRUPTED = 5         // stopped for a pending signal (Interrupted), no failure
};

// The status of a caught exception, by its dynamic type.
CApiStatus statusFromException(const std::exception& e) noexcept;

// The text of what the calling thread's last failed entry point caught, as
// errno keeps a C call's reason beside its status: empty when that was no
// std::exception (or its text could not be copied).
const std::string& lastFailureReason() noexcept;
void recordFailureReason(const char* what) noexcept;

// Runs fn; SUCCESS when it returns, else the status of what it threw, whose
// text lastFailureReason keeps.  A computation stopped for Ctrl-C is no
// failure: it leaves the reason as it was, and the caller raises the signal.
template <typename Fn>
CApiStatus runWithStatus(Fn&& fn) noexcept {
    try {
        fn();
        return CApiStatus::SUCCESS;
    } catch (const Interrupted&) {
        return CApiStatus::INTERRUPTED;
    } catch (const std::exception& e) {
        recordFailureReason(e.what());
        return statusFromException(e);
    } catch (...) {
        recordFailureReason("");
        return CApiStatus::UNKNOWN_EXCEPTION;
    }
}

// count * sizeof(T); std::invalid_argument "<label> size overflows size_t"
// when that does not fit.
template <typename T>
size_t checkedByteCount(size_t count, std::string_view label);

// Neighbours per point: min(k, n - 1), and 0 when n is 0.
inline uint64_t knnNeighbourCount(uint64_t n, uint64_t k) { return n == 0 ? 0 : (k < n - 1 ? k : n - 1); }

// The n x n euclidean distance matrix of n points of dim values, written into
// out (n * n values, nothing else touched).
template <typename T>
void pairwiseDistancesCInterface(const T* points, size_t n, size_t dim, T* out);

// Each point's k' = knnNeighbourCount(n, k) nearest other points, ascending
// by (distance, index), written row by row into the two n x k' buffers.
template <typename T>
void knnCInterface(const T* points, size_t n, size_t dim, size_t k, T* distances_out, uint64_t* indices_out);

CApiStatus cPairwiseDistancesF32(const float* points, size_t n, size_t dim, float* out) noexcept;
CApiStatus cPairwiseDistancesF64(const double* points, size_t n, size_t dim, double* out) noexcept;
CApiStatus cKnnF32(const float* points, size_t n, size_t dim, size_t k, float* distances_out,
                   uint64_t* indices_out) noexcept;
CApiStatus cKnnF64(const double* points, size_t n, size_t dim, size_t k, double* distances_out,
                   uint64_t* indices_out) noexcept;

}  // namespace kavil::algorithms
