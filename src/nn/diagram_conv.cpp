// Diagram convolution: seeded weights, zero-padded convolution along the pair
// axis, bias and persistence weighting.  The convolution answers Ctrl-C.
#include "kavil/nn/diagram_conv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/mersenne_draws.hpp"
#include "kavil/core/signal_check.hpp"

namespace kavil::nn {

namespace {

// conv1d hands this budget to its SignalPoll and steps it by in_channels · kernel_size products
// for each output position.
constexpr uint64_t kPollProducts = uint64_t{1} << 24;  // products summed between two asks for signals

// Prefixes the method's name, e.g. "DiagramConv1D::conv1d: output size overflows".
[[noreturn]] void raiseInvalidArgument(const char* context, const std::string& message) {
    throw std::invalid_argument(std::string(context) + ": " + message);
}

[[noreturn]] void raiseLengthError(const char* context, const std::string& message) {
    throw std::length_error(std::string(context) + ": " + message);
}

// Largest element count a vector of T may be asked for: the layer's own
// bound, or the standard library's where that is lower, so that a count in
// between gets the layer's message rather than the platform's.
template <typename T>
uint64_t maxElements() {
    // For float and double, the layer's own bound keeps count · sizeof(T) below 2^64.
    constexpr uint64_t own = sizeof(T) == 4 ? (uint64_t{1} << 62) - 1 : (uint64_t{1} << 61) - 1;
    return std::min<uint64_t>(own, std::vector<T>().max_size());
}

// a * b * c, or false on overflow.  A zero factor makes the product 0
// whatever the others are.
bool product3(uint64_t a, uint64_t b, uint64_t c, uint64_t* out) {
    // Checking zero first means a huge factor next to a zero one, e.g. batch 0 with any n_pairs,
    // is not reported as overflow.
    if (a == 0 || b == 0 || c == 0) {
        *out = 0;
        return true;
    }
    uint64_t ab = 0;
    // The first overflowing multiplication stops the chain and yields false.
    return !mulOverflows(a, b, &ab) && !mulOverflows(ab, c, out);
}

template <typename T>
void checkSafeConvValues(std::span<const T> values, const char* context, const char* name) {
    // bound² equals max / 16, so any product of two accepted values stays far below the type's
    // maximum; NaN and infinities fail isfinite.
    const double bound = 0.25 * std::sqrt(static_cast<double>(std::numeric_limits<T>::max()));
    for (const T v : values)
        if (!std::isfinite(v) || std::fabs(static_cast<double>(v)) > bound)
            raiseInvalidArgument(context, std::string(name) + " contains non-finite or unsafe values");
}

template <typename T>
void checkDiagramShape(std::span<const T> diagram, size_t batch_size, size_t n_pairs, const char* context) {
    uint64_t expected = 0;
    // Each pair is a row of three values; forward reads the first two of each row as the pair's
    // two ends.
    if (!product3(batch_size, n_pairs, 3, &expected)) raiseLengthError(context, "diagram shape size overflows");
    if (expected != diagram.size())
        raiseInvalidArgument(context, "diagram size mismatch; expected " + std::to_string(expected) + ", got " +
                                          std::to_string(diagram.size()));
    checkSafeConvValues(diagram, context, "diagram");
}

template <typename T>
T weightScale(int32_t in_channels, int32_t kernel_size) {
    // The quotient is 1 / (in · k), e.g. in 4 and k 3 give 1/12 and a scale of about 0.2887; for
    // float the root is taken in float.
    const double quotient = 2.0 / (2.0 * static_cast<double>(in_channels) * static_cast<double>(kernel_size));
    if constexpr (sizeof(T) == 4)
        return std::sqrt(static_cast<float>(quotient));
    else
        return std::sqrt(quotient);
}

}  // namespace

template <typename T>
DiagramConv1D<T>::DiagramConv1D(const Config& config) : config_(config) {
    const char* context = "DiagramConv1D::DiagramConv1D";
    // The sign check comes before the casts to uint64_t, so a negative value never turns into a
    // huge count.
    if (config.in_channels <= 0 || config.out_channels <= 0 || config.kernel_size <= 0)
        raiseInvalidArgument(context, "channels and kernel_size must be positive");
    uint64_t count = 0;
    // The count is out · in · 2 · k, e.g. out 8, in 4 and k 3 give 192 weights.
    const bool overflow =
        !product3(static_cast<uint64_t>(config.out_channels), static_cast<uint64_t>(config.in_channels), 2, &count) ||
        mulOverflows(count, static_cast<uint64_t>(config.kernel_size), &count);
    if (overflow || count > maxElements<T>()) raiseLengthError(context, "kernel size overflows");
    // Weights and biases are priced together as one request.
    const uint64_t bytes = pricedBytes(count + static_cast<uint64_t>(config.out_channels), sizeof(T), 0, 0);
    guardedAllocation(bytes, "the layer's weight table", [&] {
        weights_.assign(static_cast<size_t>(count), T(0));
        bias_.assign(static_cast<size_t>(config.out_channels), T(0));
    });

    const T scale = weightScale<T>(config.in_channels, config.kernel_size);
    // The seed depends only on the three sizes, with products wrapping mod 2^32, so two layers of
    // the same shape start with the same weights.
    const uint32_t seed = (static_cast<uint32_t>(config.out_channels) * 19349663u) ^
                          (static_cast<uint32_t>(config.kernel_size) * 83492791u) ^
                          (static_cast<uint32_t>(config.in_channels) * 73856093u);
    std::mt19937 gen(seed);
    // Each weight is (2u − 1) · scale for the draw u; biases stay zero.
    for (T& w : weights_) w = static_cast<T>(mtUniformDouble(gen) * 2.0 - 1.0) * scale;
}

template <typename T>
std::vector<T> DiagramConv1D<T>::conv1d(std::span<const T> input, size_t batch_size, size_t length) const {
    const char* context = "DiagramConv1D::conv1d";
    const uint64_t in_channels = static_cast<uint64_t>(config_.in_channels);
    const uint64_t out_channels = static_cast<uint64_t>(config_.out_channels);
    uint64_t count = 0;
    // The output is laid out as [batch][out_channels][length].
    if (!product3(batch_size, out_channels, length, &count) || count > maxElements<T>())
        raiseLengthError(context, "output size overflows");
    uint64_t needed = 0;
    // A longer input is accepted; only its first batch · in · length values are read.
    if (!product3(batch_size, in_channels, length, &needed) || input.size() < needed)
        raiseInvalidArgument(context, "input size mismatch; expected " + std::to_string(needed) + ", got " +
                                          std::to_string(input.size()));
    // No positions (or no batch items): nothing to compute, however many
    // batch items there are.
    if (count == 0) return {};
    std::vector<T> output = guardedAllocation(pricedBytes(count, sizeof(T), 0, 0), "the convolution's output",
                                              [&] { return std::vector<T>(static_cast<size_t>(count), T(0)); });

    // Offsets in 64 bits; taps that fall outside the sequence are skipped,
    // which is the same sum as zero padding.
    const int64_t k = config_.kernel_size;
    // Example with len 5, k 3, pad 1: t 0 uses m 1..2, i.e. x[0] and x[1]; t 4 uses m 0..1, i.e.
    // x[3] and x[4].
    const int64_t pad = k / 2;
    const int64_t len = static_cast<int64_t>(length);
    SignalPoll poll(kPollProducts);
    for (uint64_t b = 0; b < batch_size; ++b) {
        for (uint64_t o = 0; o < out_channels; ++o) {
            // The output row for batch b and channel o starts at (b · out + o) · length.
            T* out = output.data() + (b * out_channels + o) * length;
            for (int64_t t = 0; t < len; ++t) {
                poll.step(in_channels * static_cast<uint64_t>(k));
                const int64_t m_begin = std::max<int64_t>(0, pad - t);
                const int64_t m_end = std::min<int64_t>(k, len - t + pad);
                T sum = 0;
                for (uint64_t c = 0; c < in_channels; ++c) {
                    // Weights are indexed [o][c][m] and input [b][c][t], each with stride k or
                    // length.
                    const T* w = weights_.data() + (o * in_channels + c) * static_cast<uint64_t>(k);
                    const T* x = input.data() + (b * in_channels + c) * length;
                    for (int64_t m = m_begin; m < m_end; ++m) sum += w[m] * x[t - pad + m];
                }
                out[t] = sum;
            }
        }
    }
    return output;
}

template <typename T>
std::vector<T> DiagramConv1D<T>::forward(std::span<const T> diagram, std::span<const T> features, size_t batch_size,
                                         size_t n_pairs) const {
    const char* context = "DiagramConv1D::forward";
    // Checks the diagram's shape and values before the features are used.
    checkDiagramShape(diagram, batch_size, n_pairs, context);
    uint64_t expected = 0;
    if (!product3(batch_size, n_pairs, static_cast<uint64_t>(config_.in_channels), &expected))
        raiseLengthError(context, "feature shape size overflows");
    if (expected != features.size())
        raiseInvalidArgument(context, "feature size mismatch; expected " + std::to_string(expected) + ", got " +
                                          std::to_string(features.size()));
    // Enforced as a rule even though the convolution indexes positions with 64-bit offsets.
    if (n_pairs > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        raiseLengthError(context, "n_pairs exceeds index range");
    checkSafeConvValues(features, context, "features");

    // Features are read as [batch][in_channels][n_pairs], the input layout conv1d expects.
    std::vector<T> output = conv1d(features, batch_size, n_pairs);
    // An empty result (batch 0 or n_pairs 0) is returned without the bias and weighting steps.
    if (output.empty()) return output;
    const uint64_t out_channels = static_cast<uint64_t>(config_.out_channels);
    for (uint64_t b = 0; b < batch_size; ++b)
        for (uint64_t o = 0; o < out_channels; ++o) {
            T* out = output.data() + (b * out_channels + o) * n_pairs;
            // Each output channel's bias is added at every pair position.
            for (size_t i = 0; i < n_pairs; ++i) out[i] += bias_[o];
        }
    if (config_.use_persistence_weighting) {
        for (uint64_t b = 0; b < batch_size; ++b)
            for (size_t i = 0; i < n_pairs; ++i) {
                const T* row = diagram.data() + (b * n_pairs + i) * 3;
                const T persistence = row[1] - row[0];
                // Pairs with no positive persistence keep their values unscaled instead of being
                // multiplied by log1p(0) = 0.
                if (!(persistence > 0)) continue;
                // Example: persistence 1 gives ln 2 ≈ 0.693, which scales every output channel at
                // that pair.
                const T factor = std::log1p(persistence);
                for (uint64_t o = 0; o < out_channels; ++o) output[(b * out_channels + o) * n_pairs + i] *= factor;
            }
    }
    return output;
}

// Only float and double are instantiated, so other element types fail to link.
template class DiagramConv1D<float>;
template class DiagramConv1D<double>;

}  // namespace kavil::nn
