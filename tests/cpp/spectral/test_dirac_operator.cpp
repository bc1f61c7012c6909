/*
 * Checks DiracOperator's spectrum, index counts, squared and chirality matrices, and its refusal
 * of non-square input, using matrices from the spectral fixtures. Its constructor takes three
 * matrices. The tests show what each one feeds: the first one's row count sizes the chirality
 * operator, the second is the Dirac matrix behind the eigen and index queries, and the third is
 * returned by getDiracSquared. A default-constructed operator answers every query with an empty or
 * zero result.
 */
#include <gtest/gtest.h>

#include <complex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/spectral/dirac_operator.hpp"
#include "spectral_fixtures.hpp"

using namespace spectral_fixtures;
using kavil::spectral::ComplexMatrix;
using kavil::spectral::DenseMatrix;
using kavil::spectral::DiracOperator;

namespace {
// Leaves the first and third constructor arguments empty, so only the Dirac matrix is set.
DiracOperator withDirac(DenseMatrix d) { return DiracOperator({}, std::move(d), {}); }
}  // namespace

TEST(DiracOperator, EmptyOperator) {
    const DiracOperator empty;
    EXPECT_TRUE(empty.getDirac().empty());
    EXPECT_TRUE(empty.getDiracSquared().empty());
    // Even with k = 3, an empty operator has no eigenvectors. The analytical and topological
    // indices are one-element vectors, not empty ones.
    EXPECT_TRUE(empty.eigenvalues(0).empty());
    EXPECT_TRUE(empty.eigenvectors(3).empty());
    EXPECT_TRUE(empty.getSpinorLaplacian().empty());
    EXPECT_TRUE(empty.getChiralityOperator().empty());
    EXPECT_EQ(empty.computeAtiyahSingerIndex(), 0);
    EXPECT_EQ(empty.computeAnalyticalIndex(), std::vector<int32_t>{0});
    EXPECT_EQ(empty.computeTopologicalIndex(), std::vector<int32_t>{0});
}

TEST(DiracOperator, Spectrum) {
    // [[0, 1], [1, 0]] has eigenvalues -1 and 1, and they come back in ascending order.
    const DiracOperator swap = withDirac({{0, 1}, {1, 0}});
    EXPECT_NEAR(swap.eigenvalues(0)[0], -1.0, 1e-15);
    EXPECT_NEAR(swap.eigenvalues(0)[1], 1.0, 1e-15);

    const DenseMatrix d = integerMatrix(12);
    const DiracOperator op = withDirac(d);
    const std::vector<double> all = op.eigenvalues(0);
    EXPECT_NEAR(all[0], -12.285263970509707, 1e-12);  // numpy.linalg.eigh
    // k picks the leading k eigenvalues. k = 0 and any k of at least the size (12 or 50 here) both
    // return all 12.
    EXPECT_EQ(op.eigenvalues(1), std::vector<double>{all[0]});
    EXPECT_EQ(op.eigenvalues(12), all);
    EXPECT_EQ(op.eigenvalues(50), all);
    // The rows of eigenvectors(0) pair up with the eigenvalues in the same order. That is what
    // lets expectEigenpairs check residuals and orthonormality together.
    expectEigenpairs(d, {all, op.eigenvectors(0)}, 1e-12);
    EXPECT_EQ(op.eigenvectors(2).size(), 2u);
    EXPECT_EQ(op.getDirac(), d);
}

// name becomes the test-name suffix. index is the expected signed count, the same for all three
// index methods.
struct IndexCase {
    const char* name;
    DenseMatrix dirac;
    int32_t index;
};

class AtiyahSingerIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(AtiyahSingerIndex, CountsPositiveAgainstNegative) {
    const DiracOperator op = withDirac(GetParam().dirac);
    EXPECT_EQ(op.computeAtiyahSingerIndex(), GetParam().index);
    EXPECT_EQ(op.computeAnalyticalIndex(), std::vector<int32_t>{GetParam().index});
    EXPECT_EQ(op.computeTopologicalIndex(), std::vector<int32_t>{GetParam().index});
}

