#pragma once
// Regimes of a time-ordered sequence of topological feature vectors: a
// deterministic k-means labels every vector, runs of one label that last
// long enough become regimes, and consecutive regimes give regime changes.
// Beside it, a hidden Markov model trained by counting labelled vectors and
// a nearest-emission-mean prediction.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavil::anomaly {

class RegimeChangeDetector {
public:
    struct RegimeConfig {
        double regime_change_threshold = 0.2;
        size_t min_regime_duration = 50;
        bool enable_hmm_detection = true;  // stored only
        size_t num_regimes = 3;
        double transition_probability = 0.01;  // stored only
    };

    struct Regime {
        int32_t regime_id = 0;
        std::vector<double> characteristic_features;
        double stability_score = 0.0;
        int64_t start_timestamp_ns = 0;
        int64_t end_timestamp_ns = 0;
        size_t duration_points = 0;
        std::string description;
    };

    struct RegimeChange {
        int64_t timestamp_ns = 0;
        int32_t from_regime_id = 0;
        int32_t to_regime_id = 0;
        double change_confidence = 0.0;
        std::vector<double> transition_features;
        std::string change_description;
    };

    struct HMMModel {
        std::vector<std::vector<double>> emission_means;
        std::vector<std::vector<double>> emission_covariances;
        std::vector<std::vector<double>> transition_matrix;
        std::vector<double> initial_probabilities;
    };

    using Features = std::vector<float>;

    explicit RegimeChangeDetector(const RegimeConfig& config);

    // min(k, n) float32 centroids after exactly 10 Lloyd iterations, seeded
    // with the vectors at floor(i n / k'); empty for no vectors or k = 0.
    // Distances run over the positions below the first vector's length that
    // both vectors have; a centroid without members keeps its values.
    std::vector<Features> kmeansCentroids(const std::vector<Features>& features, size_t k) const;

    // Runs of one nearest-centroid label lasting at least min_regime_duration
    // points, in time order; the first point always opens a run of label 0.
    // Empty with fewer vectors than that, no timestamps or fewer than two
    // centroids; otherwise std::invalid_argument when there are fewer
    // timestamps than vectors.
    std::vector<Regime> detectRegimes(const std::vector<Features>& topological_features,
                                      const std::vector<int64_t>& timestamps) const;

    // One change for each pair of consecutive regimes, its confidence
    // 1 - max(0, cosine of the two regimes' mean vectors).
    std::vector<RegimeChange> detectRegimeChanges(const std::vector<Features>& topological_features,
                                                  const std::vector<int64_t>& timestamps) const;

    // Appends to the history and reruns the change detection over all of it
    // once it holds 2 x min_regime_duration vectors.  The last change found
    // goes to `out`; true when its confidence reaches the threshold.  `out`
    // is untouched while there is no change; a call that fails, or stops
    // for a signal (Interrupted), leaves the histories and `out` as they were.
    bool updateAndDetect(const Features& new_features, int64_t timestamp_ns, RegimeChange& out);

    // Column means over the first vector's length; a shorter vector adds
    // nothing at its missing positions but counts in the divisor.
    std::vector<double> extractRegimeFeatures(const std::vector<Features>& feature_window) const;

    // Activity level of the mean value: "low-activity", "moderate",
    // "high-activity" or "extreme" ("unknown" for no values).
    std::string characterizeRegime(const std::vector<double>& features) const;

    // Emission means, transitions and label frequencies counted from the
    // labels taken modulo num_regimes.  An empty model for empty or
    // mismatched input; std::invalid_argument for num_regimes 0.
    HMMModel trainHmm(const std::vector<Features>& features, const std::vector<int32_t>& regime_labels) const;

    // The nearest emission mean of each vector (ties to the lower index).
    std::vector<int32_t> predictRegimesHmm(const HMMModel& model, const std::vector<Features>& features) const;

    std::span<const Features> featureHistory() const noexcept { return feature_history_; }
    std::span<const int64_t> timestampHistory() const noexcept { return timestamp_history_; }

private:
    const RegimeConfig config_;
    std::vector<Features> feature_history_;
    std::vector<int64_t> timestamp_history_;
};

}  // namespace kavil::anomaly
