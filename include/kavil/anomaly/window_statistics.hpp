#pragma once
// The market detector's statistics of one baseline window, computed exactly
// as each test defines them: every sum runs over the window in order.  NaN
// values are missing ticks: they are left out of the baseline, each feature
// coordinate on its own, and a NaN current value is not tested.
#include <cstddef>
#include <span>
#include <vector>

#include "kavil/core/signal_check.hpp"

namespace kavil::anomaly {

// z of `current` against the population mean and deviation of the
// history's values; 0 when current is NaN and when no value is left or
// they are all equal.
double zScore(double current, std::span<const double> history);
double zScore(double current, std::span<const float> history);

// zScore of series[p] against the `window` values before it, for each
// point p of `points` (each at least `window`), into `out`; bit for bit the
// single computation, several windows at a time.
void zScores(std::span<const double> series, size_t window, std::span<const size_t> points, double* out);
void zScores(std::span<const float> series, size_t window, std::span<const size_t> points, double* out);

// Root mean square, over the current vector's coordinates, of its distance
// from the mean of the history vectors.  A history vector shorter than a
// coordinate adds nothing there but still counts in that mean.  NaN
// coordinates of the current vector and coordinates without a history value
// are left out; 0 for an empty history.  With a `poll`, each history
// vector's values count as its work.
double featureDistance(std::span<const float> current, std::span<const std::vector<float>> history,
                       SignalPoll* poll = nullptr);

}  // namespace kavil::anomaly
