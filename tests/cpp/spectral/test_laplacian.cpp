/*
 * Tests Laplacian, which holds four lists of matrices indexed by dimension, plus a size and a
 * maximum dimension. The tests show what each accessor reads: getLaplacian reads the first list,
 * getUpLaplacian the second, getDownLaplacian the third and getHodgeLaplacian the fourth. withFull
 * fills the first list and puts distinct 1x1 matrices in the second and third, so each getter's
 * source can be recognised. Any dimension outside the list a query reads throws out_of_range with
 * a fixed message. Results are checked against closed forms for paths and against heat-kernel
 * identities, and the configuration defaults are pinned down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/spectral/laplacian.hpp"
#include "kavil/spectral/spectral_config.hpp"
#include "spectral_fixtures.hpp"

using namespace spectral_fixtures;
using kavil::spectral::DenseMatrix;
using kavil::spectral::Laplacian;

namespace {

// The full list holds `full`; the other lists are told apart by their values.
Laplacian withFull(std::vector<DenseMatrix> full, int32_t maxDimension = 0) {
    // The size is the first matrix's row count, or 0 for an empty list.
    const uint64_t size = full.empty() ? 0 : full[0].size();
    // The up list holds {{1}} at dimension 0, and the down list holds {{2}} and {{3}} at
    // dimensions 0 and 1. The fourth list is empty, so any Hodge query is out of range.
    return Laplacian(std::move(full), {{{1.0}}}, {{{2.0}}, {{3.0}}}, {}, size, maxDimension);
}

// Assumes both matrices are square and of the same size.
DenseMatrix multiply(const DenseMatrix& a, const DenseMatrix& b) {
    DenseMatrix c = zeros(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t k = 0; k < a.size(); ++k)
            for (size_t j = 0; j < a.size(); ++j) c[i][j] += a[i][k] * b[k][j];
    return c;
}

void expectNear(const DenseMatrix& got, const DenseMatrix& expected, double tol) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), expected[i].size());
        for (size_t j = 0; j < got[i].size(); ++j) EXPECT_NEAR(got[i][j], expected[i][j], tol) << i << "," << j;
    }
}

template <typename Call>
void expectOutOfRange(Call call) {
    // Passes only on an out_of_range with this exact message. Any other exception escapes and
    // fails the test.
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Dimension out of range");
    }
}

}  // namespace

// Even a query with no dimension argument reads dimension 0 and throws. Cheeger reads dimensions 0
// through maxDimension 0, and the diffusion map reads dimension 0.
TEST(Laplacian, EmptyObjectRefusesEveryDimension) {
    const Laplacian empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.maxDimension(), 0);
    expectOutOfRange([&] { empty.getLaplacian(0); });
    expectOutOfRange([&] { empty.eigenvalues(0, 0); });
    expectOutOfRange([&] { empty.heatKernel(0, 1.0); });
    expectOutOfRange([&] { empty.computeCheegerConstants(); });
    expectOutOfRange([&] { empty.computeDiffusionMap(2); });
}

TEST(Laplacian, EachOperationChecksTheListItReads) {
    const Laplacian lap = withFull({pathLaplacian(3), pathLaplacian(4)});
    EXPECT_EQ(lap.getLaplacian(1), pathLaplacian(4));
    EXPECT_EQ(lap.getUpLaplacian(0), DenseMatrix{{1.0}});
    EXPECT_EQ(lap.getDownLaplacian(1), DenseMatrix{{3.0}});
    expectOutOfRange([&] { lap.getUpLaplacian(1); });
    expectOutOfRange([&] { lap.getHodgeLaplacian(0); });
    // The list has 2 entries, so 2 is just past the end. Negative values and the int32 extremes
    // must also be refused rather than wrap around.
    for (const int32_t bad : {-1, 2, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(bad);
        expectOutOfRange([&] { lap.getLaplacian(bad); });
        expectOutOfRange([&] { lap.getDownLaplacian(bad); });
        expectOutOfRange([&] { lap.eigenvalues(bad, 0); });
        expectOutOfRange([&] { lap.eigenvectors(bad, 0); });
        expectOutOfRange([&] { lap.spectrum(bad); });
        expectOutOfRange([&] { lap.computeSpectralGap(bad); });
        expectOutOfRange([&] { lap.computeMorseIndex(bad); });
        expectOutOfRange([&] { lap.computeEmbedding(bad, 2); });
        expectOutOfRange([&] { lap.heatKernel(bad, 0.5); });
        expectOutOfRange([&] { lap.heatFlow({1.0}, bad, 0.5); });
    }
}

TEST(Laplacian, SizeAndMaxDimensionAreWhatWasGiven) {
    // size and maxDimension are stored as given, not derived from the lists. A negative
    // maxDimension reads no dimension, so Cheeger returns an empty vector.
    const Laplacian lap({}, {}, {}, {}, 17, -3);
    EXPECT_EQ(lap.size(), 17u);
    EXPECT_EQ(lap.maxDimension(), -3);
    EXPECT_TRUE(lap.computeCheegerConstants().empty());
}

TEST(Laplacian, EigenQueriesKeepTheLeadingK) {
    const size_t n = 9;
    const Laplacian lap = withFull({pathLaplacian(n)});
    const std::vector<double> all = lap.eigenvalues(0, 0);
    ASSERT_EQ(all.size(), n);
    for (size_t k = 0; k < n; ++k) EXPECT_NEAR(all[k], pathEigenvalue(n, k), 1e-12);
    // k = 0, k = n and any larger k (n + 5 or UINT64_MAX) all return every pair. A smaller k keeps
    // the leading k in ascending order.
    EXPECT_EQ(lap.eigenvalues(0, n), all);
    EXPECT_EQ(lap.eigenvalues(0, n + 5), all);
    EXPECT_EQ(lap.eigenvalues(0, 1), std::vector<double>{all[0]});
    EXPECT_EQ(lap.eigenvalues(0, 4), std::vector<double>(all.begin(), all.begin() + 4));
    EXPECT_EQ(lap.spectrum(0), all);
    const DenseMatrix vectors = lap.eigenvectors(0, 0);
    EXPECT_EQ(vectors.size(), n);
    EXPECT_EQ(lap.eigenvectors(0, 3), DenseMatrix(vectors.begin(), vectors.begin() + 3));
    EXPECT_EQ(lap.eigenvectors(0, UINT64_MAX), vectors);
}

TEST(Laplacian, NonSquareMatrixFailsEveryEigenQuery) {
    const Laplacian lap = withFull({{{1, 2}, {3, 4, 5}}});
    // A ragged matrix is stored and returned as is. Only operations that decompose it throw
    // invalid_argument.
    EXPECT_EQ(lap.getLaplacian(0), (DenseMatrix{{1, 2}, {3, 4, 5}}));
    EXPECT_THROW(lap.eigenvalues(0, 0), std::invalid_argument);
    EXPECT_THROW(lap.eigenvectors(0, 0), std::invalid_argument);
    EXPECT_THROW(lap.computeSpectralGap(0), std::invalid_argument);
    EXPECT_THROW(lap.computeMorseIndex(0), std::invalid_argument);
    EXPECT_THROW(lap.computeCheegerConstants(), std::invalid_argument);
    EXPECT_THROW(lap.computeEmbedding(0, 2), std::invalid_argument);
    EXPECT_THROW(lap.heatKernel(0, 1.0), std::invalid_argument);
    EXPECT_THROW(lap.heatFlow({1.0}, 0, 1.0), std::invalid_argument);
    EXPECT_THROW(lap.computeDiffusionMap(1), std::invalid_argument);
}

TEST(Laplacian, SpectralGapAndCheegerConstants) {
    const Laplacian two = withFull({{{1, -1}, {-1, 1}}});
    // The gap is the difference of the two lowest eigenvalues: 2 - 0 = 2 here. The Cheeger value
    // is sqrt(gap / 2) = 1.
    EXPECT_NEAR(two.computeSpectralGap(0)[0], 2.0, 1e-15);
    ASSERT_EQ(two.computeCheegerConstants().size(), 1u);
    EXPECT_NEAR(two.computeCheegerConstants()[0], 1.0, 1e-15);

    const double pathGap = pathEigenvalue(20, 1);
    // Dimension 1 has one eigenvalue: gap 0.0, constant 0.0.
    const Laplacian lap = withFull({pathLaplacian(20), {{4.0}}, diagonal({3, 3})}, 2);
    EXPECT_NEAR(lap.computeSpectralGap(0)[0], pathGap, 1e-12);
    EXPECT_EQ(lap.computeSpectralGap(1), std::vector<double>{0.0});
    // diagonal({3, 3}) has two equal eigenvalues, so its gap is 3 - 3 = 0.
    EXPECT_EQ(lap.computeSpectralGap(2), std::vector<double>{0.0});
    const std::vector<double> cheeger = lap.computeCheegerConstants();
    ASSERT_EQ(cheeger.size(), 3u);
    // Cheeger has one entry per dimension from 0 to maxDimension = 2, each equal to sqrt(gap / 2).
    EXPECT_NEAR(cheeger[0], std::sqrt(pathGap / 2), 1e-12);
    EXPECT_EQ(cheeger[1], 0.0);
    EXPECT_EQ(cheeger[2], 0.0);

    // Cheeger reads every dimension up to maxDimension, which may exceed the list.
    expectOutOfRange([&] { withFull({pathLaplacian(3)}, 1).computeCheegerConstants(); });
}

struct MorseCase {
    const char* name;
    DenseMatrix matrix;
    int32_t index;
};

class MorseIndex : public ::testing::TestWithParam<MorseCase> {};

// The cases bracket the cut between negative and zero. -1e-9 counts but -1e-11 does not at scale
// 1. -1e-5 does not count beside 1e6, but -1e-3 counts beside 2e6. integerMatrix(12) has six
// clearly negative eigenvalues, and its three near-zero ones are excluded.
TEST_P(MorseIndex, CountsClearlyNegativeEigenvalues) {
    EXPECT_EQ(withFull({GetParam().matrix}).computeMorseIndex(0), std::vector<int32_t>{GetParam().index});
}

// Graph Laplacians are positive semi-definite; their zero eigenvalue comes
// out of round-off slightly negative, by more when the weights are large.
INSTANTIATE_TEST_SUITE_P(
    Cases, MorseIndex,
    ::testing::Values(
        MorseCase{"diagonal", diagonal({-1, 2}), 1}, MorseCase{"path30", pathLaplacian(30), 0},
        MorseCase{"weighted30", weightedLaplacian(30), 0}, MorseCase{"heavyWeights", pathLaplacian(25, 1.234567e6), 0},
        MorseCase{"path30TimesTenToMinus13", pathLaplacian(30, 1e-13), 0},
        MorseCase{"path30Times1e7", pathLaplacian(30, 1e7), 0}, MorseCase{"path30Times1e8", pathLaplacian(30, 1e8), 0},
        MorseCase{"cycle12", cycleLaplacian(12), 0}, MorseCase{"integer12", integerMatrix(12), 6},
        MorseCase{"tinyNegative", diagonal({-1e-9, 1}), 1}, MorseCase{"roundOffNegative", diagonal({-1e-11, 1}), 0},
        MorseCase{"relativeToScale", diagonal({-1e-5, 1e6}), 0},
        MorseCase{"clearlyNegativeAtScale", diagonal({-1e-3, 1e6, -2e6}), 2}, MorseCase{"empty", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Laplacian, EmbeddingHasOneRowPerVertex) {
    const size_t n = 7;
    const Laplacian lap = withFull({pathLaplacian(n)});
    const DenseMatrix vectors = lap.eigenvectors(0, 0);
    const DenseMatrix embedding = lap.computeEmbedding(0, 3);
    ASSERT_EQ(embedding.size(), n);
    for (size_t v = 0; v < n; ++v) {
        ASSERT_EQ(embedding[v].size(), 3u);
        // The embedding is the transpose of the leading k eigenvectors: entry (v, i) is component
        // v of eigenvector i.
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(embedding[v][i], vectors[i][v]);
    }
    EXPECT_EQ(lap.computeEmbedding(0, 0).size(), n);
    EXPECT_EQ(lap.computeEmbedding(0, 0)[0].size(), n);  // 0 keeps every eigenvector
    // withFull({{}}) holds one 0x0 matrix, not an empty list, so the call succeeds and returns no
    // rows.
    EXPECT_TRUE(withFull({{}}).computeEmbedding(0, 2).empty());
}

TEST(Laplacian, HeatKernelAtTimeZeroIsTheIdentity) {
    for (const DenseMatrix& m : {pathLaplacian(12), weightedLaplacian(30), cycleLaplacian(8)}) {
        DenseMatrix identity = zeros(m.size());
        for (size_t i = 0; i < m.size(); ++i) identity[i][i] = 1.0;
        expectNear(withFull({m}).heatKernel(0, 0.0), identity, 1e-12);
    }
}

TEST(Laplacian, HeatKernelMatchesTheClosedFormOfAPath) {
    const size_t n = 10;
    const double t = 0.7;
    DenseMatrix expected = zeros(n);
    for (size_t k = 0; k < n; ++k) {
        const std::vector<double> v = pathEigenvector(n, k);
        const double w = std::exp(-t * pathEigenvalue(n, k));
        for (size_t j = 0; j < n; ++j)
            for (size_t l = 0; l < n; ++l) expected[j][l] += w * v[j] * v[l];
    }
    // The expected kernel is the sum over k of exp(-t lambda_k) v_k v_k^T, built from the path's
    // closed-form pairs.
    expectNear(withFull({pathLaplacian(n)}).heatKernel(0, t), expected, 1e-12);
}

// exp(-tL) conserves heat on a graph (rows sum to 1) and composes in time.
TEST(Laplacian, HeatKernelIsASemigroup) {
    const Laplacian lap = withFull({weightedLaplacian(30)});
    const DenseMatrix h1 = lap.heatKernel(0, 0.3);
    const DenseMatrix h2 = lap.heatKernel(0, 0.5);
    // H(0.3) H(0.5) = H(0.8). The rows sum to 1 because each Laplacian row sums to 0, so the
    // constant vector has eigenvalue 0.
    expectNear(multiply(h1, h2), lap.heatKernel(0, 0.8), 1e-12);
    for (const auto& row : h1) {
        double sum = 0.0;
        for (const double x : row) sum += x;
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
}

TEST(Laplacian, HeatFlowAppliesTheKernel) {
    const size_t n = 6;
    const Laplacian lap = withFull({pathLaplacian(n)});
    const DenseMatrix heat = lap.heatKernel(0, 0.4);
    const std::vector<double> initial{1.0, -2.0, 0.5, 3.0, 0.0, 1.5, 99.0};  // the 7th value is ignored
    // With 0, 3 or 7 initial values, missing entries act as zeros and entries beyond n are
    // ignored. The result is always an n x 1 column.
    for (const size_t given : {size_t{0}, size_t{3}, size_t{7}}) {
        const std::vector<double> part(initial.begin(), initial.begin() + given);
        const DenseMatrix flow = lap.heatFlow(part, 0, 0.4);
        ASSERT_EQ(flow.size(), n);
        for (size_t i = 0; i < n; ++i) {
            double expected = 0.0;
            for (size_t j = 0; j < std::min(given, n); ++j) expected += heat[i][j] * part[j];
            ASSERT_EQ(flow[i].size(), 1u);
            EXPECT_NEAR(flow[i][0], expected, 1e-14);
        }
    }
    // No initial values give a zero column of n rows, not an empty result.
    EXPECT_EQ(lap.heatFlow({}, 0, 0.4), DenseMatrix(n, std::vector<double>{0.0}));
}

TEST(Laplacian, DiffusionMapTakesColumnsOfTheUnitTimeKernel) {
    const size_t n = 5;
    const Laplacian lap = withFull({pathLaplacian(n), {{7.0}}});
    const DenseMatrix heat = lap.heatKernel(0, 1.0);
    for (const uint64_t target : {uint64_t{1}, uint64_t{2}, uint64_t{4}, uint64_t{9}}) {
        const DenseMatrix map = lap.computeDiffusionMap(target);
        // Map row c is column c + 1 of the t = 1 kernel, skipping column 0. It has min(target, n -
        // 1) rows; for example, target 9 with n = 5 gives 4. Only dimension 0 is read, and {{7}}
        // at dimension 1 is ignored.
        ASSERT_EQ(map.size(), std::min<uint64_t>(target, n - 1));
        for (size_t c = 0; c < map.size(); ++c)
            for (size_t v = 0; v < n; ++v) EXPECT_EQ(map[c][v], heat[v][c + 1]);
    }
    EXPECT_TRUE(lap.computeDiffusionMap(0).empty());
    // A 1x1 matrix has no column after the first, so the map is empty.
    EXPECT_TRUE(withFull({{{5.0}}}).computeDiffusionMap(3).empty());
}

TEST(LaplacianConfig, Defaults) {
    // Pins every default field of both configuration structs, so changing any default shows up
    // here.
    const kavil::spectral::LaplacianConfig lc;
    EXPECT_FALSE(lc.enable_gpu);
    EXPECT_EQ(lc.threshold, 1000u);
    EXPECT_TRUE(lc.prefer_tiled_kernels);
    EXPECT_EQ(lc.max_gpu_memory_mb, 0u);
    const kavil::spectral::SpectralConfig sc;
    EXPECT_EQ(sc.num_eigenpairs, 50u);
    EXPECT_EQ(sc.convergence_tolerance, 1e-8);
    EXPECT_EQ(sc.max_iterations, 1000u);
    EXPECT_EQ(sc.spectral_shift, 0.0);
}
