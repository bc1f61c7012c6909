// Options and point-buffer checks in their order, and Betti counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kavil/persistence/api.hpp"

using namespace kavil::persistence;

namespace {
// Non-finite values that reach the finiteness branches of both validators.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One table row: the two option values and the exact message expected, where a null message means
// validateOptions must succeed.
struct OptionCase {
    double radius;
    double tolerance;
    const char* message;  // nullptr: valid
};

class OptionsValidation : public ::testing::TestWithParam<OptionCase> {};

// Only the message of the first failing check is compared, so each row pins down which check runs
// before which.
TEST_P(OptionsValidation, FirstFailingCheckDecides) {
    const auto& c = GetParam();
    PersistenceOptions o;
    o.max_radius = c.radius;
    o.error_tolerance = c.tolerance;
    auto r = validateOptions(o);
    if (c.message == nullptr) {
        EXPECT_TRUE(r.isOk());
    } else {
        EXPECT_EQ(r.code(), PH_INVALID_INPUT);
        EXPECT_EQ(r.error().message, c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionsValidation,
    ::testing::Values(OptionCase{1.0, 1e-12, nullptr}, OptionCase{kInf, 0.0, nullptr}, OptionCase{-0.0, 0.0, nullptr},
                      OptionCase{-1.0, 1e-12, "persistence max_radius must be non-negative"},
                      OptionCase{kNaN, 1e-12, "persistence max_radius must be finite and non-negative"},
                      OptionCase{-kInf, 1e-12, "persistence max_radius must be finite and non-negative"},
                      OptionCase{1.0, -1e-3, "persistence error_tolerance must be finite and non-negative"},
                      OptionCase{1.0, kInf, "persistence error_tolerance must be finite and non-negative"},
                      OptionCase{-1.0, kNaN, "persistence max_radius must be non-negative"}));

// Each call breaks one check and passes every earlier one. Dimension 0 is reported even for an
// empty buffer, then emptiness, then 7 values not splitting into pairs (7 % 2 = 1), then the NaN
// coordinate.
TEST(PointBufferValidation, ChecksInOrder) {
    std::vector<double> seven(7, 0.0);
    EXPECT_EQ(validatePointBuffer({}, 0).error().message, "point dimension must be positive");
    EXPECT_EQ(validatePointBuffer({}, 2).error().message, "point buffer must not be empty");
    EXPECT_EQ(validatePointBuffer(seven, 2).error().message, "point buffer size must be divisible by point dimension");
    std::vector<double> bad{0.0, kNaN, 1.0, 2.0};
    EXPECT_EQ(validatePointBuffer(bad, 2).error().message, "point coordinates must be finite");
    EXPECT_EQ(validatePointBuffer(bad, 2).code(), PH_INVALID_INPUT);
    std::vector<double> ok{0.0, 1.0, 1.0, 2.0};
    EXPECT_TRUE(validatePointBuffer(ok, 2).isOk());
}

// The third value of each pair acts as its dimension, and the result has at least one slot. A
// finite pair widens the result without counting. The -3 pair neither counts nor widens, so
// dimensions 0, 2 and 0 give {2, 0, 1}.
TEST(BettiNumbers, CountsEssentialPairsAndWidensForFinitePairs) {
    EXPECT_EQ(bettiNumbers({}), (std::vector<uint64_t>{0}));
    std::vector<PersistencePair> pairs{{0.0, kInf, 0, -1, -1}, {0.5, 1.0, 1, -1, -1}};
    EXPECT_EQ(bettiNumbers(pairs), (std::vector<uint64_t>{1, 0}));
    pairs.pop_back();
    EXPECT_EQ(bettiNumbers(pairs), (std::vector<uint64_t>{1}));
    pairs.push_back({0.0, kInf, 2, -1, -1});
    pairs.push_back({0.0, kInf, -3, -1, -1});
    pairs.push_back({0.0, kInf, 0, -1, -1});
    EXPECT_EQ(bettiNumbers(pairs), (std::vector<uint64_t>{2, 0, 1}));
}
}  // namespace
