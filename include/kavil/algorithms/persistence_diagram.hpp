#pragma once
// A persistence diagram as the vectorizations read it: N (birth, death) pairs
// in 2N row-major values, and the pairs that landscapes and images keep.
#include <cmath>
#include <cstddef>
#include <span>
#include <stdexcept>

namespace kavil::algorithms {

// The first 2 * n_pairs values; a shorter span is refused before any read.
template <typename T>
std::span<const T> diagramValues(std::span<const T> diagram, size_t n_pairs) {
    if (n_pairs > diagram.size() / 2) throw std::invalid_argument("diagram span is smaller than 2 * n_pairs");
    return diagram.first(2 * n_pairs);
}

// A death that is neither infinite nor NaN, tested in the diagram's own type.
template <typename T>
bool hasFiniteDeath(T death) {
    return std::isfinite(death);
}

// Kept by landscapes and images: a finite death strictly after the birth (a
// NaN birth fails the comparison).
template <typename T>
bool isSelectedPair(T birth, T death) {
    return hasFiniteDeath(death) && birth < death;
}

}  // namespace kavil::algorithms
