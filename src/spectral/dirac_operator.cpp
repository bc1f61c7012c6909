// Spectrum, index and chirality of a Dirac matrix.
#include "kavil/spectral/dirac_operator.hpp"

#include <stdexcept>
#include <utility>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::spectral {

DiracOperator::DiracOperator(DenseMatrix chiralitySource, DenseMatrix dirac, DenseMatrix diracSquared)
    : chirality_source_(std::move(chiralitySource)),
      dirac_(std::move(dirac)),
      dirac_squared_(std::move(diracSquared)) {}

std::vector<double> DiracOperator::eigenvalues(uint64_t k) const {
    std::vector<double> values = symmetricEigenvalues(dirac_);
    keepLeading(values, k);
    return values;
}

DenseMatrix DiracOperator::eigenvectors(uint64_t k) const {
    DenseMatrix vectors = solveSymmetric(dirac_).eigenvectors;
    keepLeading(vectors, k);
    return vectors;
}

ComplexMatrix DiracOperator::getSpinorLaplacian() const {
    const size_t n = dirac_squared_.size();
    for (const auto& row : dirac_squared_)
        if (row.size() != n) throw std::invalid_argument("spinor Laplacian requires a square matrix");
    ComplexMatrix result(n, std::vector<std::complex<double>>(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) result[i][j] = {dirac_squared_[i][j], 0.0};
    return result;
}

ComplexMatrix DiracOperator::getChiralityOperator() const {
    const size_t a = chirality_source_.size();
    // Only the source's row count sets the order, so the result can be far
    // larger than anything the operator holds.
    const uint64_t order = checkedMul(a, 2, "chirality operator order overflowed");
    const uint64_t entries = checkedMul(order, order, "chirality operator size overflowed");
    ComplexMatrix result =
        guardedAllocation(pricedBytes(entries, sizeof(std::complex<double>), entries, order), "the chirality operator",
                          [&] { return ComplexMatrix(2 * a, std::vector<std::complex<double>>(2 * a)); });
    for (size_t i = 0; i < a; ++i) {
        result[i][a + i] = {1.0, 0.0};
        result[a + i][i] = {1.0, 0.0};
    }
    return result;
}

int32_t DiracOperator::computeAtiyahSingerIndex() const {
    // Relative to the spectrum: from entries of about 1e7 on, round-off puts
    // a zero eigenvalue beyond any absolute bound.
    const std::vector<double> values = symmetricEigenvalues(dirac_);
    const double zeroMode = zeroModeBound(values);
    int32_t index = 0;
    for (const double v : values) {
        if (v > zeroMode) ++index;
        if (v < -zeroMode) --index;
    }
    return index;
}

std::vector<int32_t> DiracOperator::computeAnalyticalIndex() const { return {computeAtiyahSingerIndex()}; }

}  // namespace kavil::spectral
