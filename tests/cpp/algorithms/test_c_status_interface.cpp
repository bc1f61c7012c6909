// The C status layer of the annex front-ends: exceptions reduced to status
// codes, the checks' order and texts, and results identical to the
// computations they front.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "algorithms/expect_message.hpp"
#include "kavil/algorithms/c_status_interface.hpp"
#include "kavil/algorithms/distance_matrix.hpp"
#include "kavil/algorithms/knn.hpp"

namespace ka = kavil::algorithms;
using ka::CApiStatus;

namespace {

// Used as a point count so that the output size n * n (2^66) is already out of range before any
// pointer or dimension is looked at.
constexpr size_t kHuge = size_t{1} << 33;  // its square overflows size_t

// Runs fn through the library's status wrapper, which turns a thrown exception into a CApiStatus
// and records the failure text for the calling thread.
template <typename Fn>
CApiStatus statusOf(Fn fn) {
    return ka::runWithStatus(fn);
}

TEST(CStatusInterface, ExceptionsMapToStatusesByDynamicType) {
    EXPECT_EQ(statusOf([] {}), CApiStatus::SUCCESS);
    EXPECT_EQ(statusOf([] { throw std::invalid_argument("x"); }), CApiStatus::INVALID_ARGUMENT);
    EXPECT_EQ(statusOf([] { throw std::length_error("x"); }), CApiStatus::INVALID_ARGUMENT);
    EXPECT_EQ(statusOf([] { throw std::out_of_range("x"); }), CApiStatus::INVALID_ARGUMENT);
    EXPECT_EQ(statusOf([] { throw std::bad_alloc(); }), CApiStatus::OUT_OF_MEMORY);
    // bad_array_new_length derives from bad_alloc, so it must reach the same out-of-memory status.
    EXPECT_EQ(statusOf([] { throw std::bad_array_new_length(); }), CApiStatus::OUT_OF_MEMORY);
    EXPECT_EQ(statusOf([] { throw std::overflow_error("x"); }), CApiStatus::STD_EXCEPTION);
    EXPECT_EQ(statusOf([] { throw std::domain_error("x"); }), CApiStatus::STD_EXCEPTION);
    // system_error derives from runtime_error and must fall into the generic standard-exception
    // bucket.
    EXPECT_EQ(statusOf([] { throw std::system_error(std::make_error_code(std::errc::io_error)); }),
              CApiStatus::STD_EXCEPTION);
    // A thrown value that is not a std::exception at all.
    EXPECT_EQ(statusOf([] { throw 42; }), CApiStatus::UNKNOWN_EXCEPTION);
    // C callers see the raw integer, so the numeric value of this enumerator is pinned.
    EXPECT_EQ(static_cast<int>(CApiStatus::UNKNOWN_EXCEPTION), 4);
}

TEST(CStatusInterface, FailureReasonIsTheCaughtTextOfTheCallingThread) {
    EXPECT_EQ(statusOf([] { throw std::overflow_error("too big"); }), CApiStatus::STD_EXCEPTION);
    EXPECT_EQ(ka::lastFailureReason(), "too big");
    std::string elsewhere;
    // A fresh thread sets and reads its own failure text, which the main thread must not see.
    std::thread([&] {
        statusOf([] { throw std::invalid_argument("other thread"); });
        elsewhere = ka::lastFailureReason();
    }).join();
    EXPECT_EQ(elsewhere, "other thread");
    // The other thread's failure left this thread's text untouched, so the text is stored per
    // thread.
    EXPECT_EQ(ka::lastFailureReason(), "too big");
    EXPECT_EQ(statusOf([] { throw 42; }), CApiStatus::UNKNOWN_EXCEPTION);
    // A non-standard throw carries no text, so it resets the reason to empty rather than keeping
    // the previous one.
    EXPECT_EQ(ka::lastFailureReason(), "");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double out = 0;
    // The C entry point validates its input and reports the validator's own message as the reason.
    EXPECT_EQ(ka::cPairwiseDistancesF64(&nan, 1, 1, &out), CApiStatus::INVALID_ARGUMENT);
    EXPECT_EQ(ka::lastFailureReason(), "points must contain only finite values");
    const float big[2] = {3e9f, 0.0f};
    float distances[2];
    uint64_t indices[2];
    // Two one-dimensional points with k = 1; 3e9 lies beyond the safe bound, so the search refuses
    // it before computing anything.
    EXPECT_EQ(ka::cKnnF32(big, 2, 1, 1, distances, indices), CApiStatus::INVALID_ARGUMENT);
    EXPECT_EQ(ka::lastFailureReason(), "points values exceed safe distance range");
}

TEST(CStatusInterface, ByteCounts) {
    // The byte count is count * sizeof(T): 10 * 4 = 40 for float and 3 * 8 = 24 for uint64_t.
    EXPECT_EQ(ka::checkedByteCount<float>(10, "x"), 40u);
    EXPECT_EQ(ka::checkedByteCount<uint64_t>(3, "x"), 24u);
    // 2^61 doubles need 2^64 bytes, one past the size_t range, so the label passed in is prefixed
    // to the overflow message.
    EXPECT_EQ(messageOf([] { ka::checkedByteCount<double>(size_t{1} << 61, "C KNN distance bytes"); }),
              "C KNN distance bytes size overflows size_t");
}

TEST(CStatusInterface, PairwiseChecksInOrder) {
    double point = 0, out = 0;
    const auto message = [](const double* p, size_t n, size_t dim, double* o) {
        return messageOf([&] { ka::pairwiseDistancesCInterface(p, n, dim, o); });
    };
    // The output size is checked first: n = 2^33 makes n * n overflow, and that error appears even
    // though both pointers are null.
    EXPECT_EQ(message(nullptr, kHuge, 1, nullptr), "C pairwise distance output size overflows size_t");
    // With a valid size, the null output pointer is reported next, before anything about the
    // input.
    EXPECT_EQ(message(nullptr, 2, 1, nullptr), "C pairwise distance output pointer is null");
    // n * dim = 2 * 2^63 = 2^64 overflows; this is checked only after the output pointer is known
    // to be non-null.
    EXPECT_EQ(message(nullptr, 2, size_t{1} << 63, &out), "C pairwise distance input size overflows size_t");
    EXPECT_EQ(message(nullptr, 2, 3, &out), "C pairwise distance input pointer is null");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every structural check passed, so the value check on the point data runs last.
    EXPECT_EQ(message(&nan, 1, 1, &out), "points must contain only finite values");
    // Nothing to read or write: null pointers are fine.
    EXPECT_EQ(message(nullptr, 0, 5, nullptr), "no exception");
    // The null input pointer (n * dim = 6 values to read) surfaces through the C wrapper as
    // INVALID_ARGUMENT.
    EXPECT_EQ(ka::cPairwiseDistancesF64(nullptr, 3, 2, &out), CApiStatus::INVALID_ARGUMENT);
    // The overflowing output size also becomes INVALID_ARGUMENT through the wrapper, this time for
    // float.
    EXPECT_EQ(ka::cPairwiseDistancesF32(nullptr, kHuge, 0, nullptr), CApiStatus::INVALID_ARGUMENT);
    EXPECT_EQ(ka::cPairwiseDistancesF64(&point, 1, 1, &out), CApiStatus::SUCCESS);
}

TEST(CStatusInterface, KnnChecksInOrder) {
    float point = 0, dist = 0;
    uint64_t index = 0;
    const auto message = [](const float* p, size_t n, size_t dim, size_t k, float* d, uint64_t* i) {
        return messageOf([&] { ka::knnCInterface(p, n, dim, k, d, i); });
    };
    // n = k = 2^33: the size of the result buffers overflows before any pointer is examined.
    EXPECT_EQ(message(nullptr, kHuge, 0, kHuge, nullptr, nullptr), "C KNN result size overflows size_t");
    // Distances are checked before indices, so a null distances pointer wins even though indices
    // is also null.
    EXPECT_EQ(message(nullptr, 3, 1, 1, nullptr, nullptr), "C KNN distances output pointer is null");
    EXPECT_EQ(message(nullptr, 3, 1, 1, &dist, nullptr), "C KNN indices output pointer is null");
    // k = 0 means no result buffers are needed, so the checks reach the input size, 3 * 2^63,
    // which overflows.
    EXPECT_EQ(message(nullptr, 3, size_t{1} << 63, 0, nullptr, nullptr), "C KNN input size overflows size_t");
    EXPECT_EQ(message(nullptr, 3, 2, 0, nullptr, nullptr), "C KNN input pointer is null");
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(message(&inf, 1, 1, 0, nullptr, nullptr), "points must contain only finite values");
    // n = 0 skips the output checks; k' = 0 needs no buffers.
    EXPECT_EQ(message(nullptr, 0, 4, kHuge, nullptr, nullptr), "no exception");
    // A single point has no other point to be a neighbour, so k = 9 still leaves zero results and
    // the null outputs are accepted.
    EXPECT_EQ(message(&point, 1, 1, 9, nullptr, nullptr), "no exception");
    EXPECT_EQ(ka::cKnnF32(nullptr, 3, 2, 1, &dist, &index), CApiStatus::INVALID_ARGUMENT);
    // Four points of dimension 0 with k = 0 need neither input nor output memory, so the call
    // succeeds.
    EXPECT_EQ(ka::cKnnF64(nullptr, 4, 0, 0, nullptr, nullptr), CApiStatus::SUCCESS);
}

// Integer coordinates in [-3, 3] make many rows equally far apart, so ties must be broken the same
// way by both paths.
template <typename T>
std::vector<T> cloud(size_t n, size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> u(-3, 3);  // many equal distances
    std::vector<T> x(n * dim);
    for (auto& v : x) v = static_cast<T>(u(gen));
    return x;
}

template <typename T>
class FrontEnds : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FrontEnds, Types);

