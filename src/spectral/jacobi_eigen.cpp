// Classical Jacobi rotations with the largest off-diagonal pivot.
#include "kavil/spectral/jacobi_eigen.hpp"

#include <emmintrin.h>

#include <cmath>
#include <stdexcept>

#include "kavil/core/merge_sort.hpp"
#include "kavil/core/total_order.hpp"

namespace kavil::spectral {

namespace {

constexpr double kMachineEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr uint64_t kMinimumRotations = 128;
constexpr double kZeroModeTolerance = 1e-10;

// x' = x c - y s and y' = x s + y c over two disjoint arrays, two elements per
// SSE2 step; each element is rounded exactly as in the scalar expression.
void rotatePair(double* x, double* y, size_t count, double c, double s) {
    const __m128d vc = _mm_set1_pd(c);
    const __m128d vs = _mm_set1_pd(s);
    size_t k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m128d w = _mm_loadu_pd(x + k);
        const __m128d v = _mm_loadu_pd(y + k);
        _mm_storeu_pd(x + k, _mm_sub_pd(_mm_mul_pd(w, vc), _mm_mul_pd(v, vs)));
        _mm_storeu_pd(y + k, _mm_add_pd(_mm_mul_pd(w, vs), _mm_mul_pd(v, vc)));
    }
    for (; k < count; ++k) {
        const double w = x[k];
        const double v = y[k];
        x[k] = w * c - v * s;
        y[k] = w * s + v * c;
    }
}

// The largest of the magnitudes, or 0.0; a NaN never wins a comparison.
double largestMagnitude(const double* values, size_t count) {
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d m0 = _mm_setzero_pd();
    __m128d m1 = _mm_setzero_pd();
    size_t j = 0;
    // maxpd(a, b) is `a > b ? a : b`, so a NaN in a leaves b.
    for (; j + 4 <= count; j += 4) {
        m0 = _mm_max_pd(_mm_andnot_pd(sign, _mm_loadu_pd(values + j)), m0);
        m1 = _mm_max_pd(_mm_andnot_pd(sign, _mm_loadu_pd(values + j + 2)), m1);
    }
    double lanes[4];
    _mm_storeu_pd(lanes, m0);
    _mm_storeu_pd(lanes + 2, m1);
    double largest = 0.0;
    for (const double lane : lanes) largest = lane > largest ? lane : largest;
    for (; j < count; ++j) {
        const double magnitude = std::fabs(values[j]);
        largest = magnitude > largest ? magnitude : largest;
    }
    return largest;
}

// The first largest magnitude in the strict upper part of one row.  The
// classical pivot is the first entry, in row-major order, whose magnitude
// beats every entry before it; keeping each row's best makes finding it O(n)
// instead of O(n^2), and a rotation changes only rows p and q and the
// entries at columns p and q of the rows above them.
struct RowBest {
    double magnitude = 0.0;
    size_t column = 0;
};

// Only the diagonal and the strict upper triangle are kept: the matrix stays
// exactly symmetric, so A[k][p] is read as A[p][k] for k > p.  Of the 2n
// entries a rotation changes, only those above row p or q sit in a column.
class JacobiRotations {
public:
    JacobiRotations(const DenseMatrix& matrix, bool withVectors) : n_(matrix.size()) {
        for (const auto& row : matrix) {
            if (row.size() != n_) throw std::invalid_argument("eigendecomposition requires a square matrix");
            const double largest = largestMagnitude(row.data(), n_);
            if (largest > scale_) scale_ = largest;
        }
        a_.resize(n_ * n_);
        for (size_t j = 0; j < n_; ++j) {
            at(j, j) = matrix[j][j];
            for (size_t l = j + 1; l < n_; ++l) at(j, l) = (matrix[l][j] + matrix[j][l]) * 0.5;
        }
        if (withVectors) {
            // Stored transposed: column p of the rotation product is row p here.
            vt_.assign(n_ * n_, 0.0);
            for (size_t i = 0; i < n_; ++i) vt_[i * n_ + i] = 1.0;
        }
        best_.resize(n_);
        for (size_t k = 0; k < n_; ++k) rescanRow(k);
    }

    void run(uint64_t maxRotations, double tolerance) {
        // Written so that a NaN tolerance falls back to 2^-52.  Scaled down
        // with a matrix whose entries are all below 1 (an absolute threshold
        // would leave 1e-13 x a Laplacian unrotated); unchanged from 1 up.
        const double absolute = tolerance > kMachineEpsilon ? tolerance : kMachineEpsilon;
        const double threshold = scale_ < 1.0 ? absolute * scale_ : absolute;
        for (uint64_t done = 0; done < maxRotations; ++done) {
            double largest = 0.0;
            size_t p = 0;
            size_t q = 1;
            for (size_t k = 0; k + 1 < n_; ++k)
                if (best_[k].magnitude > largest) {
                    largest = best_[k].magnitude;
                    p = k;
                    q = best_[k].column;
                }
            if (threshold >= largest) return;
            rotate(p, q);
        }
    }

    // Eigenvalues ascending with NaN last, ties in diagonal order.
    std::vector<size_t> order() const {
        std::vector<size_t> index(n_);
        for (size_t i = 0; i < n_; ++i) index[i] = i;
        mergeSort(index, [this](size_t x, size_t y) { return nanLastLess(diagonal(x), diagonal(y)); });
        return index;
    }

