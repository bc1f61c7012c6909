// The distance-matrix paths against the one-pair-at-a-time kernels, bit for
// bit, on every lane width the processor runs; the blocked path against the
// table path; size and span errors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/expect_message.hpp"
#include "kavil/algorithms/distance_kernels.hpp"
#include "kavil/algorithms/distance_lanes.hpp"
#include "kavil/algorithms/distance_matrix.hpp"

namespace ka = kavil::algorithms;
using ka::lanes::Isa;

namespace {

template <typename T>
using Computer = ka::DistanceMatrixComputer<T>;
template <typename T>
using Metric = typename Computer<T>::Metric;

// The four named metrics, without the out-of-range value that allMetrics adds.
const Metric<float> kMetricsF[] = {Metric<float>::EUCLIDEAN, Metric<float>::MANHATTAN, Metric<float>::COSINE,
                                   Metric<float>::CHEBYSHEV};

template <typename T>
std::vector<Metric<T>> allMetrics() {
    // The value 7 lies outside the enum and exercises the computers' fallback for unknown metrics.
    return {Metric<T>::EUCLIDEAN, Metric<T>::MANHATTAN, Metric<T>::COSINE, Metric<T>::CHEBYSHEV,
            static_cast<Metric<T>>(7)};
}

// Only the instruction sets this processor can run, so each lane width is tested wherever it is
// available.
std::vector<Isa> supportedIsas() {
    std::vector<Isa> out;
    for (Isa isa : {Isa::Sse2, Isa::Avx2, Isa::Avx512})
        if (ka::lanes::isaSupported(isa)) out.push_back(isa);
    return out;
}

// The pair kernel each metric is defined by (scalar euclidean for values
// outside the enum).
template <typename T>
T pairDistance(Metric<T> m, const T* a, const T* b, size_t dim) {
    switch (m) {
        case Metric<T>::EUCLIDEAN: return ka::tableEuclideanDistance(a, b, dim);
        case Metric<T>::MANHATTAN: return ka::tableManhattanDistance(a, b, dim);
        case Metric<T>::COSINE: return ka::tableCosineDistance(a, b, dim);
        case Metric<T>::CHEBYSHEV: return ka::chebyshevDistance(a, b, dim);
    }
    return ka::euclideanDistance(a, b, dim);
}

template <typename T>
std::vector<T> pairMatrix(Metric<T> m, const std::vector<T>& x, size_t n, size_t dim) {
    // The diagonal is left at positive zero, and each off-diagonal pair is computed once and
    // mirrored, so the reference is exactly symmetric.
    std::vector<T> out(n * n, T(0));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            out[i * n + j] = out[j * n + i] = pairDistance(m, x.data() + i * dim, x.data() + j * dim, dim);
    return out;
}

// Ordinary values plus rows that stress the kernels: an all-zero row,
// a duplicate, negative zeros, subnormals and coordinates near the safe bound.
template <typename T>
std::vector<T> cloud(size_t n, size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g(0.0, 3.0);
    std::vector<T> x(n * dim);
    for (auto& v : x) v = static_cast<T>(g(gen));
    // 99% of the safe bound for this dimension, with dim 0 treated as 1; it feeds the near-bound
    // row 5 below.
    const T big = static_cast<T>(ka::safeDistanceBound<T>(dim == 0 ? 1 : dim) * 0.99);
    for (size_t i = 0; i < n; ++i) {
        T* row = x.data() + i * dim;
        switch (i % 7) {
            case 1: std::fill(row, row + dim, T(0)); break;
            case 2:
                // Copies the row two places earlier, creating an exact duplicate pair whose
                // distance must come out as zero.
                if (i >= 2) std::copy(row - 2 * dim, row - dim, row);
                break;
            case 3:
                // Every even coordinate becomes -0, which must compare like +0 without leaking a
                // negative zero into the results.
                for (size_t k = 0; k < dim; k += 2) row[k] = -T(0);
                break;
            case 4:
                // Multiples 0 to 4 of the smallest subnormal; every fifth coordinate stays exactly
                // zero.
                for (size_t k = 0; k < dim; ++k) row[k] = std::numeric_limits<T>::denorm_min() * T(k % 5);
                break;
            case 5:
                // Only row 5 gets bound-sized coordinates, alternating in sign, so two such rows
                // never meet in one pair.
                if (i == 5)
                    for (size_t k = 0; k < dim; ++k) row[k] = (k % 2) ? big : -big;
                break;
            default: break;
        }
    }
    return x;
}

// Compares object representations with memcmp, so +0 and -0, or two NaNs, are distinguished, which
// == would miss.
template <typename T>
::testing::AssertionResult sameBytes(const std::vector<T>& got, const std::vector<T>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0)
            return ::testing::AssertionFailure() << "index " << i << ": " << got[i] << " vs " << want[i];
    return ::testing::AssertionSuccess();
}

