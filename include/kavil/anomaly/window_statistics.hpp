#pragma once
// The market detector's statistics of one baseline window, computed exactly
// as each test defines them: every sum runs over the window in order.  NaN
// values are missing ticks: they are left out of the baseline, each feature
// coordinate on its own, and a NaN current value is not tested.
#include <span>
#include <vector>

namespace kavil::anomaly {

// z of `current` against the population mean and deviation of the
// history's values; 0 when current is NaN and when no value is left or
// they are all equal.
double zScore(double current, std::span<const double> history);
double zScore(double current, std::span<const float> history);

// Root mean square, over the current vector's coordinates, of its distance
// from the mean of the history vectors.  A history vector shorter than a
// coordinate adds nothing there but still counts in that mean.  NaN
// coordinates of the current vector and coordinates without a history value
// are left out; 0 for an empty history.
double featureDistance(std::span<const float> current, std::span<const std::vector<float>> history);

}  // namespace kavil::anomaly
