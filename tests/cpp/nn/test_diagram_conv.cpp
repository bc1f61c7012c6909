// Library-side checks of the diagram convolution that Python cannot reach.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/pending_signal.hpp"
#include "kavil/nn/diagram_conv.hpp"

using kavil::nn::DiagramConv1D;

namespace {

// Builds a config with only the three channel and kernel fields set; the others keep their
// defaults.
template <typename T>
typename DiagramConv1D<T>::Config configOf(int32_t in, int32_t out, int32_t kernel) {
    typename DiagramConv1D<T>::Config config;
    config.in_channels = in;
    config.out_channels = out;
    config.kernel_size = kernel;
    return config;
}

}  // namespace

TEST(DiagramConv, ConvRefusesAShortInputInsteadOfReadingPastIt) {
    DiagramConv1D<float>::Config config;
    config.in_channels = 2;
    const DiagramConv1D<float> layer(config);
    // One batch of 2 channels over 4 positions needs 1 x 2 x 4 = 8 values; 7 must be refused with
    // both sizes in the message.
    const std::vector<float> input(7, 1.0f);  // 1 x 2 x 4 needs 8
    try {
        (void)layer.conv1d(std::span<const float>(input), 1, 4);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "DiagramConv1D::conv1d: input size mismatch; expected 8, got 7");
    }
}

TEST(DiagramConv, WeightsAndBiasHaveTheirSizes) {
    const DiagramConv1D<double> layer(configOf<double>(3, 2, 4));
    // For 2 output and 3 input channels with kernel 4, the layer holds 2 x 3 x 2 x 4 = 48 weights
    // and 2 zero biases.
    EXPECT_EQ(layer.weights().size(), 2u * 3u * 2u * 4u);
    EXPECT_EQ(layer.bias(), std::vector<double>(2, 0.0));
    // The output has as many positions as the input: 17 in, 17 out.
    EXPECT_EQ(layer.outputLength(17), 17u);
}

TEST(DiagramConv, NoPositionsReturnAtOnceWhateverTheBatch) {
    DiagramConv1D<double>::Config config;
    config.out_channels = 4;
    const DiagramConv1D<double> layer(config);
    constexpr size_t kHuge = ~size_t{0};
    // With zero positions the result is empty before any batch x length product is formed, so a
    // batch of 2^64 - 1 cannot overflow it.
    EXPECT_TRUE(layer.conv1d(std::span<const double>(), kHuge, 0).empty());
    EXPECT_TRUE(layer.forward(std::span<const double>(), std::span<const double>(), kHuge, 0).empty());
    EXPECT_TRUE(layer.forward(std::span<const double>(), std::span<const double>(), 0, 0).empty());
}

// Batch size and positions of a float layer with default channels.
struct OversizedOutput {
    size_t batch;
    size_t length;
};

class DiagramConvOversizedOutput : public ::testing::TestWithParam<OversizedOutput> {};

// Sizes too large for the output buffer must throw the layer's own length_error, not an error
// raised while allocating the vector.
TEST_P(DiagramConvOversizedOutput, IsTheLayersLengthError) {
    const DiagramConv1D<float> layer(DiagramConv1D<float>::Config{});
    try {
        (void)layer.conv1d(std::span<const float>(), GetParam().batch, GetParam().length);
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "DiagramConv1D::conv1d: output size overflows");
    }
}

// 2^40 x 2^40 = 2^80, which no 64-bit size can hold.
INSTANTIATE_TEST_SUITE_P(Cases, DiagramConvOversizedOutput,
                         ::testing::Values(OversizedOutput{size_t{1} << 40,
                                                           size_t{1} << 40},  // beyond 64 bits
                                                                              // 2^61 floats: within the layer's 2^62 -
                                                                              // 1, beyond the vector's 2^61 - 1
                                           OversizedOutput{size_t{1} << 31, size_t{1} << 30}));

// The convolution answers a pending signal (Interrupted) and computes the
// same output afterwards.
TEST(DiagramConv, ConvolutionStopsForASignal) {
    const DiagramConv1D<float> layer(configOf<float>(4, 8, 9));
    // 200000 positions with 4 input and 8 output channels give a long run, which the test stops
    // with the pending signal.
    const size_t n = 200000;
    std::mt19937 draw(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> diagram(3 * n), features(4 * n);
    for (float& v : diagram) v = u(draw);
    for (float& v : features) v = u(draw);
    // The output from a run with no signal is kept to compare with the run after the interruption.
    const std::vector<float> want = layer.forward(diagram, features, 1, n);
    {
        const kavil::testing::ScopedPendingSignal signal(2);
        EXPECT_THROW(layer.forward(diagram, features, 1, n), kavil::Interrupted);
        // The interruption check is expected to have been asked three times before the throw.
        EXPECT_EQ(signal.asked(), 3);
    }
    // The interrupted run left nothing behind: the next run gives the same output bit for bit.
    EXPECT_EQ(layer.forward(diagram, features, 1, n), want);
}
