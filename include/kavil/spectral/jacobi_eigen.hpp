#pragma once
// Dense symmetric eigen-decomposition by classical Jacobi rotations: the one
// solver behind the Laplacian and Dirac operators.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavil::spectral {

// A vector of rows; a square matrix of order n has n rows of n values.
using DenseMatrix = std::vector<std::vector<double>>;
using ComplexMatrix = std::vector<std::vector<std::complex<double>>>;

struct EigenDecomposition {
    std::vector<double> eigenvalues;  // ascending, NaN last; ties in diagonal order
    DenseMatrix eigenvectors;         // row m is the unit eigenvector of eigenvalue m
};

// Off-diagonal magnitude at which the operators stop rotating.
inline constexpr double kSolverTolerance = 1e-12;

// Single rotations the operators allow a matrix of the given order:
// max(128, 64 n^2).  Convergence takes about 1.75 n^2, so the budget is a
// guard against non-finite input, not a cap that truncates honest matrices.
uint64_t rotationBudget(size_t order);

// Every row must hold as many values as there are rows ("eigendecomposition
// requires a square matrix").  The matrix is solved as its symmetric part;
// rotation stops once no off-diagonal magnitude exceeds
// max(tolerance, 2^-52) x min(1, largest |entry|), or after maxRotations
// single rotations, whichever comes first.  The threshold follows the scale
// of a matrix below 1, so a tiny matrix is rotated as far as the same matrix
// scaled up; at 1 and above it is the absolute tolerance.
EigenDecomposition jacobiEigenDecomposition(const DenseMatrix& matrix, uint64_t maxRotations, double tolerance);

// The eigenvalues of jacobiEigenDecomposition, bit for bit, without
// accumulating the rotations.
std::vector<double> jacobiEigenvalues(const DenseMatrix& matrix, uint64_t maxRotations, double tolerance);

// Both with the operators' budget and tolerance.
EigenDecomposition solveSymmetric(const DenseMatrix& matrix);
std::vector<double> symmetricEigenvalues(const DenseMatrix& matrix);

// Eigenvalues within this distance of 0 are zero modes that round-off moved:
// 1e-10 x max(1, largest |eigenvalue|), NaN ignored.
double zeroModeBound(const std::vector<double>& eigenvalues);

// The first k items when 0 < k < size, else all of them.
template <typename T>
void keepLeading(std::vector<T>& items, uint64_t k) {
    if (k > 0 && k < items.size()) items.resize(static_cast<size_t>(k));
}

}  // namespace kavil::spectral
