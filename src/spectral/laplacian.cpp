// Spectral queries over the Laplacians of each simplex dimension.
#include "kavil/spectral/laplacian.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "kavil/vector_ops/vector_ops.hpp"

namespace kavil::spectral {

namespace {

// The sign is tested before the size_t cast, so a dimension of -1 throws out_of_range instead of
// wrapping to a huge index.
const DenseMatrix& checkedAt(const std::vector<DenseMatrix>& list, int32_t dimension) {
    if (dimension < 0 || static_cast<size_t>(dimension) >= list.size())
        throw std::out_of_range("Dimension out of range");
    return list[static_cast<size_t>(dimension)];
}

}  // namespace

Laplacian::Laplacian(std::vector<DenseMatrix> laplacians, std::vector<DenseMatrix> upLaplacians,
                     std::vector<DenseMatrix> downLaplacians, std::vector<DenseMatrix> hodgeLaplacians,
                     uint64_t matrixSize, int32_t maxDimension)
    : laplacians_(std::move(laplacians)),
      up_laplacians_(std::move(upLaplacians)),
      down_laplacians_(std::move(downLaplacians)),
      hodge_laplacians_(std::move(hodgeLaplacians)),
      matrix_size_(matrixSize),
      max_dimension_(maxDimension) {}

const DenseMatrix& Laplacian::full(int32_t dimension) const { return checkedAt(laplacians_, dimension); }

// Each getter returns a copy of the stored matrix; only full hands out a reference.
DenseMatrix Laplacian::getLaplacian(int32_t dimension) const { return full(dimension); }
DenseMatrix Laplacian::getUpLaplacian(int32_t dimension) const { return checkedAt(up_laplacians_, dimension); }
DenseMatrix Laplacian::getDownLaplacian(int32_t dimension) const { return checkedAt(down_laplacians_, dimension); }
DenseMatrix Laplacian::getHodgeLaplacian(int32_t dimension) const { return checkedAt(hodge_laplacians_, dimension); }

std::vector<double> Laplacian::eigenvalues(int32_t dimension, uint64_t k) const {
    std::vector<double> values = symmetricEigenvalues(full(dimension));
    keepLeading(values, k);
    return values;
}

DenseMatrix Laplacian::eigenvectors(int32_t dimension, uint64_t k) const {
    DenseMatrix vectors = solveSymmetric(full(dimension)).eigenvectors;
    keepLeading(vectors, k);
    return vectors;
}

std::vector<double> Laplacian::spectrum(int32_t dimension) const { return eigenvalues(dimension, 0); }

// symmetricEigenvalues sorts ascending, so this is the difference between the first two returned
// values. For example, {0, 0.5, 2} gives 0.5, and fewer than two values give 0.
double Laplacian::lowestGap(int32_t dimension) const {
    const std::vector<double> values = eigenvalues(dimension, 0);
    return values.size() >= 2 ? values[1] - values[0] : 0.0;
}

std::vector<double> Laplacian::computeSpectralGap(int32_t dimension) const { return {lowestGap(dimension)}; }

std::vector<double> Laplacian::computeCheegerConstants() const {
    std::vector<double> constants;
    // A 64-bit counter keeps d <= max_dimension_ finite even when max_dimension_ is INT32_MAX. A
    // negative max_dimension_ yields an empty list.
    for (int64_t d = 0; d <= max_dimension_; ++d) {
        // The constant is sqrt(gap / 2); a gap of 0.5 gives half = 0.25 and a constant of 0.5.
        const double half = lowestGap(static_cast<int32_t>(d)) * 0.5;
        // A NaN gap fails the test too.
        constants.push_back(half > 0.0 ? std::sqrt(half) : 0.0);
    }
    return constants;
}

std::vector<int32_t> Laplacian::computeMorseIndex(int32_t dimension) const {
    const std::vector<double> values = eigenvalues(dimension, 0);
    // The tolerance is relative: 1e-10 times the larger of 1 and the largest magnitude. For {-3,
    // -1e-12, 2} the bound is 3e-10, so only -3 counts and the index is 1.
    const double below = -zeroModeBound(values);
    int32_t count = 0;
    for (const double v : values)
        if (v < below) ++count;
    return {count};
}

// The solver returns one eigenvector per row; the transpose gives one row per vertex, with column
// i holding eigenvector i.
DenseMatrix Laplacian::computeEmbedding(int32_t dimension, uint64_t targetDim) const {
    const DenseMatrix vectors = eigenvectors(dimension, targetDim);
    const size_t columns = vectors.size();
    const size_t rows = vectors.empty() ? 0 : vectors[0].size();
    DenseMatrix embedding(rows, std::vector<double>(columns));
    for (size_t i = 0; i < columns; ++i)
        for (size_t v = 0; v < rows; ++v) embedding[v][i] = vectors[i][v];
    return embedding;
}

// Builds H = sum over i of exp(-t lambda_i) v_i v_i^T. The weights are exponentiated in one table
// call, and each eigenvector's outer product is then added into every row.
DenseMatrix Laplacian::heatKernel(int32_t dimension, double t) const {
    const DenseMatrix& laplacian = full(dimension);
    const size_t n = laplacian.size();
    const EigenDecomposition eig = solveSymmetric(laplacian);
    DenseMatrix heat(n, std::vector<double>(n, 0.0));
    std::vector<double> weights(n);
    for (size_t i = 0; i < n; ++i) weights[i] = (-t) * eig.eigenvalues[i];
    vector_ops::getVectorOps().expF64(weights.data(), n);
    for (size_t i = 0; i < n; ++i) {
        const std::vector<double>& v = eig.eigenvectors[i];
        for (size_t j = 0; j < n; ++j) {
            const double scaled = weights[i] * v[j];
            std::vector<double>& row = heat[j];
            // The product is rounded before the add, and eigenvalue order sets the summation order
            // of each entry.
            for (size_t l = 0; l < n; ++l) row[l] = scaled * v[l] + row[l];
        }
    }
    return heat;
}

DenseMatrix Laplacian::heatFlow(const std::vector<double>& initial, int32_t dimension, double t) const {
    const DenseMatrix heat = heatKernel(dimension, t);
    const size_t n = heat.size();
    // A shorter initial vector acts as zeros past its end; entries beyond n are ignored. The
    // result is an n x 1 column.
    const size_t used = std::min(initial.size(), n);
    DenseMatrix flow(n, std::vector<double>(1, 0.0));
    for (size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (size_t j = 0; j < used; ++j) sum += heat[i][j] * initial[j];
        flow[i][0] = sum;
    }
    return flow;
}

DenseMatrix Laplacian::computeDiffusionMap(uint64_t targetDim) const {
    // Uses the dimension-0 heat kernel at t = 1 and skips column 0. For targetDim 3 and n = 10 it
    // returns columns 1 to 3; for n = 2 it returns only column 1.
    const DenseMatrix heat = heatKernel(0, 1.0);
    const size_t n = heat.size();
    DenseMatrix coordinates;
    for (uint64_t c = 1; c <= targetDim && c < n; ++c) {
        std::vector<double> row(n);
        for (size_t v = 0; v < n; ++v) row[v] = heat[v][c];
        coordinates.push_back(std::move(row));
    }
    return coordinates;
}

}  // namespace kavil::spectral