// The boundary cases pin down the zero band. A value of 1e-10 in either sign counts as zero while
// 2e-10 counts as positive, so atTheBoundary gives 1. In relativeZeroMode, 1e-3 counts as zero
// beside 3e8, so the band widens with the spectrum's scale and only -2e8 and 3e8 count. integer12
// has 3 positive, 6 negative and 3 near-zero eigenvalues, giving -3.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtiyahSingerIndex,
    ::testing::Values(IndexCase{"swap", {{0, 1}, {1, 0}}, 0}, IndexCase{"zeroMode", diagonal({1e-11, -1, 3}), 0},
                      IndexCase{"positive", diagonal({2, 3}), 2}, IndexCase{"negative", diagonal({-1, -2, -3}), -3},
                      IndexCase{"atTheBoundary", diagonal({1e-10, -1e-10, 2e-10}), 1},
                      IndexCase{"pathLaplacian", pathLaplacian(10), 9}, IndexCase{"integer12", integerMatrix(12), -3},
                      // A path Laplacian of 30 vertices has one zero and 29
                      // positive eigenvalues, 4 s sin^2(pi k / 60) at scale s;
                      // at 1e-13 all 30 lie within the zero-mode band of 1e-10.
                      IndexCase{"path30TimesTenToMinus13", pathLaplacian(30, 1e-13), 0},
                      IndexCase{"path30", pathLaplacian(30), 29},
                      IndexCase{"path30Times1e7", pathLaplacian(30, 1e7), 29},
                      IndexCase{"path30Times1e8", pathLaplacian(30, 1e8), 29},
                      IndexCase{"relativeZeroMode", diagonal({1e-3, -2e8, 3e8}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A ragged matrix, with rows of 2 and 1 entries, makes every eigen and index query throw
// invalid_argument.
TEST(DiracOperator, NonSquareDiracIsRefused) {
    const DiracOperator op = withDirac({{1, 2}, {3}});
    EXPECT_THROW(op.eigenvalues(0), std::invalid_argument);
    EXPECT_THROW(op.eigenvectors(0), std::invalid_argument);
    EXPECT_THROW(op.computeAtiyahSingerIndex(), std::invalid_argument);
    EXPECT_THROW(op.computeAnalyticalIndex(), std::invalid_argument);
}

TEST(DiracOperator, SpinorLaplacianIsTheSquareAsComplex) {
    // The third argument comes back unchanged from getDiracSquared. getSpinorLaplacian copies it
    // into complex entries with zero imaginary parts.
    const DiracOperator op({}, {}, {{1, 2}, {2, 5}});
    EXPECT_EQ(op.getDiracSquared(), (DenseMatrix{{1, 2}, {2, 5}}));
    const ComplexMatrix expected{{{1, 0}, {2, 0}}, {{2, 0}, {5, 0}}};
    EXPECT_EQ(op.getSpinorLaplacian(), expected);
}

TEST(DiracOperator, NonSquareSpinorLaplacianIsRefused) {
    // {{}} is one row of length zero, so it counts as non-square, just like the ragged and 2x1
    // inputs.
    for (const DenseMatrix& squared : {DenseMatrix{{1, 2}, {3}}, DenseMatrix{{1}, {2}}, DenseMatrix{{}}}) {
        try {
            DiracOperator({}, {}, squared).getSpinorLaplacian();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "spinor Laplacian requires a square matrix");
        }
    }
}

TEST(DiracOperator, ChiralitySwapsTheTwoHalves) {
    // Only the first argument's row count matters, not its entries. For 2 rows the result is 4x4,
    // with ones at (i, i+2) and (i+2, i) and zeros elsewhere.
    const DiracOperator op({{9, 9, 9}, {}}, {}, {});
    const std::complex<double> o{0, 0}, l{1, 0};
    const ComplexMatrix expected{{o, o, l, o}, {o, o, o, l}, {l, o, o, o}, {o, l, o, o}};
    EXPECT_EQ(op.getChiralityOperator(), expected);
    // 2^20 empty source rows ask for 2^42 entries, far beyond any memory.
    EXPECT_THROW(DiracOperator(DenseMatrix(size_t{1} << 20), {}, {}).getChiralityOperator(), std::bad_alloc);
}