template <typename T>
std::vector<T> computeWith(const Computer<T>& c, const std::vector<T>& x, size_t n, size_t dim, Isa isa) {
    std::vector<T> out;
    // computeInto asks the callback for a buffer of count elements, then writes into it; filling
    // with NaN makes any element it skips show up.
    c.computeInto(
        x, n, dim,
        [&out](size_t count) {
            out.assign(count, std::numeric_limits<T>::quiet_NaN());  // every element must be written
            return out.data();
        },
        isa);
    return out;
}

template <typename T>
std::vector<T> pairwiseWith(const Computer<T>& c, const std::vector<T>& a, size_t na, const std::vector<T>& b,
                            size_t nb, size_t dim, Isa isa) {
    std::vector<T> out;
    c.computePairwiseInto(
        a, na, b, nb, dim,
        [&out](size_t count) {
            out.assign(count, std::numeric_limits<T>::quiet_NaN());
            return out.data();
        },
        isa);
    return out;
}

// The counts include 1 (no pairs), small primes and sizes just past powers of two, to leave
// partial tiles.
const size_t kCounts[] = {1, 2, 5, 33, 131};
// The dimensions include 0 and sizes on either side of 16 and 32, so the remainder handling of
// each lane width is reached.
const size_t kDims[] = {0, 1, 3, 16, 17, 33, 129};

template <typename T>
void checkSymmetricAgainstPairKernels() {
    for (auto metric : allMetrics<T>()) {
        typename Computer<T>::Config cfg;
        cfg.metric = metric;
        const Computer<T> c(cfg);
        for (size_t n : kCounts) {
            for (size_t dim : kDims) {
                const auto x = cloud<T>(n, dim, static_cast<unsigned>(n * 1000 + dim));
                const auto want = pairMatrix<T>(metric, x, n, dim);
                // Each supported instruction set is forced in turn and must give the same bytes as
                // the pair kernels.
                for (Isa isa : supportedIsas())
                    EXPECT_TRUE(sameBytes(computeWith(c, x, n, dim, isa), want))
                        << "metric " << int(metric) << " n=" << n << " dim=" << dim << " isa=" << int(isa);
                // compute, with its own choice of instruction set, must agree too.
                EXPECT_TRUE(sameBytes(c.compute(x, n, dim), want)) << "compute, metric " << int(metric);
            }
        }
    }
}

TEST(DistanceMatrix, FloatMatchesPairKernelsOnEveryLaneWidth) { checkSymmetricAgainstPairKernels<float>(); }
TEST(DistanceMatrix, DoubleMatchesPairKernelsOnEveryLaneWidth) { checkSymmetricAgainstPairKernels<double>(); }