    double diagonal(size_t i) const { return a_[i * n_ + i]; }
    std::vector<double> vector(size_t i) const {
        return std::vector<double>(vt_.begin() + static_cast<std::ptrdiff_t>(i * n_),
                                   vt_.begin() + static_cast<std::ptrdiff_t>((i + 1) * n_));
    }

private:
    double& at(size_t r, size_t c) { return a_[r * n_ + c]; }

    void rescanRow(size_t k) {
        const double* row = &a_[k * n_];
        RowBest best{0.0, k + 1};
        const double largest = k + 1 < n_ ? largestMagnitude(row + k + 1, n_ - k - 1) : 0.0;
        if (largest > 0.0) {
            // It is one of the row's magnitudes, so the search ends inside the row.
            size_t j = k + 1;
            while (std::fabs(row[j]) != largest) ++j;
            best = {largest, j};
        }
        best_[k] = best;
    }

    // Row k's entry at `column` changed to `value`; the row's best stands
    // unless it was at a changed column.
    void offer(size_t k, size_t column, double value) {
        const double magnitude = std::fabs(value);
        RowBest& best = best_[k];
        if (magnitude > best.magnitude || (magnitude == best.magnitude && column < best.column))
            best = {magnitude, column};
    }

    void rotate(size_t p, size_t q) {
        const double f = at(p, p);
        const double g = at(q, q);
        const double h = at(p, q);
        const double theta = std::atan2(h + h, g - f);
        const double c = std::cos(theta * 0.5);
        const double s = std::sin(theta * 0.5);

        double* rowP = &a_[p * n_];
        double* rowQ = &a_[q * n_];
        // Rows above p: both changed entries are in columns p and q.
        for (size_t k = 0; k < p; ++k) {
            double* row = &a_[k * n_];
            const double w = row[p];
            const double x = row[q];
            row[p] = w * c - x * s;
            row[q] = w * s + x * c;
            if (best_[k].column == p || best_[k].column == q) {
                rescanRow(k);
            } else {
                offer(k, p, row[p]);
                offer(k, q, row[q]);
            }
        }
        // Rows between p and q: A[k][p] is in row p, A[k][q] in column q.
        for (size_t k = p + 1; k < q; ++k) {
            double* row = &a_[k * n_];
            const double w = rowP[k];
            const double x = row[q];
            rowP[k] = w * c - x * s;
            row[q] = w * s + x * c;
            if (best_[k].column == q)
                rescanRow(k);
            else
                offer(k, q, row[q]);
        }
        // Rows below q: both entries lie in rows p and q.
        rotatePair(rowP + q + 1, rowQ + q + 1, n_ - q - 1, c, s);
        const double h2 = ((s + s) * c) * h;
        rowP[p] = ((c * c) * f - h2) + (s * s) * g;
        rowQ[q] = ((s * s) * f + h2) + (c * c) * g;
        rowP[q] = 0.0;

        // V[k][q] = x c + w s is the same sum as w s + x c.
        if (!vt_.empty()) rotatePair(&vt_[p * n_], &vt_[q * n_], n_, c, s);
        rescanRow(p);
        rescanRow(q);
    }

    size_t n_;
    double scale_ = 0.0;  // the largest |entry| of the given matrix, NaN ignored
    std::vector<double> a_;
    std::vector<double> vt_;
    std::vector<RowBest> best_;
};

}  // namespace

uint64_t rotationBudget(size_t order) {
    const uint64_t n = order;
    // 64 n^2 saturates; no matrix that fits in memory comes near it.
    if (n > (uint64_t{1} << 28)) return UINT64_MAX;
    const uint64_t budget = 64 * n * n;
    return budget > kMinimumRotations ? budget : kMinimumRotations;
}

EigenDecomposition jacobiEigenDecomposition(const DenseMatrix& matrix, uint64_t maxRotations, double tolerance) {
    JacobiRotations solver(matrix, true);
    solver.run(maxRotations, tolerance);
    EigenDecomposition result;
    const std::vector<size_t> order = solver.order();
    result.eigenvalues.reserve(order.size());
    result.eigenvectors.reserve(order.size());
    for (const size_t i : order) {
        result.eigenvalues.push_back(solver.diagonal(i));
        result.eigenvectors.push_back(solver.vector(i));
    }
    return result;
}

std::vector<double> jacobiEigenvalues(const DenseMatrix& matrix, uint64_t maxRotations, double tolerance) {
    JacobiRotations solver(matrix, false);
    solver.run(maxRotations, tolerance);
    std::vector<double> values;
    values.reserve(matrix.size());
    for (const size_t i : solver.order()) values.push_back(solver.diagonal(i));
    return values;
}

double zeroModeBound(const std::vector<double>& eigenvalues) {
    double scale = 1.0;
    for (const double v : eigenvalues)
        if (std::fabs(v) > scale) scale = std::fabs(v);
    return kZeroModeTolerance * scale;
}

EigenDecomposition solveSymmetric(const DenseMatrix& matrix) {
    return jacobiEigenDecomposition(matrix, rotationBudget(matrix.size()), kSolverTolerance);
}

std::vector<double> symmetricEigenvalues(const DenseMatrix& matrix) {
    return jacobiEigenvalues(matrix, rotationBudget(matrix.size()), kSolverTolerance);
}

}  // namespace kavil::spectral
