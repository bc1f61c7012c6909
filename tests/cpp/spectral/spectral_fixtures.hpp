#pragma once
// Matrices with known spectra and the checks every decomposition must pass.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "kavil/spectral/jacobi_eigen.hpp"

namespace spectral_fixtures {

using kavil::spectral::DenseMatrix;

inline DenseMatrix zeros(size_t n) { return DenseMatrix(n, std::vector<double>(n, 0.0)); }

inline DenseMatrix diagonal(const std::vector<double>& values) {
    DenseMatrix m = zeros(values.size());
    for (size_t i = 0; i < values.size(); ++i) m[i][i] = values[i];
    return m;
}

inline void addEdge(DenseMatrix& laplacian, size_t i, size_t j, double weight) {
    laplacian[i][i] += weight;
    laplacian[j][j] += weight;
    laplacian[i][j] -= weight;
    laplacian[j][i] -= weight;
}

// Path 0-1-...-(n-1): eigenvalues 2 - 2 cos(pi k / n), all simple, with
// eigenvectors cos(pi k (j + 1/2) / n).
inline DenseMatrix pathLaplacian(size_t n, double weight = 1.0) {
    DenseMatrix m = zeros(n);
    for (size_t i = 0; i + 1 < n; ++i) addEdge(m, i, i + 1, weight);
    return m;
}

inline double pathEigenvalue(size_t n, size_t k) { return 2.0 - 2.0 * std::cos(std::numbers::pi * k / n); }

inline std::vector<double> pathEigenvector(size_t n, size_t k) {
    std::vector<double> v(n);
    double norm = 0.0;
    for (size_t j = 0; j < n; ++j) {
        v[j] = std::cos(std::numbers::pi * k * (j + 0.5) / n);
        norm += v[j] * v[j];
    }
    for (double& x : v) x /= std::sqrt(norm);
    return v;
}

// Cycle of n vertices: eigenvalue 2 - 2 cos(2 pi k / n) is double for 0 < k < n/2.
inline DenseMatrix cycleLaplacian(size_t n) {
    DenseMatrix m = zeros(n);
    for (size_t i = 0; i < n; ++i) addEdge(m, i, (i + 1) % n, 1.0);
    return m;
}

// The same generators as the NumPy script that produced the reference constants.
inline DenseMatrix weightedLaplacian(size_t n) {
    DenseMatrix m = zeros(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            double w = 0.0;
            if (j == i + 1) w += 1.0;
            if ((i * j + i + j) % 3 == 0) w += static_cast<double>((i * 7 + j * 13) % 11) / 4.0;
            if (w != 0.0) addEdge(m, i, j, w);
        }
    return m;
}

// Integer entries in [-4, 4]: many equal magnitudes, so pivot ties, and a
// triple zero eigenvalue at n = 12.
inline DenseMatrix integerMatrix(size_t n) {
    DenseMatrix m = zeros(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            const double a = static_cast<double>(static_cast<int>((i * 5 + j * 3 + i * j) % 9) - 4);
            const double b = static_cast<double>(static_cast<int>((j * 5 + i * 3 + j * i) % 9) - 4);
            m[i][j] = (a + b) / 2.0;
        }
    return m;
}

inline double largestMagnitude(const std::vector<double>& values) {
    double m = 1.0;
    for (const double v : values) m = std::max(m, std::fabs(v));
    return m;
}

// ||A v - lambda v|| small and the rows orthonormal, for every pair.
inline void expectEigenpairs(const DenseMatrix& a, const kavil::spectral::EigenDecomposition& eig, double tol) {
    const size_t n = a.size();
    ASSERT_EQ(eig.eigenvalues.size(), n);
    ASSERT_EQ(eig.eigenvectors.size(), n);
    const double scale = largestMagnitude(eig.eigenvalues);
    for (size_t i = 0; i < n; ++i) {
        const auto& v = eig.eigenvectors[i];
        ASSERT_EQ(v.size(), n);
        double residual = 0.0;
        for (size_t r = 0; r < n; ++r) {
            double av = 0.0;
            for (size_t c = 0; c < n; ++c) av += 0.5 * (a[r][c] + a[c][r]) * v[c];
            residual += (av - eig.eigenvalues[i] * v[r]) * (av - eig.eigenvalues[i] * v[r]);
        }
        EXPECT_LT(std::sqrt(residual), tol * scale) << "pair " << i;
        for (size_t j = 0; j < n; ++j) {
            double dot = 0.0;
            for (size_t r = 0; r < n; ++r) dot += v[r] * eig.eigenvectors[j][r];
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, tol) << "rows " << i << ", " << j;
        }
    }
}

}  // namespace spectral_fixtures