template <typename T>
void checkPairwiseAgainstPairKernels() {
    for (auto metric : allMetrics<T>()) {
        typename Computer<T>::Config cfg;
        cfg.metric = metric;
        const Computer<T> c(cfg);
        for (auto [na, nb] : {std::pair<size_t, size_t>{1, 3}, {3, 1}, {40, 131}, {130, 7}}) {
            for (size_t dim : {size_t(0), size_t(2), size_t(17), size_t(150)}) {
                const auto a = cloud<T>(na, dim, static_cast<unsigned>(na + dim));
                const auto b = cloud<T>(nb, dim, static_cast<unsigned>(nb * 3 + dim));
                // The reference is row-major, na rows by nb columns, with a[i] against b[j] at i *
                // nb + j.
                std::vector<T> want(na * nb);
                for (size_t i = 0; i < na; ++i)
                    for (size_t j = 0; j < nb; ++j)
                        want[i * nb + j] = pairDistance(metric, a.data() + i * dim, b.data() + j * dim, dim);
                for (Isa isa : supportedIsas())
                    EXPECT_TRUE(sameBytes(pairwiseWith(c, a, na, b, nb, dim, isa), want))
                        << "metric " << int(metric) << " " << na << "x" << nb << " dim=" << dim;
                EXPECT_TRUE(sameBytes(c.computePairwise(a, na, b, nb, dim), want));
            }
        }
    }
}

TEST(DistanceMatrixPairwise, FloatMatchesPairKernels) { checkPairwiseAgainstPairKernels<float>(); }

TEST(DistanceMatrixPairwise, DoubleMatchesPairKernels) { checkPairwiseAgainstPairKernels<double>(); }

// A few points of many coordinates are computed pair by pair (packing them
// would mostly hold padding): the same bytes, symmetric and rectangular.
template <typename T>
void checkFewLongRowsAgainstPairKernels() {
    // With only a few points this long, the computer is expected to go pair by pair instead of
    // packing rows.
    const size_t dim = 40000;
    for (auto metric : allMetrics<T>()) {
        typename Computer<T>::Config cfg;
        cfg.metric = metric;
        const Computer<T> c(cfg);
        for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(7)}) {
            const auto x = cloud<T>(n, dim, static_cast<unsigned>(n + 11));
            const auto want = pairMatrix<T>(metric, x, n, dim);
            // A rectangular case: 20 long rows against the n rows above.
            const auto many = cloud<T>(20, dim, 3);
            std::vector<T> rect(20 * n);
            for (size_t i = 0; i < 20; ++i)
                for (size_t j = 0; j < n; ++j)
                    rect[i * n + j] = pairDistance(metric, many.data() + i * dim, x.data() + j * dim, dim);
            for (Isa isa : supportedIsas()) {
                EXPECT_TRUE(sameBytes(computeWith(c, x, n, dim, isa), want)) << int(metric) << " n=" << n;
                EXPECT_TRUE(sameBytes(pairwiseWith(c, many, 20, x, n, dim, isa), rect)) << int(metric) << " n=" << n;
            }
        }
    }
}

TEST(DistanceMatrix, FewLongRowsMatchPairKernels) {
    checkFewLongRowsAgainstPairKernels<float>();
    checkFewLongRowsAgainstPairKernels<double>();
}

template <typename T>
void checkBlockedEqualsTable() {
    // Block sizes that divide n unevenly (50 by 7, 131 by 64) or leave a single short block (20 by
    // 19).
    for (auto [n, block] : {std::pair<size_t, uint64_t>{5, 2}, {50, 7}, {131, 64}, {20, 19}}) {
        for (size_t dim : {size_t(1), size_t(3), size_t(40)}) {
            const auto x = cloud<T>(n, dim, static_cast<unsigned>(n + 7 * dim));
            const auto table = Computer<T>().compute(x, n, dim);
            for (bool omp : {true, false}) {
                typename Computer<T>::Config cfg;
                // SIMD off plus a block size selects the blocked path, whose bytes must equal the
                // default path's.
                cfg.use_simd = false;
                cfg.block_size = block;
                cfg.use_openmp = omp;
                const Computer<T> blocked(cfg);
                EXPECT_TRUE(sameBytes(blocked.compute(x, n, dim), table)) << n << " " << block << " " << dim;
                // The explicit blocked and euclidean entry points must also match what compute
                // produces.
                EXPECT_TRUE(sameBytes(blocked.computeBlockedEuclidean(x, n, dim), table));
                EXPECT_TRUE(sameBytes(blocked.computeEuclidean(x, n, dim), table));
            }
        }
    }
}

