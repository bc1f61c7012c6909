// The vectorizations read no value beyond the span they are given.
#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "algorithms/expect_message.hpp"
#include "kavil/algorithms/betti_curve.hpp"
#include "kavil/algorithms/persistence_image.hpp"
#include "kavil/algorithms/persistence_landscape.hpp"

namespace ka = kavil::algorithms;

// A span of three values is refused once more than one pair is asked for, whatever the count.
TEST(VectorizationSpans, ShortSpansAreRefusedBeforeAnyRead) {
    // Three values hold one full pair; the third is half of a second pair.
    const std::vector<double> values{0.0, 1.0, 0.5};  // one pair and a half
    const std::span<const double> span(values);
    const std::string text = "diagram span is smaller than 2 * n_pairs";
    EXPECT_EQ(messageOf([&] { ka::computeBettiCurve(span, 2, -1); }), text);
    EXPECT_EQ(messageOf([&] { ka::computePersistenceLandscape(span, 2, 1, 0.01); }), text);
    EXPECT_EQ(messageOf([&] { ka::computePersistenceImage(span, 2, 4, 1.0); }), text);
    // A pair count at the size_t maximum is refused with the same text.
    EXPECT_EQ(messageOf([&] { ka::computePersistenceImage(span, static_cast<size_t>(-1), 4, 1.0); }), text);
    // With one pair asked for, the stray third value is never read: the pair (0, 1) gives count 1
    // from 0 and 0 from 1.
    EXPECT_EQ(ka::computeBettiCurve(span, 1, -1), (ka::BettiCurve{{0.0, 1}, {1.0, 0}}));
}
