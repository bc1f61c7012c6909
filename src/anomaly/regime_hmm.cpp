// The regime detector's hidden Markov model: training by counting labelled
// vectors, and prediction by the nearest emission mean.
#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "kavil/anomaly/feature_blocks.hpp"
#include "kavil/anomaly/nearest_centre.hpp"
#include "kavil/anomaly/regime_change_detector.hpp"
#include "kavil/anomaly/table_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::anomaly {

// Builds the model by counting: each vector's label, reduced modulo k, picks a row; the emission
// mean is the mean of the vectors with that label, transitions count consecutive label pairs and
// are normalised per row, and the initial probabilities are the overall label frequencies.
RegimeChangeDetector::HMMModel RegimeChangeDetector::trainHmm(const std::vector<Features>& features,
                                                              const std::vector<int32_t>& regime_labels) const {
    HMMModel model;
    const size_t n = features.size();
    // Empty input or a label list of another length gives an empty model, not an error.
    if (n == 0 || regime_labels.size() != n) return model;
    const uint64_t k = config_.num_regimes;
    if (k == 0) throw std::invalid_argument("num_regimes must be at least 1 for training");
    const size_t dim = features[0].size();
    // K rows of means and of transitions, the counts and the frequencies:
    // K (dim + K + 2) numbers, most of them returned to Python.
    uint64_t cols;
    // Saturating to the largest value makes the size check below see an oversized request instead
    // of a wrapped, small one.
    if (addOverflows(dim, k, &cols) || addOverflows(cols, 2, &cols)) cols = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> counts;
    guardedAllocation(tableBytes(k, cols, sizeof(double), true), "the HMM model", [&] {
        model.emission_means.assign(k, std::vector<double>(dim, 0.0));
        model.transition_matrix.assign(k, std::vector<double>(k, 0.0));
        model.initial_probabilities.resize(k);
        counts.assign(k, 0);
    });
    uint64_t previous = 0;
    for (size_t i = 0; i < n; ++i) {
        // A negative label reads as 2^64 + label before the reduction.
        const uint64_t r = static_cast<uint64_t>(static_cast<int64_t>(regime_labels[i])) % k;
        ++counts[r];
        std::vector<double>& mean = model.emission_means[r];
        // Vectors are cut to the first vector's length; a shorter vector adds nothing at its
        // missing positions but still counts below, pulling those means toward 0.
        const size_t m = std::min(dim, features[i].size());
        for (size_t p = 0; p < m; ++p) mean[p] += static_cast<double>(features[i][p]);
        // The first vector has no predecessor, so n vectors give n - 1 transitions.
        if (i > 0) model.transition_matrix[previous][r] += 1.0;
        previous = r;
    }
    for (size_t r = 0; r < k; ++r) {
        // A label never seen keeps an all-zero emission mean.
        if (counts[r] == 0) continue;
        const double count = static_cast<double>(counts[r]);
        for (double& x : model.emission_means[r]) x /= count;
    }
    const double uniform = 1.0 / static_cast<double>(k);
    for (std::vector<double>& row : model.transition_matrix) {
        double sum = 0.0;
        for (const double x : row) sum += x;
        // A row with no outgoing transitions (its label never seen, or only as the last vector)
        // becomes uniform: 0.25 each for k = 4.
        if (sum > 0.0) {
            for (double& x : row) x /= sum;
        } else {
            std::fill(row.begin(), row.end(), uniform);
        }
    }
    // Overall label frequencies (n > 0, so the total is too).
    for (size_t r = 0; r < k; ++r)
        model.initial_probabilities[r] = static_cast<double>(counts[r]) / static_cast<double>(n);
    return model;
}

// Labels each vector with the index of its nearest emission mean, in input order.
std::vector<int32_t> RegimeChangeDetector::predictRegimesHmm(const HMMModel& model,
                                                             const std::vector<Features>& features) const {
    std::vector<int32_t> labels;
    // No features or a model with no means gives an empty list.
    if (features.empty() || model.emission_means.empty()) return labels;
    labels.reserve(features.size());
    // The blocked path is used only when FeatureBlocks::of yields blocks; otherwise vectors are
    // handled one at a time below.
    if (const std::optional<FeatureBlocks> blocks = FeatureBlocks::of(features)) {
        std::vector<Nearest> nearest =
            guardedAllocation(tableBytes(features.size(), 1, sizeof(Nearest), false), "finding the nearest centres",
                              [&] { return std::vector<Nearest>(features.size()); });
        blocks->nearest(model.emission_means, nearest.data());
        for (const Nearest& n : nearest) labels.push_back(static_cast<int32_t>(n.index));
        return labels;
    }
    forEachNearest(std::span(features), model.emission_means, kAllPositions,
                   [&](size_t, const Nearest& nearest) { labels.push_back(static_cast<int32_t>(nearest.index)); });
    return labels;
}

}  // namespace kavil::anomaly
