#pragma once
// In-place filtration utilities over contiguous float64 values.
#include <cstddef>

namespace kavil::filtration {

// values[i] = +0.0 where values[i] < threshold; NaN and values at or above
// the threshold are kept.
void filterBelowThreshold(double* values, size_t n, double threshold);

// Sorts `rows` (birth, death) rows stored row after row by ascending birth;
// rows with a NaN birth go last.  Rows of equal birth keep no particular order.
void sortPairsByBirth(double* pairs, size_t rows);

}  // namespace kavil::filtration
