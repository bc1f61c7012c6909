/*
 * Checks SchemaVersion's strict parser, formatting, ordering and compatibility rule, and two parts
 * of SchemaMetadata: the string map with created_at in whole seconds and the clock-based creation
 * time. The parser takes exactly three dot-separated runs of ASCII decimal digits, each within
 * uint32_t once leading zeros are skipped, and for any other text returns 1.0.0 as a whole.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "kavil/serialization/schema_metadata.hpp"
#include "kavil/serialization/schema_version.hpp"

using kavil::serialization::SchemaMetadata;
using kavil::serialization::SchemaVersion;

struct ParseCase {
    std::string text;
    uint32_t major, minor, patch;
};

class SchemaVersionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SchemaVersionParse, GivesTheNumbersOrOneZeroZero) {
    const auto& c = GetParam();
    const SchemaVersion v = SchemaVersion::fromString(c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
}

// Leading zeros do not count toward the limit, so the 20-digit 00000000004294967295 still fits;
// 4294967296 is one past the uint32_t maximum in any field, and signs, spaces, a trailing newline,
// empty fields, a fourth field, an embedded NUL kept by the length 6, or non-ASCII bytes refuse
// the whole text.
INSTANTIATE_TEST_SUITE_P(
    Texts, SchemaVersionParse,
    ::testing::Values(ParseCase{"1.2.3", 1, 2, 3}, ParseCase{"0.0.0", 0, 0, 0}, ParseCase{"01.002.0003", 1, 2, 3},
                      ParseCase{"4294967295.4294967295.4294967295", 4294967295u, 4294967295u, 4294967295u},
                      ParseCase{"00000000004294967295.7.8", 4294967295u, 7, 8},
                      // Refused texts give 1.0.0, never the parts read before the fault.
                      ParseCase{"", 1, 0, 0}, ParseCase{"4294967296.9.9", 1, 0, 0},
                      ParseCase{"9.4294967296.9", 1, 0, 0}, ParseCase{"9.9.4294967296", 1, 0, 0},
                      ParseCase{"9.9.42949672950", 1, 0, 0}, ParseCase{"9.9", 1, 0, 0}, ParseCase{"9.9.9.9", 1, 0, 0},
                      ParseCase{"v9.9.9", 1, 0, 0}, ParseCase{" 9.9.9", 1, 0, 0}, ParseCase{"9.9.9\n", 1, 0, 0},
                      ParseCase{"9.-9.9", 1, 0, 0}, ParseCase{"+9.9.9", 1, 0, 0}, ParseCase{"9..9", 1, 0, 0},
                      ParseCase{"9.9.", 1, 0, 0}, ParseCase{".9.9", 1, 0, 0}, ParseCase{"9.9.9x", 1, 0, 0},
                      ParseCase{"9,9.9", 1, 0, 0}, ParseCase{std::string("9.9\0.9", 6), 1, 0, 0},
                      ParseCase{"\xd9\xa9.9.9", 1, 0, 0}));

TEST(SchemaVersion, LongTextsAreScannedOnce) {
    // A million leading zeros still give the number; a million significant
    // digits overflow at the eleventh.
    EXPECT_EQ(SchemaVersion::fromString(std::string(1000000, '0') + "7.8.9"), SchemaVersion(7, 8, 9));
    // SchemaVersion() equals 1.0.0, so this comparison means the text was refused.
    EXPECT_EQ(SchemaVersion::fromString(std::string(1000000, '9') + ".8.9"), SchemaVersion());
    // The same overflow in the patch field refuses the text too.
    EXPECT_EQ(SchemaVersion::fromString("1.2." + std::string(1000000, '1')), SchemaVersion());
}

TEST(SchemaVersion, FormatRoundTripsThroughTheParser) {
    for (const SchemaVersion v : {SchemaVersion(0, 0, 0), SchemaVersion(1, 10, 100), SchemaVersion(4294967295u, 0, 7)})
        EXPECT_EQ(SchemaVersion::fromString(v.toString()), v) << v.toString();
    // The largest fields print as plain decimal, with no padding or separators.
    EXPECT_EQ(SchemaVersion(4294967295u, 4294967295u, 4294967295u).toString(), "4294967295.4294967295.4294967295");
}

TEST(SchemaVersion, OrderIsLexicographicAndUnsigned) {
    EXPECT_LT(SchemaVersion(1, 9, 9), SchemaVersion(1, 10, 0));
    // Minor 4294967295 stays below the next major, so fields compare as unsigned values with major
    // first.
    EXPECT_LT(SchemaVersion(1, 4294967295u, 0), SchemaVersion(2, 0, 0));
    EXPECT_LT(SchemaVersion(1, 2, 3), SchemaVersion(1, 2, 4));
    EXPECT_FALSE(SchemaVersion(1, 2, 3) < SchemaVersion(1, 2, 3));
    EXPECT_EQ(SchemaVersion(), SchemaVersion(1, 0, 0));
}

// The cases show compatibility needs the same major and a minor at least the argument's, with
// patch ignored, so swapping the two versions can change the answer.
TEST(SchemaVersion, CompatibilityIgnoresPatchAndIsNotSymmetric) {
    EXPECT_TRUE(SchemaVersion(1, 3, 0).isCompatibleWith(SchemaVersion(1, 2, 9)));
    EXPECT_FALSE(SchemaVersion(1, 2, 9).isCompatibleWith(SchemaVersion(1, 3, 0)));
    EXPECT_TRUE(SchemaVersion(1, 2, 0).isCompatibleWith(SchemaVersion(1, 2, 7)));
    EXPECT_FALSE(SchemaVersion(2, 5, 0).isCompatibleWith(SchemaVersion(1, 0, 0)));
}

// created_at counts 100 ns ticks, 10,000,000 per second, and is divided toward zero: 19999999
// gives 1, -19999999 gives -1, -9999999 gives 0, and INT64_MIN, -9223372036854775808, gives
// -922337203685. The added custom field still leaves six entries.
TEST(SchemaMetadata, MapHoldsSixKeysWithWholeSecondsTruncatedTowardZero) {
    SchemaMetadata meta;
    meta.custom_fields["extra"] = "x";
    for (const auto& [ticks, seconds] : {std::pair<int64_t, std::string>{-19999999, "-1"},
                                         {19999999, "1"},
                                         {-9999999, "0"},
                                         {INT64_MIN, "-922337203685"}}) {
        meta.created_at = ticks;
        const auto map = meta.toMap();
        EXPECT_EQ(map.size(), 6u);
        EXPECT_EQ(map.at("created_at"), seconds);
    }
}

TEST(SchemaMetadata, DefaultReadsTheClockInHundredNanosecondTicks) {
    const auto before = std::chrono::system_clock::now();
    const SchemaMetadata meta;
    const auto after = std::chrono::system_clock::now();
    // Nanoseconds divided by 100 give the same tick unit; the one-tick slack covers rounding
    // between the clock reads and the stored value.
    const auto ticks = [](auto t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
    };
    EXPECT_GE(meta.created_at, ticks(before) - 1);
    EXPECT_LE(meta.created_at, ticks(after) + 1);
}