TYPED_TEST(FrontEnds, DistancesAreTheMatrixComputersBits) {
    using T = TypeParam;
    for (const auto& [n, dim] : {std::pair<size_t, size_t>{1, 3}, {37, 2}, {300, 9}, {130, 0}}) {
        const std::vector<T> x = cloud<T>(n, dim, static_cast<unsigned>(n));
        // Filled with -1 so that any entry the front-end fails to write shows up as a mismatch.
        std::vector<T> out(n * n, T(-1));
        ka::pairwiseDistancesCInterface(x.data(), n, dim, out.data());
        // The reference is a default-configured matrix computer, which the C front-end must
        // reproduce exactly.
        const auto want = ka::DistanceMatrixComputer<T>().compute(std::span<const T>(x), n, dim);
        EXPECT_EQ(out, want) << n << " x " << dim;
    }
}

TYPED_TEST(FrontEnds, NeighboursAreTheBruteForceResult) {
    using T = TypeParam;
    // dim 0 takes the direct listing; it must agree with the search.
    for (const auto& [n, dim, k] :
         {std::tuple<size_t, size_t, size_t>{40, 3, 5}, {200, 4, 9}, {12, 0, 4}, {9, 0, 30}, {2, 2, 1}}) {
        const std::vector<T> x = cloud<T>(n, dim, static_cast<unsigned>(n + k));
        typename ka::KNNComputer<T>::Config config;
        config.k = k;
        // The brute-force search is the reference; the front-end must return the same neighbours,
        // in the same order, for every shape including dim 0 and k larger than n - 1.
        const auto want = ka::KNNComputer<T>(config).computeBruteForce(std::span<const T>(x), n, dim);
        // Sentinels (-1 and 999) expose any slot the front-end leaves unwritten.
        std::vector<T> dist(want.distances.size(), T(-1));
        std::vector<uint64_t> idx(want.indices.size(), 999);
        ka::knnCInterface(x.data(), n, dim, k, dist.data(), idx.data());
        // The neighbour count the C layer derives from n and k must equal the count the reference
        // actually used, which also fixes the buffer sizes above.
        EXPECT_EQ(ka::knnNeighbourCount(n, k), want.k);
        EXPECT_EQ(dist, want.distances) << n << " x " << dim << " k " << k;
        EXPECT_EQ(idx, want.indices) << n << " x " << dim << " k " << k;
    }
}

}  // namespace