TEST(DistanceMatrixPaths, BlockedEqualsTableBytes) {
    checkBlockedEqualsTable<float>();
    checkBlockedEqualsTable<double>();
}

TEST(DistanceMatrixPaths, SingleThreadEqualsParallelForEveryMetric) {
    // Large enough that the loops hand work to several threads.
    const size_t n = 2000, dim = 40;
    const auto x = cloud<float>(n, dim, 5);
    for (auto metric : kMetricsF) {
        Computer<float>::Config cfg;
        cfg.metric = metric;
        // First computed with OpenMP enabled; the run on a single thread must produce identical
        // bytes.
        const auto par = Computer<float>(cfg).compute(x, n, dim);
        cfg.use_openmp = false;
        EXPECT_TRUE(sameBytes(Computer<float>(cfg).compute(x, n, dim), par)) << int(metric);
    }
    Computer<float>::Config cfg;
    cfg.metric = Metric<float>::MANHATTAN;
    // The dedicated Manhattan entry point must equal the generic dispatch for the same metric.
    EXPECT_TRUE(sameBytes(Computer<float>(cfg).computeManhattan(x, n, dim), Computer<float>(cfg).compute(x, n, dim)));
    const auto y = cloud<double>(1200, 100, 6);
    Computer<double>::Config blocked;
    blocked.use_simd = false;
    // 1200 double rows with a block size of 600 make two blocks on the blocked path, compared with
    // the default path.
    blocked.block_size = 600;
    EXPECT_TRUE(sameBytes(Computer<double>(blocked).compute(y, 1200, 100), Computer<double>().compute(y, 1200, 100)));
}

// Many tiles shared by a full team, so that the cosine norms of a block are
// computed by whichever thread reaches it first, often several at once: the
// same bytes as the pair kernels, on the team and on the calling thread.
TEST(DistanceMatrixPaths, ManyTilesOnATeamMatchPairKernels) {
    const size_t n = 1500, nb = 1300, dim = 40;
    const auto x = cloud<float>(n, dim, 8);
    const auto y = cloud<float>(nb, dim, 9);
    for (auto metric : kMetricsF) {
        const auto want = pairMatrix<float>(metric, x, n, dim);
        std::vector<float> rect(n * nb);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < nb; ++j)
                rect[i * nb + j] = pairDistance(metric, x.data() + i * dim, y.data() + j * dim, dim);
        for (bool omp : {true, false}) {
            Computer<float>::Config cfg;
            cfg.metric = metric;
            cfg.use_openmp = omp;
            const Computer<float> c(cfg);
            // The symmetric case uses only x, the rectangular case x against y; both run with and
            // without the thread team.
            EXPECT_TRUE(sameBytes(c.compute(x, n, dim), want)) << int(metric) << " omp " << omp;
            EXPECT_TRUE(sameBytes(c.computePairwise(x, n, y, nb, dim), rect)) << int(metric) << " omp " << omp;
        }
    }
}

// One case: two 2-D points packed into points, the metric, and the distance expected between them.
struct Known {
    Metric<double> metric;
    std::vector<double> points;
    double expected;
};

