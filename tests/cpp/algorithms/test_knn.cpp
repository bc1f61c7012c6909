// Neighbour search against a brute-force reference written here (every pair
// measured with the pair kernel, sorted by (distance, index)), exactly, for
// every metric, lane width, thread setting and block layout; the pair kernels
// against the distance matrix's; size and span errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "algorithms/expect_message.hpp"
#include "kavil/algorithms/distance_kernels.hpp"
#include "kavil/algorithms/distance_matrix.hpp"
#include "kavil/algorithms/knn.hpp"

namespace ka = kavil::algorithms;
using ka::lanes::Isa;

namespace {

template <typename T>
using Computer = ka::KNNComputer<T>;
template <typename T>
using Metric = typename Computer<T>::Config::Metric;

enum class Data { Normal, Lattice };

// Normal coordinates, or small integers (many exact ties), with a few
// duplicated rows and an all-zero row either way.
template <typename T>
std::vector<T> cloud(size_t n, size_t dim, Data kind, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g(0.0, 2.0);
    std::uniform_int_distribution<int> u(-2, 2);
    std::vector<T> x(n * dim);
    for (auto& v : x) v = kind == Data::Normal ? static_cast<T>(g(gen)) : static_cast<T>(u(gen));
    for (size_t i = 5; i < n; i += 11) std::copy_n(x.begin() + (i - 5) * dim, dim, x.begin() + i * dim);
    if (n > 3) std::fill_n(x.begin() + 3 * dim, dim, T(0));
    return x;
}

template <typename T>
struct Expected {
    std::vector<T> distances;
    std::vector<uint64_t> indices;
    uint64_t k = 0;
};

// Queries against candidates, `self` excluding the query's own index.
template <typename T>
Expected<T> reference(Metric<T> metric, const std::vector<T>& cand, size_t nc, const std::vector<T>& qry, size_t nq,
                      size_t dim, uint64_t k, bool self) {
    Expected<T> e;
    e.k = std::min<uint64_t>(k, self ? (nc == 0 ? 0 : nc - 1) : nc);
    for (size_t q = 0; q < nq; ++q) {
        std::vector<std::pair<T, uint64_t>> all;
        for (size_t r = 0; r < nc; ++r)
            if (!self || r != q) all.emplace_back(ka::knnDistance(&qry[q * dim], &cand[r * dim], dim, metric), r);
        std::sort(all.begin(), all.end());
        for (uint64_t i = 0; i < e.k; ++i) {
            e.distances.push_back(all[i].first);
            e.indices.push_back(all[i].second);
        }
    }
    return e;
}

template <typename T>
void expectSame(const typename Computer<T>::Result& got, const Expected<T>& want, uint64_t rows) {
    ASSERT_EQ(got.n_points, rows);
    ASSERT_EQ(got.k, want.k);
    ASSERT_EQ(got.indices, want.indices);
    ASSERT_EQ(got.distances.size(), want.distances.size());
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    for (size_t i = 0; i < want.distances.size(); ++i)
        ASSERT_EQ(std::bit_cast<Bits>(got.distances[i]), std::bit_cast<Bits>(want.distances[i])) << "entry " << i;
}

template <typename T>
Computer<T> computer(Metric<T> metric, uint64_t k, bool openmp) {
    typename Computer<T>::Config c;
    c.k = k;
    c.metric = metric;
    c.use_openmp = openmp;
    return Computer<T>(c);
}

// metric (3 = a value outside the enum), n, dim, k, data, openmp
using Case = std::tuple<int, size_t, size_t, uint64_t, Data, bool>;

class KnnReference : public ::testing::TestWithParam<Case> {};

template <typename T>
void checkSelf(const Case& c) {
    const auto [m, n, dim, k, kind, openmp] = c;
    const auto metric = static_cast<Metric<T>>(m == 3 ? 200 : m);
    const std::vector<T> x = cloud<T>(n, dim, kind, static_cast<unsigned>(n * 31 + dim));
    const Expected<T> want = reference<T>(metric, x, n, x, n, dim, k, true);
    for (Isa isa : {Isa::Sse2, Isa::Avx2, Isa::Avx512}) {
        if (!ka::lanes::isaSupported(isa)) continue;
        SCOPED_TRACE(static_cast<int>(isa));
        expectSame<T>(computer<T>(metric, k, openmp).compute(x, n, dim, isa), want, n);
    }
}

template <typename T>
void checkQuery(const Case& c) {
    const auto [m, n, dim, k, kind, openmp] = c;
    const auto metric = static_cast<Metric<T>>(m == 3 ? 200 : m);
    const size_t nq = n / 2 + 1;
    const std::vector<T> ref = cloud<T>(n, dim, kind, static_cast<unsigned>(n + dim));
    std::vector<T> qry = cloud<T>(nq, dim, kind, static_cast<unsigned>(n * 7 + dim));
    if (n > 0) std::copy_n(ref.begin(), dim, qry.begin());  // a query equal to a reference point
    const Expected<T> want = reference<T>(metric, ref, n, qry, nq, dim, k, false);
    expectSame<T>(computer<T>(metric, k, openmp).computeQuery(ref, n, qry, nq, dim), want, nq);
}

TEST_P(KnnReference, SelfSearchFloat) { checkSelf<float>(GetParam()); }
TEST_P(KnnReference, SelfSearchDouble) { checkSelf<double>(GetParam()); }
TEST_P(KnnReference, QueryFloat) { checkQuery<float>(GetParam()); }
TEST_P(KnnReference, QueryDouble) { checkQuery<double>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, KnnReference,
                         ::testing::Values(
                             // sizes across one, several and an odd number of blocks, partial last blocks
                             Case{0, 650, 3, 5, Data::Lattice, true}, Case{0, 650, 3, 5, Data::Normal, false},
                             Case{0, 300, 17, 10, Data::Normal, true}, Case{0, 41, 2, 40, Data::Lattice, true},
                             Case{0, 41, 2, 100, Data::Normal, true}, Case{1, 300, 17, 7, Data::Normal, true},
                             Case{1, 300, 3, 45, Data::Lattice, true},  // k' above the sorted-row limit: heaps
                             // enough work for a team of eight threads (where the machine has them)
                             Case{0, 2400, 100, 10, Data::Normal, true}, Case{2, 3700, 40, 7, Data::Lattice, true},
                             Case{1, 257, 2, 3, Data::Lattice, false}, Case{2, 300, 5, 6, Data::Normal, true},
                             Case{2, 120, 3, 4, Data::Lattice, true}, Case{3, 200, 4, 5, Data::Normal, true},
                             // tiny clouds: one and two points, k = 0, k above n - 1
                             Case{0, 1, 3, 5, Data::Normal, true}, Case{0, 2, 3, 5, Data::Normal, true},
                             Case{0, 3, 1, 1, Data::Lattice, true}, Case{0, 50, 3, 0, Data::Normal, true},
                             Case{2, 9, 3, 20, Data::Lattice, false},
                             // fewer points than a pair of panels holds, short rows (packed) and
                             // long rows (filled pair by pair)
                             Case{1, 5, 17, 3, Data::Normal, true}, Case{2, 7, 40, 6, Data::Lattice, true},
                             Case{3, 4, 2, 2, Data::Normal, false}, Case{0, 15, 33, 4, Data::Normal, true},
                             Case{0, 5, 40000, 2, Data::Normal, true}, Case{1, 3, 40000, 2, Data::Lattice, true},
                             Case{2, 6, 30000, 5, Data::Normal, false}, Case{3, 2, 50000, 1, Data::Normal, true}));

// Points at x = 0, 1, 2 with k = 1: the middle point's two neighbours tie at
// distance 1 and the smaller index wins.
TEST(KnnKnownAnswers, TieGoesToSmallerIndex) {
    const std::vector<float> x = {0, 1, 2};
    const auto r = computer<float>(Metric<float>::EUCLIDEAN, 1, true).compute(x, 3, 1);
    EXPECT_EQ(r.k, 1u);
    EXPECT_EQ(r.indices, (std::vector<uint64_t>{1, 0, 1}));
    EXPECT_EQ(r.distances, (std::vector<float>{1, 1, 1}));
}

// Every other point is listed once per row when k exceeds n - 1, the point
// itself never, and a duplicate comes first at distance 0.
TEST(KnnKnownAnswers, DuplicatesAndLargeK) {
    const std::vector<double> x = {0, 0, 3, 4, 0, 0, 6, 8};
    const auto r = computer<double>(Metric<double>::EUCLIDEAN, 50, false).compute(x, 4, 2);
    EXPECT_EQ(r.k, 3u);
    EXPECT_EQ(r.indices, (std::vector<uint64_t>{2, 1, 3, 0, 2, 3, 0, 1, 3, 1, 0, 2}));
    EXPECT_EQ(r.distances, (std::vector<double>{0, 5, 10, 5, 5, 5, 0, 5, 10, 5, 10, 10}));
}

TEST(KnnKnownAnswers, EmptyAndZeroDimension) {
    const std::vector<float> none;
    const auto empty = computer<float>(Metric<float>::EUCLIDEAN, 5, true).compute(none, 0, 3);
    EXPECT_EQ(empty.n_points, 0u);
    EXPECT_EQ(empty.k, 0u);
    EXPECT_TRUE(empty.distances.empty() && empty.indices.empty());
    // dim 0: every distance is 0 (cosine: two zero vectors), so rows list the
    // smallest other indices.
    for (int m : {0, 1, 2}) {
        const auto r = computer<float>(static_cast<Metric<float>>(m), 2, true).compute(none, 4, 0);
        EXPECT_EQ(r.indices, (std::vector<uint64_t>{1, 2, 0, 2, 0, 1, 0, 1})) << m;
        EXPECT_EQ(r.distances, std::vector<float>(8, 0.0f)) << m;
    }
    const auto q = computer<double>(Metric<double>::EUCLIDEAN, 5, true).computeQuery({}, 2, {}, 3, 0);
    EXPECT_EQ(q.k, 2u);
    EXPECT_EQ(q.indices, (std::vector<uint64_t>{0, 1, 0, 1, 0, 1}));
}

// The euclidean kernel is the distance matrix's, bit for bit.
TEST(KnnKernels, EuclideanMatchesDistanceMatrix) {
    for (size_t dim : {1u, 7u, 33u}) {
        const size_t n = 60;
        const std::vector<float> x = cloud<float>(n, dim, Data::Normal, 9);
        const std::vector<float> matrix = ka::DistanceMatrixComputer<float>().compute(x, n, dim);
        const auto r = computer<float>(Metric<float>::EUCLIDEAN, n - 1, true).compute(x, n, dim);
        for (size_t q = 0; q < n; ++q)
            for (size_t i = 0; i < r.k; ++i)
                ASSERT_EQ(r.distances[q * r.k + i], matrix[q * n + r.indices[q * r.k + i]]);
    }
}

TEST(KnnKernels, ManhattanIsOnePlainSum) {
    // 1e8 + 1 + 1 + ...: a running sum in float drops every 1, while the
    // distance matrix sums the second chunk's eight ones on their own.
    std::vector<float> a(24, 0.0f), b(24, 1.0f);
    b[0] = 1e8f;
    EXPECT_EQ(ka::knnDistance(a.data(), b.data(), 24, Metric<float>::MANHATTAN), 1e8f);
    EXPECT_EQ(ka::tableManhattanDistance(a.data(), b.data(), 24), 1e8f + 8.0f);
}

struct CosineCase {
    std::vector<double> a, b;
    double expected;
};

class KnnCosine : public ::testing::TestWithParam<CosineCase> {};

TEST_P(KnnCosine, EpsilonRule) {
    const CosineCase& c = GetParam();
    const size_t dim = c.a.size();
    EXPECT_EQ(ka::cosineDistance(c.a.data(), c.b.data(), dim), c.expected);
    EXPECT_EQ(ka::knnDistance(c.a.data(), c.b.data(), dim, Metric<double>::COSINE), c.expected);
    const std::vector<float> af(c.a.begin(), c.a.end()), bf(c.b.begin(), c.b.end());
    EXPECT_EQ(ka::cosineDistance(af.data(), bf.data(), dim), static_cast<float>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, KnnCosine,
                         ::testing::Values(CosineCase{{0, 0}, {1, 2}, 1.0}, CosineCase{{1, 2}, {0, 0}, 1.0},
                                           CosineCase{{0, 0}, {0, 0}, 0.0},
                                           // squared norm 1e-11: the zero vector here, unlike in the distance matrix
                                           CosineCase{{std::sqrt(1e-11), 0}, {1, 0}, 1.0},
                                           CosineCase{{std::sqrt(1e-11), 0}, {0, 0}, 0.0},
                                           CosineCase{{1, 0}, {-1, 0}, 2.0}, CosineCase{{1, 0}, {2, 0}, 0.0},
                                           CosineCase{{1, 0}, {0, 3}, 1.0}));

TEST(KnnKernels, DistanceMatrixCosineTreatsTinyNormAsNonZero) {
    const double a[] = {std::sqrt(1e-11), 0}, b[] = {1, 0};
    EXPECT_LT(ka::tableCosineDistance(a, b, 2), 1e-9);
}

TEST(KnnErrors, SizeOverflowAndVectorLength) {
    const std::vector<float> none;
    const uint64_t huge = uint64_t(1) << 40;  // dim 0 reads no values
    EXPECT_THROW(computer<float>(Metric<float>::EUCLIDEAN, uint64_t(1) << 30, true).compute(none, huge, 0),
                 std::invalid_argument);
    EXPECT_EQ(
        messageOf([&] { computer<float>(Metric<float>::EUCLIDEAN, uint64_t(1) << 30, true).compute(none, huge, 0); }),
        "KNN result size overflows size_t");
    EXPECT_EQ(
        messageOf([&] {
            computer<float>(Metric<float>::EUCLIDEAN, uint64_t(1) << 30, true).computeQuery(none, huge, none, huge, 0);
        }),
        "KNN query result size overflows size_t");
    // 2^62 entries: no overflow, but longer than any vector can be.
    EXPECT_THROW(computer<float>(Metric<float>::EUCLIDEAN, uint64_t(1) << 22, true).compute(none, huge, 0),
                 std::length_error);
    EXPECT_EQ(
        messageOf([&] { computer<double>(Metric<double>::EUCLIDEAN, uint64_t(1) << 22, true).compute({}, huge, 0); }),
        "vector too long");
    EXPECT_EQ(messageOf([&] {
                  computer<double>(Metric<double>::EUCLIDEAN, uint64_t(1) << 30, true)
                      .computeQuery({}, huge, {}, uint64_t(1) << 32, 0);
              }),
              "vector too long");
}

TEST(KnnErrors, SpanChecks) {
    const std::vector<float> ok = {0, 1, 2, 3, 4, 5};
    const std::vector<float> inf = {0, 1, std::numeric_limits<float>::infinity(), 3};
    const std::vector<float> big = {0, 1, 3e9f, 3};
    const auto c = computer<float>(Metric<float>::EUCLIDEAN, 2, true);
    EXPECT_EQ(messageOf([&] { c.compute(ok, 4, 2); }), "points span is smaller than rows * dim");
    EXPECT_EQ(messageOf([&] { c.computeBruteForce(big, 4, 1); }), "points values exceed safe distance range");
    EXPECT_EQ(messageOf([&] { c.computeQuery(inf, 4, ok, 6, 1); }), "reference values must be finite");
    EXPECT_EQ(messageOf([&] { c.computeQuery(ok, 6, big, 4, 1); }), "queries values exceed safe distance range");
    EXPECT_EQ(messageOf([&] { c.computeQuery(ok, 3, ok, 4, 2); }), "queries span is smaller than rows * dim");
    EXPECT_THROW(c.compute(inf, 4, 1), std::invalid_argument);
    // Only the first rows * dim values are read.
    EXPECT_EQ(c.compute(inf, 2, 1).indices, (std::vector<uint64_t>{1, 0}));
}

}  // namespace
