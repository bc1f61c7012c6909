/*
 * Verifies the Jacobi eigen solver in four ways. First, it compares it bit for bit with
 * referenceJacobi, a plain full-scan implementation, over many matrices and rotation budgets.
 * Second, it checks results against NumPy constants and closed forms for path and cycle graphs.
 * Third, it checks invariants: trace, Frobenius norm, eigenspace projectors and orthonormal
 * eigenpairs. Last, it pins down edge cases: tie order, non-finite sorting, non-square refusal,
 * the rotation budget formula and the scale-dependent stopping threshold. A disabled test times
 * full and values-only solves at growing sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kavil/spectral/jacobi_eigen.hpp"
#include "spectral_fixtures.hpp"

using namespace spectral_fixtures;
using kavil::spectral::DenseMatrix;
using kavil::spectral::EigenDecomposition;
using kavil::spectral::jacobiEigenDecomposition;
using kavil::spectral::jacobiEigenvalues;
using kavil::spectral::rotationBudget;
using kavil::spectral::solveSymmetric;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The classical method written plainly: a full row-major pivot scan per
// rotation and column-wise updates, stopping at max(tolerance, 2^-52) scaled
// by min(1, largest |entry|).  The solver must match it bit for bit.
EigenDecomposition referenceJacobi(DenseMatrix a, uint64_t maxRotations, double tolerance) {
    const size_t n = a.size();
    // The largest entry is taken from the raw input before symmetrising. NaN never compares
    // greater, so it is skipped, while an infinity is taken.
    double largestEntry = 0.0;
    for (const auto& row : a)
        for (const double x : row)
            if (std::fabs(x) > largestEntry) largestEntry = std::fabs(x);
    // v starts as the identity and accumulates each rotation. Its columns become the eigenvectors.
    DenseMatrix v = zeros(n);
    for (size_t i = 0; i < n; ++i) v[i][i] = 1.0;
    // Each off-diagonal pair is replaced by its average and the diagonal is left alone, so only
    // the symmetric part is decomposed.
    for (size_t j = 0; j < n; ++j)
        for (size_t l = j + 1; l < n; ++l) a[j][l] = a[l][j] = (a[l][j] + a[j][l]) * 0.5;
    // With tolerance 1e-12, a largest entry of 0.5 gives a threshold of 5e-13, while any largest
    // entry of 1 or more gives 1e-12. A zero matrix gives a threshold of 0, which still stops at
    // once because 0 >= 0.
    const double threshold = std::max(tolerance, 2.220446049250313e-16) * std::min(1.0, largestEntry);
    // Each pass performs at most one rotation. A budget of 0 skips the loop and returns the sorted
    // diagonal.
    for (uint64_t r = 0; r < maxRotations; ++r) {
        // When n < 2, or every off-diagonal entry is zero or NaN, largest stays 0 and the loop
        // breaks. The default p = 0, q = 1 is therefore never used to rotate.
        double largest = 0.0;
        size_t p = 0, q = 1;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j)
                if (std::fabs(a[i][j]) > largest) {
                    largest = std::fabs(a[i][j]);
                    p = i;
                    q = j;
                }
        if (threshold >= largest) break;
        const double f = a[p][p], g = a[q][q], h = a[p][q];
        // The half-angle rotation zeroes a[p][q]. For [[1, -1], [-1, 1]], f = g = 1 and h = -1, so
        // theta = -pi/2, c = 0.7071 and s = -0.7071. Then h2 = 1, giving a[p][p] = 0.5 - 1 + 0.5 =
        // 0 and a[q][q] = 2.
        const double theta = std::atan2(h + h, g - f);
        const double c = std::cos(theta * 0.5), s = std::sin(theta * 0.5);
        // Rows and columns other than p and q are updated first. Both mirrored entries are
        // written, which keeps the working matrix symmetric.
        for (size_t k = 0; k < n; ++k) {
            if (k == p || k == q) continue;
            const double w = a[k][p], x = a[k][q];
            a[k][p] = a[p][k] = w * c - x * s;
            a[k][q] = a[q][k] = w * s + x * c;
        }
        // The new diagonal is built from the saved f, g and h, not from entries already
        // overwritten. The solver has to round the same way to match these bits.
        const double h2 = ((s + s) * c) * h;
        a[p][p] = ((c * c) * f - h2) + (s * s) * g;
        a[q][q] = ((s * s) * f + h2) + (c * c) * g;
        // The pivot pair is set to exactly zero instead of keeping the rounded value a formula
        // would give.
        a[p][q] = a[q][p] = 0.0;
        for (size_t k = 0; k < n; ++k) {
            const double w = v[k][p], x = v[k][q];
            v[k][p] = w * c - x * s;
            v[k][q] = x * c + w * s;
        }
    }
    // Each diagonal value is paired with its index. The stable sort keeps equal values in diagonal
    // order and places NaN after every number, including +inf.
    std::vector<std::pair<double, size_t>> pairs;
    for (size_t i = 0; i < n; ++i) pairs.emplace_back(a[i][i], i);
    // NaN after every number.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](auto x, auto y) { return !std::isnan(x.first) && (std::isnan(y.first) || x.first < y.first); });
    EigenDecomposition out;
    // Column i of v is emitted as the row paired with diagonal entry i.
    for (const auto& [value, i] : pairs) {
        out.eigenvalues.push_back(value);
        std::vector<double> column(n);
        for (size_t k = 0; k < n; ++k) column[k] = v[k][i];
        out.eigenvectors.push_back(column);
    }
    return out;
}

// NaN payloads may differ with operand order; any NaN matches any NaN.
void expectBitIdentical(const std::vector<double>& x, const std::vector<double>& y) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i]) && std::isnan(y[i])) continue;
        // Comparing raw bits also tells 0.0 from -0.0, which EXPECT_EQ on doubles would not.
        EXPECT_EQ(std::bit_cast<uint64_t>(x[i]), std::bit_cast<uint64_t>(y[i])) << i << ": " << x[i] << " vs " << y[i];
    }
}

// The fixed seed makes the matrix reproducible. The upper triangle is drawn row by row from [-1,
// 1) and mirrored.
DenseMatrix randomSymmetric(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    DenseMatrix m = zeros(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i; j < n; ++j) m[i][j] = m[j][i] = u(rng);
    return m;
}

struct Named {
    const char* name;
    DenseMatrix matrix;
};

// Needs at least 10 rows. It places a symmetric NaN pair at (2, 9) and an infinite pair at (4, 6).
DenseMatrix withNonFinite(DenseMatrix m) {
    m[2][9] = m[9][2] = std::nan("");
    m[4][6] = m[6][4] = kInf;
    return m;
}

// The cases cover several paths through the solver. The asymmetric case exercises symmetrising,
// the tiny ones the threshold scaling below 1, nonFinite the NaN and infinity handling, and
// integer and mirrored the pivot ties.
std::vector<Named> sameAsPlainMethodCases() {
    return {{"path20", pathLaplacian(20)},
            {"cycle12", cycleLaplacian(12)},
            {"weighted30", weightedLaplacian(30)},
            {"integer12", integerMatrix(12)},
            {"integer25", integerMatrix(25)},
            {"random17", randomSymmetric(17, 7)},
            {"asymmetric", {{0, 2, 1}, {0, 0, 3}, {-1, 0, 1}}},
            {"tinyPath20", pathLaplacian(20, 1e-13)},
            {"tinyRandom17",
             [] {
                 DenseMatrix m = randomSymmetric(17, 5);
                 for (auto& row : m)
                     for (double& x : row) x *= 1e-9;
                 return m;
             }()},
            {"nonFinite", withNonFinite(integerMatrix(12))},
            // Mirror-symmetric under 1<->2, 3<->4: the rotations at (1,4) and
            // (2,3) leave equal largest values at (0,3) and (0,4) of row 0,
            // where the earlier column must win.
            {"mirrored",
             {{0, 0.1, 0.1, 0.3, 0.3}, {0.1, 1, 0, 0, 2}, {0.1, 0, 1, 2, 0}, {0.3, 0, 2, 3, 0}, {0.3, 2, 0, 0, 3}}}};
}

class SameAsPlainMethod : public ::testing::TestWithParam<Named> {};

}  // namespace

// The per-row pivot bookkeeping must choose exactly the pivots of the full
// scan, so every budget, cut short or not, gives the same bits.
TEST_P(SameAsPlainMethod, BitIdenticalForEveryBudget) {
    const DenseMatrix& m = GetParam().matrix;
    // Budgets 0, 1, 7 and 128 stop part way on most inputs, and rotationBudget(n) is the full
    // budget. Every budget must agree in all bits, since every pivot must match.
    for (const uint64_t budget : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{128}, rotationBudget(m.size())}) {
        SCOPED_TRACE(budget);
        const EigenDecomposition expected = referenceJacobi(m, budget, 1e-12);
        const EigenDecomposition got = jacobiEigenDecomposition(m, budget, 1e-12);
        expectBitIdentical(got.eigenvalues, expected.eigenvalues);
        ASSERT_EQ(got.eigenvectors.size(), expected.eigenvectors.size());
        for (size_t i = 0; i < got.eigenvectors.size(); ++i)
            expectBitIdentical(got.eigenvectors[i], expected.eigenvectors[i]);
        // The values-only routine must reproduce the decomposition's eigenvalue bits exactly.
        expectBitIdentical(jacobiEigenvalues(m, budget, 1e-12), expected.eigenvalues);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrices, SameAsPlainMethod, ::testing::ValuesIn(sameAsPlainMethodCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JacobiEigen, EigenvaluesMatchNumpyEigh) {
    // numpy.linalg.eigh of the same generators.
    const std::vector<double> weighted30{
        5.778874614495871e-15, 0.9106069542906414, 1.7787399897591345, 1.7932857949087468, 1.8155760979411655,
        1.8279858723267166,    1.8469591642595942, 1.8514051512504266, 1.8700080908886745, 1.872268691342381,
        2.877664103597141,     3.000000000000001,  9.184713185018685,  9.833124715910904,  10.534713172882144,
        10.812002454305157,    11.294396363225696, 12.414639800384881, 13.13794258434616,  13.603372466393843,
        14.363028423153866,    15.200547553140261, 15.23469555442117,  15.97854300195549,  16.728185277350857,
        17.633901266167687,    18.023380799777538, 18.53294823742178,  19.503591700739243, 19.541773532840015};
    // The three values near 1e-16 are integerMatrix(12)'s triple zero eigenvalue.
    const std::vector<double> integer12{-12.285263970509707,    -10.836194734808757,   -7.667887490935185,
                                        -5.534803476702809,     -3.1832861714616416,   -1.764402070838569,
                                        3.5249726472985134e-16, 9.562042072188662e-16, 1.9975060890639218e-15,
                                        4.1587750129657595,     5.902074670949931,     9.21098823134098};
    for (const auto& [matrix, expected] :
         {std::pair{weightedLaplacian(30), weighted30}, std::pair{integerMatrix(12), integer12}}) {
        // solveSymmetric takes no budget or tolerance. The results are held to 1e-12 absolute.
        const EigenDecomposition eig = solveSymmetric(matrix);
        ASSERT_EQ(eig.eigenvalues.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(eig.eigenvalues[i], expected[i], 1e-12) << i;
        expectEigenpairs(matrix, eig, 1e-12);
    }
}

TEST(JacobiEigen, SimpleEigenvectorsMatchNumpyEighUpToSign) {
    const DenseMatrix m{
        {4, 1, -2, 0.5, 0}, {1, 3, 0, 1, -1}, {-2, 0, -1, 2, 0.25}, {0.5, 1, 2, 0, 1.5}, {0, -1, 0.25, 1.5, 2}};
    const std::vector<double> values{-3.1986188870152192, -0.2862674832960439, 3.1007815987342298, 3.1795220874276042,
                                     5.204582684149431};
    const DenseMatrix vectors{
        {0.23676425909777538, 0.083371410298554, 0.7438419404285774, -0.6001263935056181, 0.15342546410586713},
        {0.2570188170608826, -0.396783471134633, 0.4764114559683434, 0.4959099698160872, -0.5510078322221089},
        {-0.020320623264310285, 0.4050781007242621, 0.35011082872203103, 0.6268324701685142, 0.5656874283009883},
        {0.4274089101249085, -0.6800410392349692, -0.1586319090469818, 0.02419530149375499, 0.5736865985185616},
        {0.8335422659388628, 0.4572395458061669, -0.26830880963034887, 0.02042682997953674, -0.15405328927422635}};
    const EigenDecomposition eig = solveSymmetric(m);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(eig.eigenvalues[i], values[i], 1e-13);
        // An eigenvector is fixed only up to sign. The sign is matched on the first component,
        // which is at least 0.02 in magnitude in every reference row here.
        const double sign = eig.eigenvectors[i][0] * vectors[i][0] < 0 ? -1.0 : 1.0;
        for (size_t j = 0; j < 5; ++j)
            EXPECT_NEAR(sign * eig.eigenvectors[i][j], vectors[i][j], 1e-12) << i << "," << j;
    }
}

TEST(JacobiEigen, PathGraphMatchesClosedFormUpToSign) {
    for (const size_t n : {2u, 9u, 20u, 30u}) {
        const EigenDecomposition eig = solveSymmetric(pathLaplacian(n));
        for (size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(eig.eigenvalues[k], pathEigenvalue(n, k), 1e-12) << n << "/" << k;
            const std::vector<double> expected = pathEigenvector(n, k);
            double dot = 0.0;
            for (size_t j = 0; j < n; ++j) dot += expected[j] * eig.eigenvectors[k][j];
            // The sign is taken from the dot product with the closed-form vector, so a small first
            // component cannot flip it.
            const double sign = dot < 0 ? -1.0 : 1.0;
            for (size_t j = 0; j < n; ++j) EXPECT_NEAR(sign * eig.eigenvectors[k][j], expected[j], 1e-10);
        }
    }
}

// A double eigenvalue has no unique eigenvectors; the projector onto its
// eigenspace is unique: P[j][l] = (2/n) cos(2 pi k (j - l) / n).
TEST(JacobiEigen, CycleGraphEigenspaceProjectors) {
    const size_t n = 12;
    const EigenDecomposition eig = solveSymmetric(cycleLaplacian(n));
    expectEigenpairs(cycleLaplacian(n), eig, 1e-12);
    // Ascending 2 - 2cos(2 pi k / n): k = 0, then each 0 < k < 6 twice, then k = 6.
    size_t position = 1;
    // Positions advance two at a time. k = 1..5 occupy positions (1,2), (3,4) and so on up to
    // (9,10). For example, k = 3 gives lambda = 2 - 2cos(pi/2) = 2 at positions 5 and 6.
    for (size_t k = 1; k < n / 2; ++k, position += 2) {
        const double lambda = 2.0 - 2.0 * std::cos(2.0 * std::numbers::pi * k / n);
        EXPECT_NEAR(eig.eigenvalues[position], lambda, 1e-12);
        EXPECT_NEAR(eig.eigenvalues[position + 1], lambda, 1e-12);
        for (size_t j = 0; j < n; ++j)
            for (size_t l = 0; l < n; ++l) {
                // Summing the two outer products gives the projector onto the eigenspace. It stays
                // the same however the solver rotates the basis within that space.
                const double p = eig.eigenvectors[position][j] * eig.eigenvectors[position][l] +
                                 eig.eigenvectors[position + 1][j] * eig.eigenvectors[position + 1][l];
                const double angle = 2.0 * std::numbers::pi * k * (static_cast<double>(j) - static_cast<double>(l)) / n;
                EXPECT_NEAR(p, 2.0 / n * std::cos(angle), 1e-10) << k << ": " << j << "," << l;
            }
    }
    EXPECT_NEAR(eig.eigenvalues[0], 0.0, 1e-12);
    // The unpaired k = 6 gives 2 - 2cos(pi) = 4 at the last position, 11.
    EXPECT_NEAR(eig.eigenvalues[n - 1], 4.0, 1e-12);
}

TEST(JacobiEigen, TraceAndFrobeniusNormAreKept) {
    // All three inputs are symmetric. For them, the eigenvalue sum equals the trace and the sum of
    // squared eigenvalues equals the squared Frobenius norm.
    for (const DenseMatrix& m : {weightedLaplacian(30), integerMatrix(25), randomSymmetric(40, 3)}) {
        double trace = 0.0, frobenius = 0.0;
        for (size_t i = 0; i < m.size(); ++i) {
            trace += m[i][i];
            for (const double x : m[i]) frobenius += x * x;
        }
        double sum = 0.0, squares = 0.0;
        for (const double v : solveSymmetric(m).eigenvalues) {
            sum += v;
            squares += v * v;
        }
        EXPECT_NEAR(sum, trace, 1e-10 * std::max(1.0, std::fabs(trace)));
        EXPECT_NEAR(squares, frobenius, 1e-10 * frobenius);
    }
}

TEST(JacobiEigen, HandCases) {
    const EigenDecomposition two = solveSymmetric({{1, -1}, {-1, 1}});
    EXPECT_NEAR(two.eigenvalues[0], 0.0, 1e-15);
    EXPECT_NEAR(two.eigenvalues[1], 2.0, 1e-15);
    // Tracing referenceJacobi on this matrix gives c = 0.7071 and s = -0.7071. Eigenvalue 0 then
    // has eigenvector (1, 1)/sqrt 2, and eigenvalue 2 has (-1, 1)/sqrt 2.
    const DenseMatrix vectors{{0.7071067811865476, 0.7071067811865475}, {-0.7071067811865475, 0.7071067811865476}};
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 2; ++j) EXPECT_NEAR(two.eigenvectors[i][j], vectors[i][j], 1e-15);

    // A 1x1 matrix has no off-diagonal entry, so its vector is exactly [1].
    const EigenDecomposition one = solveSymmetric({{5}});
    EXPECT_EQ(one.eigenvalues, std::vector<double>{5.0});
    EXPECT_EQ(one.eigenvectors, DenseMatrix{{1.0}});

    // The symmetric part of [[0, 2], [0, 0]] is [[0, 1], [1, 0]].
    const EigenDecomposition asym = solveSymmetric({{0, 2}, {0, 0}});
    EXPECT_NEAR(asym.eigenvalues[0], -1.0, 1e-15);
    EXPECT_NEAR(asym.eigenvalues[1], 1.0, 1e-15);

    // Ties keep their diagonal order: the identity gives back its own rows.
    const EigenDecomposition identity = solveSymmetric(diagonal({1, 1, 1}));
    EXPECT_EQ(identity.eigenvalues, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(identity.eigenvectors, diagonal({1, 1, 1}));

    // An empty matrix is square with size 0 and yields empty results rather than an error.
    const EigenDecomposition empty = solveSymmetric({});
    EXPECT_TRUE(empty.eigenvalues.empty());
    EXPECT_TRUE(empty.eigenvectors.empty());
}

TEST(JacobiEigen, NonSquareIsRefused) {
    for (const DenseMatrix& m :
         {DenseMatrix{{1, 2}, {3, 4, 5}}, DenseMatrix{{1, 2, 3}}, DenseMatrix{{}}, DenseMatrix{{1}, {}}}) {
        EXPECT_THROW(
            {
                try {
                    solveSymmetric(m);
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "eigendecomposition requires a square matrix");
                    throw;
                }
            },
            std::invalid_argument);
        EXPECT_THROW(kavil::spectral::symmetricEigenvalues(m), std::invalid_argument);
    }
}

// Non-finite values sort as numbers, then +inf, then NaN; a NaN is never a
// pivot, so the solver still ends.
TEST(JacobiEigen, NonFiniteValuesSortLast) {
    const double nan = std::nan("");
    // A diagonal matrix needs no rotation, so this checks only the sort. fromRow maps each output
    // position to its source diagonal index: -inf came from 3, 1 from 4, 3 from 0, inf from 2 and
    // NaN from 1.
    const EigenDecomposition eig = solveSymmetric(diagonal({3.0, nan, kInf, -kInf, 1.0}));
    EXPECT_EQ(eig.eigenvalues[0], -kInf);
    EXPECT_EQ(eig.eigenvalues[1], 1.0);
    EXPECT_EQ(eig.eigenvalues[2], 3.0);
    EXPECT_EQ(eig.eigenvalues[3], kInf);
    EXPECT_TRUE(std::isnan(eig.eigenvalues[4]));
    const std::vector<size_t> fromRow{3, 4, 0, 2, 1};
    for (size_t m = 0; m < 5; ++m) EXPECT_EQ(eig.eigenvectors[m], diagonal({1, 1, 1, 1, 1})[fromRow[m]]);

    // With NaN and infinity off the diagonal, only the count and the NaN-last partition are
    // checked. The solver must still return.
    DenseMatrix poisoned = weightedLaplacian(10);
    poisoned[3][7] = poisoned[7][3] = nan;
    poisoned[0][1] = poisoned[1][0] = kInf;
    const std::vector<double> values = kavil::spectral::symmetricEigenvalues(poisoned);
    EXPECT_EQ(values.size(), 10u);
    EXPECT_TRUE(std::is_partitioned(values.begin(), values.end(), [](double v) { return !std::isnan(v); }));
}

TEST(JacobiEigen, RotationBudget) {
    // The expected values fit 64 n^2 with a floor of 128. For n = 20, 64 x 400 = 25600. For n =
    // 2^40 the product overflows 64 bits, and the expected value is UINT64_MAX.
    EXPECT_EQ(rotationBudget(0), 128u);
    EXPECT_EQ(rotationBudget(1), 128u);
    EXPECT_EQ(rotationBudget(2), 256u);
    EXPECT_EQ(rotationBudget(20), 25600u);
    EXPECT_EQ(rotationBudget(size_t{1} << 40), UINT64_MAX);
    // 128 rotations leave a 20-vertex path far from converged; the operators' budget does not.
    EXPECT_GT(jacobiEigenvalues(pathLaplacian(20), 128, 1e-12)[0], 1e-3);
    // symmetricEigenvalues runs with the full budget, so the path's zero eigenvalue is reached.
    EXPECT_NEAR(kavil::spectral::symmetricEigenvalues(pathLaplacian(20))[0], 0.0, 1e-12);
    // A zero budget returns the sorted diagonal.
    EXPECT_EQ(jacobiEigenvalues({{2, 1}, {1, -1}}, 0, 1e-12), (std::vector<double>{-1, 2}));
}

// The threshold follows a matrix's scale below 1: an absolute 1e-12 left
// 1e-13 x a path Laplacian unrotated, its eigenvalues off by half the norm.
class ScaledPath : public ::testing::TestWithParam<double> {};

// The eigenvalue tolerance scales with s, so the 1e-13 case is held to 4e-25 rather than a fixed
// absolute error.
TEST_P(ScaledPath, EigenpairsFollowTheScale) {
    const double s = GetParam();
    const size_t n = 30;
    const EigenDecomposition eig = solveSymmetric(pathLaplacian(n, s));
    for (size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(eig.eigenvalues[k], s * pathEigenvalue(n, k), 4e-12 * s) << k;
        const std::vector<double> expected = pathEigenvector(n, k);
        double dot = 0.0;
        for (size_t j = 0; j < n; ++j) dot += expected[j] * eig.eigenvectors[k][j];
        const double sign = dot < 0 ? -1.0 : 1.0;
        for (size_t j = 0; j < n; ++j) EXPECT_NEAR(sign * eig.eigenvectors[k][j], expected[j], 1e-10) << k << "," << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledPath, ::testing::Values(1e-13, 1.0, 1e7, 1e8));

TEST(JacobiEigen, ThresholdScalesOnlyBelowOne) {
    // 1e-13 off the diagonal of a matrix of scale 1e-12 is rotated away; of a
    // matrix of scale 1 or more it stays (below the absolute 1e-12).
    EXPECT_NE(jacobiEigenDecomposition({{0, 1e-13}, {1e-13, 1e-12}}, 10, 1e-12).eigenvectors, diagonal({1, 1}));
    EXPECT_EQ(jacobiEigenDecomposition({{0, 1e-13}, {1e-13, 1}}, 10, 1e-12).eigenvectors, diagonal({1, 1}));
    EXPECT_EQ(jacobiEigenDecomposition({{0, 1e-13}, {1e-13, 5e3}}, 10, 1e-12).eigenvectors, diagonal({1, 1}));
    // A zero matrix stops at once.
    EXPECT_EQ(jacobiEigenDecomposition(zeros(3), 10, 1e-12).eigenvectors, diagonal({1, 1, 1}));
}

TEST(JacobiEigen, ToleranceBelowMachineEpsilonIsRaisedToIt) {
    const DenseMatrix m{{1, 1e-16}, {1e-16, 2}};  // 1e-16 < 2^-52: no rotation
    // Tolerance 0 is raised to 2^-52 (about 2.2e-16). Since the largest entry is 2, the threshold
    // stays 2.2e-16, which is at least 1e-16, so nothing rotates. The solver also leaves this
    // matrix unrotated when the tolerance is NaN.
    EXPECT_EQ(jacobiEigenDecomposition(m, 10, 0.0).eigenvectors, diagonal({1, 1}));
    EXPECT_EQ(jacobiEigenDecomposition(m, 10, std::nan("")).eigenvectors, diagonal({1, 1}));
    // 1e-11 exceeds a threshold of 1e-12 and is rotated, but stays below 1e-10 and is kept.
    EXPECT_NE(jacobiEigenDecomposition({{1, 1e-11}, {1e-11, 2}}, 10, 1e-12).eigenvectors, diagonal({1, 1}));
    EXPECT_EQ(jacobiEigenDecomposition({{1, 1e-11}, {1e-11, 2}}, 10, 1e-10).eigenvectors, diagonal({1, 1}));
}

// Sizing run, not part of the suite:
//   build/py/test_spectral --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Timing*'
TEST(JacobiEigen, DISABLED_Timing) {
    // Each size is timed twice, once with eigenvectors and once for values only. Both runs must
    // give identical eigenvalues.
    for (const size_t n : {100u, 200u, 300u, 400u, 425u, 450u, 475u, 500u, 600u}) {
        const DenseMatrix m = randomSymmetric(n, 11);
        const auto start = std::chrono::steady_clock::now();
        const EigenDecomposition eig = solveSymmetric(m);
        const double full = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto mid = std::chrono::steady_clock::now();
        const std::vector<double> values = kavil::spectral::symmetricEigenvalues(m);
        const double valuesOnly = std::chrono::duration<double>(std::chrono::steady_clock::now() - mid).count();
        std::printf("n=%zu  vectors %.3f s  values only %.3f s  (lowest %.6f)\n", n, full, valuesOnly, values[0]);
        ASSERT_EQ(eig.eigenvalues, values);
    }
}