TEST(DistanceMatrix, KnownAnswers) {
    // Cosine cases: a zero vector against (3, -4) gives 1, opposite directions give 2, parallel
    // ones 0, and two zero vectors also 1.
    const std::vector<Known> cases = {
        {Metric<double>::EUCLIDEAN, {0, 0, 3, -4}, 5},  {Metric<double>::MANHATTAN, {0, 0, 3, -4}, 7},
        {Metric<double>::CHEBYSHEV, {0, 0, 3, -4}, 4},  {Metric<double>::COSINE, {0, 0, 3, -4}, 1},
        {Metric<double>::COSINE, {1, 0, -1, 0}, 2},     {Metric<double>::COSINE, {1, 0, 2, 0}, 0},
        {Metric<double>::COSINE, {0, 0, 0, 0}, 1},      {Metric<double>::EUCLIDEAN, {2, 2, 2, 2}, 0},
        {Metric<double>::MANHATTAN, {-1, 5, -1, 5}, 0}, {Metric<double>::CHEBYSHEV, {1.5, -2, 1.5, -2}, 0},
    };
    for (const auto& k : cases) {
        Computer<double>::Config cfg;
        cfg.metric = k.metric;
        const auto d = Computer<double>(cfg).compute(k.points, 2, 2);
        ASSERT_EQ(d.size(), 4u);
        // Off-diagonal entries 1 and 2 both carry the distance; entries 0 and 3 are the diagonal.
        EXPECT_EQ(d[1], k.expected) << int(k.metric);
        EXPECT_EQ(d[2], k.expected);
        EXPECT_EQ(d[0], 0.0);
        EXPECT_EQ(d[3], 0.0);
        // The diagonal must be positive zero, not -0.
        EXPECT_FALSE(std::signbit(d[0]));
    }
    const std::vector<float> one = {4, 5, 6};
    // A single point gives a 1 x 1 matrix holding 0.
    EXPECT_EQ(Computer<float>().compute(one, 1, 3), std::vector<float>{0.0f});
}

TEST(DistanceMatrix, EmptyCloudsAndZeroDimension) {
    EXPECT_TRUE(Computer<float>().compute({}, 0, 3).empty());
    // No rows in the first set give an empty result even though the second set holds data.
    EXPECT_TRUE(Computer<double>().computePairwise({}, 0, std::vector<double>(10, 1.0), 5, 2).empty());
    for (auto metric : kMetricsF) {
        Computer<float>::Config cfg;
        cfg.metric = metric;
        // Dimension 0 with 3 points reads nothing; every point is the zero vector, so cosine gives
        // 1 off the diagonal, as in the known answers above.
        const auto d = Computer<float>(cfg).compute({}, 3, 0);
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j) {
                const float want = (metric == Metric<float>::COSINE && i != j) ? 1.0f : 0.0f;
                EXPECT_EQ(d[i * 3 + j], want) << int(metric) << " " << i << j;
            }
    }
}

TEST(DistanceMatrixErrors, SpanChecksNameTheirArgument) {
    const std::vector<float> good = {0, 1, 2, 3};
    const std::vector<float> nan = {0, 1, std::nanf(""), 3};
    const std::vector<float> big = {0, 1, 3e9f, 3};
    const Computer<float> c;
    // The span holds 4 values but 3 rows of dim 2 need 6.
    EXPECT_EQ(messageOf([&] { c.compute(good, 3, 2); }), "points span is smaller than rows * dim");
    EXPECT_EQ(messageOf([&] { c.compute(nan, 2, 2); }), "points values must be finite");
    EXPECT_EQ(messageOf([&] { c.compute(big, 4, 1); }), "points values exceed safe distance range");
    // The argument name in the message tells which set failed; set_a is checked before set_b.
    EXPECT_EQ(messageOf([&] { c.computePairwise(nan, 2, good, 2, 2); }), "set_a values must be finite");
    EXPECT_EQ(messageOf([&] { c.computePairwise(good, 2, big, 2, 2); }), "set_b values exceed safe distance range");
    EXPECT_EQ(messageOf([&] { c.computePairwise(good, 2, good, 3, 2); }), "set_b span is smaller than rows * dim");
    // max * 2 overflows while the shape is being computed, before the span length is compared.
    EXPECT_EQ(messageOf([&] { c.compute({}, std::numeric_limits<size_t>::max(), 2); }),
              "points shape overflows size_t");
}

