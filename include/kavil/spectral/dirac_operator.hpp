#pragma once
// A Dirac matrix D with its square: spectrum, index and chirality.
#include <cstdint>
#include <vector>

#include "kavil/spectral/jacobi_eigen.hpp"

namespace kavil::spectral {

class DiracOperator {
public:
    DiracOperator() = default;
    // Only the row count a of chiralitySource is used: it sets the
    // chirality operator's order 2a.  Nothing relates diracSquared to dirac.
    DiracOperator(DenseMatrix chiralitySource, DenseMatrix dirac, DenseMatrix diracSquared);

    DenseMatrix getDirac() const { return dirac_; }
    DenseMatrix getDiracSquared() const { return dirac_squared_; }

    // The first k when 0 < k < n, else all n.
    std::vector<double> eigenvalues(uint64_t k) const;
    DenseMatrix eigenvectors(uint64_t k) const;

    // D squared as complex values; it must be square ("spinor Laplacian requires a square matrix").
    ComplexMatrix getSpinorLaplacian() const;
    // [[0, I], [I, 0]] with identity blocks of order a.
    ComplexMatrix getChiralityOperator() const;

    // Eigenvalues above b minus those below -b, with b = 1e-10 x max(1,
    // largest |eigenvalue|); the rest are zero modes.
    int32_t computeAtiyahSingerIndex() const;
    std::vector<int32_t> computeAnalyticalIndex() const;
    std::vector<int32_t> computeTopologicalIndex() const { return computeAnalyticalIndex(); }

private:
    DenseMatrix chirality_source_;
    DenseMatrix dirac_;
    DenseMatrix dirac_squared_;
};

}  // namespace kavil::spectral
