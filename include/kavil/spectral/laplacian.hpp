#pragma once
// Combinatorial Laplacians of a simplicial complex, one per simplex
// dimension, and the spectral quantities read from them.
#include <cstdint>
#include <vector>

#include "kavil/spectral/jacobi_eigen.hpp"

namespace kavil::spectral {

class Laplacian {
public:
    Laplacian() = default;
    // The four lists are independent; index d holds the matrix of dimension d.
    Laplacian(std::vector<DenseMatrix> laplacians, std::vector<DenseMatrix> upLaplacians,
              std::vector<DenseMatrix> downLaplacians, std::vector<DenseMatrix> hodgeLaplacians, uint64_t matrixSize,
              int32_t maxDimension);

    uint64_t size() const noexcept { return matrix_size_; }
    int32_t maxDimension() const noexcept { return max_dimension_; }

    // Every dimension must index the list the operation reads, else
    // std::out_of_range "Dimension out of range".
    DenseMatrix getLaplacian(int32_t dimension) const;
    DenseMatrix getUpLaplacian(int32_t dimension) const;
    DenseMatrix getDownLaplacian(int32_t dimension) const;
    DenseMatrix getHodgeLaplacian(int32_t dimension) const;

    // The first k when 0 < k < n, else all n.
    std::vector<double> eigenvalues(int32_t dimension, uint64_t k) const;
    DenseMatrix eigenvectors(int32_t dimension, uint64_t k) const;
    std::vector<double> spectrum(int32_t dimension) const;

    std::vector<double> computeSpectralGap(int32_t dimension) const;
    // sqrt(gap / 2) for every dimension 0 .. maxDimension.
    std::vector<double> computeCheegerConstants() const;
    // Eigenvalues below -1e-10 x max(1, largest |eigenvalue|): round-off
    // leaves a Laplacian's zero eigenvalues slightly negative.
    std::vector<int32_t> computeMorseIndex(int32_t dimension) const;

    // One row per vertex, one column per eigenvector.
    DenseMatrix computeEmbedding(int32_t dimension, uint64_t targetDim) const;
    // Columns 1 .. min(targetDim, n - 1) of heatKernel(0, 1.0), as rows.
    DenseMatrix computeDiffusionMap(uint64_t targetDim) const;
    // sum over i of exp(-t lambda_i) v_i v_i^T.
    DenseMatrix heatKernel(int32_t dimension, double t) const;
    // heatKernel(dimension, t) applied to `initial` (missing values are 0,
    // extra ones ignored), as n rows of one value.
    DenseMatrix heatFlow(const std::vector<double>& initial, int32_t dimension, double t) const;

private:
    const DenseMatrix& full(int32_t dimension) const;
    double lowestGap(int32_t dimension) const;

    std::vector<DenseMatrix> laplacians_;
    std::vector<DenseMatrix> up_laplacians_;
    std::vector<DenseMatrix> down_laplacians_;
    std::vector<DenseMatrix> hodge_laplacians_;
    uint64_t matrix_size_ = 0;
    int32_t max_dimension_ = 0;
};

}  // namespace kavil::spectral