TEST(DistanceMatrixErrors, ResultSizes) {
    const Computer<float> c;
    const Computer<double> d;
    // dim 0 passes the span checks with nothing to read, so only the result size decides.
    EXPECT_EQ(messageOf([&] { c.compute({}, size_t{1} << 32, 0); }), "distance matrix size overflows size_t");
    // 2^62 elements fit in size_t, yet the size is still refused with a length_error, for float
    // and double alike.
    EXPECT_EQ(messageOf([&] { c.compute({}, size_t{1} << 31, 0); }), "vector too long");
    EXPECT_EQ(messageOf([&] { d.compute({}, size_t{1} << 31, 0); }), "vector too long");
    // 2^33 * 2^31 = 2^64 pairwise elements overflow.
    EXPECT_EQ(messageOf([&] { c.computePairwise({}, size_t{1} << 33, {}, size_t{1} << 31, 0); }),
              "pairwise distance matrix size overflows size_t");
    EXPECT_EQ(messageOf([&] { c.computePairwise({}, size_t{1} << 31, {}, size_t{1} << 31, 0); }), "vector too long");
    bool asked = false;
    // 2^62 elements fit in size_t but are still rejected with length_error.
    EXPECT_THROW(c.computeInto({}, size_t{1} << 31, 0,
                               [&](size_t) -> float* {
                                   asked = true;
                                   return nullptr;
                               }),
                 std::length_error);
    EXPECT_FALSE(asked);  // the length check runs before the buffer is requested
}

TEST(DistanceMatrixErrors, AllocatorFailurePropagates) {
    const std::vector<float> x = {0, 1, 2, 3};
    // An exception thrown by the buffer callback comes back to the caller unchanged.
    EXPECT_THROW(Computer<float>().computeInto(x, 2, 2, [](size_t) -> float* { throw std::bad_alloc(); }),
                 std::bad_alloc);
}

TEST(DistanceLanes, NonFiniteResultsAreReported) {
    // Inputs beyond the safe range overflow the squared sum; the lane tile
    // reports it so the caller can raise "... overflowed".
    for (Isa isa : supportedIsas()) {
        const auto& k = ka::lanes::kernels<float>(isa);
        const std::vector<float> rows = {3e38f, 0.0f};
        const std::vector<float> cols = {-3e38f, 1.0f};
        // The packed columns take panelsFor(2) panels, each width lanes wide and dim deep.
        std::vector<float> packed(k.panelsFor(2) * k.width * 1);
        k.pack(cols.data(), 2, 1, packed.data());
        std::vector<float> out(2 * k.panelsFor(2) * k.width);
        ka::lanes::TileArgs<float> args;
        args.rows = rows.data();
        args.nr = 2;
        args.packed = packed.data();
        args.panels = k.panelsFor(2);
        args.dim = 1;
        args.out = out.data();
        // The row stride of out covers every lane of every panel, padding lanes included.
        args.ldo = args.panels * k.width;
        // Against 1, 3e38 makes the squared sum overflow, and against -3e38 the difference itself
        // (6e38) is beyond float range, so every metric gets a non-finite result and tile returns
        // true to report it.
        EXPECT_TRUE(k.tile(ka::lanes::Metric::Euclidean, args));
        EXPECT_TRUE(k.tile(ka::lanes::Metric::Manhattan, args));
        EXPECT_TRUE(k.tile(ka::lanes::Metric::Chebyshev, args));
        const std::vector<float> small = {1.0f, 2.0f};
        args.rows = small.data();
        k.pack(small.data(), 2, 1, packed.data());
        // Rows and columns of {1, 2} give finite distances, so tile reports nothing.
        EXPECT_FALSE(k.tile(ka::lanes::Metric::Euclidean, args));
        // out[1] is row 0 (value 1) against column 1 (value 2): distance 1.
        EXPECT_EQ(out[1], 1.0f);
    }
    const float a[] = {3e38f}, b[] = {-3e38f};
    // The scalar kernel throws overflow_error itself instead of returning a flag.
    EXPECT_THROW(ka::euclideanDistance(a, b, 1), std::overflow_error);
}

TEST(DistanceLanes, DetectedInstructionSetIsSupported) {
    EXPECT_TRUE(ka::lanes::isaSupported(ka::lanes::detectIsa()));
    EXPECT_TRUE(ka::lanes::isaSupported(Isa::Sse2));
    // SSE2 registers are 128 bits wide: four floats or two doubles per lane group.
    EXPECT_EQ(ka::lanes::kernels<float>(Isa::Sse2).width, 4u);
    EXPECT_EQ(ka::lanes::kernels<double>(Isa::Sse2).width, 2u);
}

}  // namespace
