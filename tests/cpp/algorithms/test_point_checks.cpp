// Span validation, checked size products and their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/algorithms/point_checks.hpp"

namespace ka = kavil::algorithms;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const float kInfF = std::numeric_limits<float>::infinity();
const float kNanF = std::numeric_limits<float>::quiet_NaN();

// A call that must throw, the exact message it must carry, and which of the two exception types it
// must be; kind defaults to Invalid.
struct MessageCase {
    const char* label;
    std::function<void()> call;
    std::string message;
    enum Kind { Invalid, Overflow } kind = Invalid;
};

class PointCheckMessages : public ::testing::TestWithParam<MessageCase> {};

// Either exception type is caught and checked against kind; a call that returns fails the test,
// and any other exception escapes it.
TEST_P(PointCheckMessages, ThrowsTheNamePlusSuffix) {
    const MessageCase& c = GetParam();
    try {
        c.call();
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(c.kind, MessageCase::Invalid);
        EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::overflow_error& e) {
        EXPECT_EQ(c.kind, MessageCase::Overflow);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Turns a brace list into a vector so the checks can take it as a span.
std::vector<float> floats(std::initializer_list<float> v) { return v; }

INSTANTIATE_TEST_SUITE_P(
    AllRoutines, PointCheckMessages,
    ::testing::Values(
        MessageCase{"shape", [] { ka::checkedShapeProduct(kMax / 2 + 1, 2, "diagram"); },
                    "diagram shape overflows size_t"},
        MessageCase{"square", [] { ka::checkedSquare(uint64_t{1} << 32, "distance matrix"); },
                    "distance matrix size overflows size_t"},
        MessageCase{"multiply", [] { ka::checkedMultiply(3, kMax / 3 + 1, "mapper point cloud"); },
                    "mapper point cloud size overflows size_t"},
        MessageCase{"finite array",
                    [] {
                        // A NaN in the last of the three values is enough to fail the whole array.
                        const double v[] = {1.0, 2.0, std::nan("")};
                        ka::checkFiniteArray(v, 3, "features");
                    },
                    "features must contain only finite values"},
        MessageCase{"span overflow", [] { ka::validatePointSpan<float>({}, kMax / 4 + 1, 4, "set_a"); },
                    "set_a shape overflows size_t"},
        MessageCase{"span short",
                    [] {
                        // Five values are one short of rows * dim = 2 * 3 = 6.
                        const auto v = floats({1, 2, 3, 4, 5});
                        ka::validatePointSpan<float>(v, 2, 3, "set_b");
                    },
                    "set_b span is smaller than rows * dim"},
        MessageCase{"span nan",
                    [] {
                        const auto v = floats({1, 2, kNanF});
                        ka::validatePointSpan<float>(v, 3, 1, "points");
                    },
                    "points values must be finite"},
        MessageCase{"range",
                    [] {
                        // For dim 1 the bound is about 2147483616, so 2^31 = 2147483648 is just
                        // over it.
                        const auto v = floats({1, 2147483648.0f});
                        ka::checkSafeDistanceRange<float>(v, 1, "queries");
                    },
                    "queries values exceed safe distance range"},
        MessageCase{"too large before infinity",
                    [] {
                        // Values are checked in order and the first bad one decides the message:
                        // 3e9 is finite but out of range, so the range error is reported before
                        // the later infinity is reached.
                        const auto v = floats({3e9f, kInfF});
                        ka::checkSafeDistanceRange<float>(v, 1, "reference");
                    },
                    "reference values exceed safe distance range"},
        MessageCase{"infinity before too large",
                    [] {
                        // Here the infinity comes first, so the finiteness message is reported
                        // instead.
                        const auto v = floats({kInfF, 3e9f});
                        ka::checkSafeDistanceRange<float>(v, 1, "reference");
                    },
                    "reference values must be finite"},
        MessageCase{"result", [] { ka::checkFiniteResult(std::numeric_limits<double>::infinity(), "cosine distance"); },
                    "cosine distance overflowed", MessageCase::Overflow},
        MessageCase{"result nan", [] { ka::checkFiniteResult(kNanF, "chebyshev distance"); },
                    "chebyshev distance overflowed", MessageCase::Overflow}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so spaces become '_'.
        std::string s = info.param.label;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(SafeDistanceBound, PublishedExamples) {
    // The bound shrinks as dim grows (float: about 2.1e9 at 1, 1.2e9 at 3, 1.9e8 at 128), and dim
    // 0 gives the type's largest value; exact equality pins the computed doubles.
    EXPECT_EQ(ka::safeDistanceBound<float>(1), 2147483615.9999993);
    EXPECT_EQ(ka::safeDistanceBound<float>(3), 1239850243.7779105);
    EXPECT_EQ(ka::safeDistanceBound<float>(128), 189812528.42007592);
    EXPECT_EQ(ka::safeDistanceBound<double>(1), 5.789604461865809e76);
    EXPECT_EQ(ka::safeDistanceBound<double>(3), 3.3426296945596835e76);
    EXPECT_EQ(ka::safeDistanceBound<float>(0), static_cast<double>(std::numeric_limits<float>::max()));
    EXPECT_EQ(ka::safeDistanceBound<double>(0), std::numeric_limits<double>::max());
}

TEST(SafeDistanceBound, EdgeValuesForFloatDimOne) {
    // Floats near 2^31 are 128 apart, so 2147483520 is the largest float under the dim-1 bound and
    // 2147483648 the next one up; both signs and both zeros pass.
    const auto ok = floats({2147483520.0f, -2147483520.0f, 0.0f, -0.0f});
    EXPECT_NO_THROW(ka::checkSafeDistanceRange<float>(ok, 1, "points"));
    const auto bad = floats({2147483648.0f});
    EXPECT_THROW(ka::checkSafeDistanceRange<float>(bad, 1, "points"), std::invalid_argument);
    // Within the bound a squared distance stays finite: (2b)^2 * dim <= sqrt(M).
    const double b = ka::safeDistanceBound<float>(5);
    // Rounding the bound to float may round up, so one step toward zero keeps edge within it.
    const float edge = std::nextafter(static_cast<float>(b), 0.0f);
    EXPECT_LE(static_cast<double>(edge), b);
    float sq = 0;
    // Sums five squared differences of 2 * edge in float, as a distance over five dimensions
    // would.
    for (int k = 0; k < 5; ++k) sq = sq + (2 * edge) * (2 * edge);
    EXPECT_TRUE(std::isfinite(sq * sq));
}

TEST(SafeDistanceBound, SubnormalsPass) {
    // Subnormals are finite and tiny, so they pass both the finiteness and the range check.
    const auto v = floats({std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min()});
    EXPECT_NO_THROW(ka::validatePointSpan<float>(v, 2, 1, "points"));
}

TEST(ValidatePointSpan, ReadsOnlyTheFirstRowsTimesDimValues) {
    // With 2 rows of dim 2 only the first four values are read, so the NaN and infinity at
    // positions 4 and 5 matter only once rows becomes 3.
    const auto v = floats({1, 2, 3, 4, kNanF, kInfF});
    EXPECT_NO_THROW(ka::validatePointSpan<float>(v, 2, 2, "points"));
    EXPECT_THROW(ka::validatePointSpan<float>(v, 3, 2, "points"), std::invalid_argument);
}

TEST(ValidatePointSpan, ZeroRowsOrZeroDimPassWithNothingToCheck) {
    // A zero factor makes the size 0 even with kMax rows, so the empty span is long enough and
    // nothing is read.
    EXPECT_NO_THROW(ka::validatePointSpan<double>({}, 0, 3, "points"));
    EXPECT_NO_THROW(ka::validatePointSpan<double>({}, kMax, 0, "points"));
}

TEST(CheckedProducts, LargestValuesThatFit) {
    // (2^32 - 1)^2 = 2^64 - 2^33 + 1 is the largest square that fits in 64 bits.
    EXPECT_EQ(ka::checkedSquare((uint64_t{1} << 32) - 1, "n"), 18446744065119617025ull);
    EXPECT_EQ(ka::checkedSquare(0, "n"), 0u);
    EXPECT_EQ(ka::checkedMultiply(0, kMax, "n"), 0u);
    EXPECT_EQ(ka::checkedMultiply(kMax, 1, "n"), kMax);
    // Overflow from checkedMultiply is reported as invalid_argument, like the multiply message
    // case above.
    EXPECT_THROW(ka::checkedMultiply(kMax, 2, "n"), std::invalid_argument);
    EXPECT_EQ(ka::checkedShapeProduct(kMax, 0, "n"), 0u);
    // kMax is divisible by 3, so kMax / 3 * 3 is exactly kMax and fits.
    EXPECT_EQ(ka::checkedShapeProduct(kMax / 3, 3, "n"), kMax / 3 * 3);
}

TEST(ShapeMatchesCount, ProductMustEqualTheCount) {
    // A zero dimension gives product 0 and an empty shape gives product 1.
    EXPECT_TRUE(ka::shapeMatchesCount({1, 0}, 0));
    EXPECT_FALSE(ka::shapeMatchesCount({2, 2}, 6));
    EXPECT_TRUE(ka::shapeMatchesCount({2, 3}, 6));
    EXPECT_TRUE(ka::shapeMatchesCount({}, 1));
    EXPECT_FALSE(ka::shapeMatchesCount({uint64_t{1} << 32, uint64_t{1} << 32}, 0));  // overflows, not 0
    // Although 2^40 * 2^40 overflows, the zero dimension makes the product 0, so the shape
    // matches.
    EXPECT_TRUE(ka::shapeMatchesCount({uint64_t{1} << 40, uint64_t{1} << 40, 0}, 0));
}

}  // namespace
