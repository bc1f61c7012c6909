#pragma once
// Betti curve of a persistence diagram: the step function counting the pairs
// alive at each filtration value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kavil::algorithms {

// Entry (x, c): c pairs are alive from x on, until the next entry.
using BettiCurve = std::vector<std::pair<double, int32_t>>;

// Events (birth, +1) and, for a finite death, (death, -1), ascending by value
// (NaN last), -1 before +1 at equal values; an event within 1e-10 of the one
// before it joins its step, reported at the later value.  `max_dim` is
// accepted for the interface and not read.
template <typename T>
BettiCurve computeBettiCurve(std::span<const T> diagram, size_t n_pairs, int32_t max_dim);

extern template BettiCurve computeBettiCurve<float>(std::span<const float>, size_t, int32_t);
extern template BettiCurve computeBettiCurve<double>(std::span<const double>, size_t, int32_t);

}  // namespace kavil::algorithms
