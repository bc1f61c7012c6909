#pragma once
// One-dimensional convolution along the pairs of persistence diagrams, with
// fixed seeded weights and optional log1p(persistence) weighting of each pair.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavil::nn {

template <typename T>
class DiagramConv1D {
public:
    struct Config {
        int32_t in_channels = 1;
        int32_t out_channels = 1;
        int32_t kernel_size = 5;
        int32_t stride = 1;  // kept for callers; the convolution always advances by one pair
        bool use_persistence_weighting = true;
    };

    explicit DiagramConv1D(const Config& config);

    // batch_size x out_channels x length values; input is batch_size x in_channels x length.
    std::vector<T> conv1d(std::span<const T> input, size_t batch_size, size_t length) const;

    // diagram: batch_size x n_pairs x 3 (birth, death, unused); features:
    // batch_size x in_channels x n_pairs.
    std::vector<T> forward(std::span<const T> diagram, std::span<const T> features, size_t batch_size,
                           size_t n_pairs) const;

    size_t outputLength(size_t length) const { return length; }

    const Config& config() const { return config_; }
    const std::vector<T>& weights() const { return weights_; }
    const std::vector<T>& bias() const { return bias_; }

private:
    Config config_;
    std::vector<T> weights_;
    std::vector<T> bias_;
};

}  // namespace kavil::nn
