/*
 * Tests the locale-independent text helpers behind error events. appendDouble must match printf's
 * %g on chosen, random, tiny, huge and infinite values and print NaN as nan, while
 * appendJsonNumber writes null for non-finite values. JSON strings escape quotes, backslashes and
 * control bytes but pass 0x7f and non-ASCII bytes through. Metric name fragments replace each
 * disallowed character with an underscore.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <random>
#include <string>

#include "kavil/error/error_event.hpp"
#include "kavil/error/text_format.hpp"

using namespace kavil::error;

namespace {

std::string printfG(double v) {
    // %g keeps six significant digits, so 64 bytes holds any double it prints.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string formatted(double v) {
    std::string s;
    text::appendDouble(s, v);
    return s;
}

// A locale whose numbers use a decimal comma and digit grouping, as a
// process-wide C++ locale could.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

}  // namespace

class DoubleForm : public ::testing::TestWithParam<double> {};

TEST_P(DoubleForm, MatchesPrintfG) { EXPECT_EQ(formatted(GetParam()), printfG(GetParam())); }

// Cases sit on %g's switch points: 0.0001 stays fixed but 0.00001 prints as 1e-05, 123456 stays
// fixed but 1234567 becomes 1.23457e+06, and 999999.5 rounds up into 1e+06.
INSTANTIATE_TEST_SUITE_P(Values, DoubleForm,
                         ::testing::Values(0.0, -0.0, 12.5, 0.5, 0.0001, 0.00001, 1234567.0, 123456.0, 999999.5,
                                           1e-300, 5e-324, 1.7976931348623157e308, -3.25, 100.0, 1e6, 0.1 + 0.2,
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()));

TEST(DoubleForm, RandomValuesMatchPrintfG) {
    // A fixed seed makes a failing value reproducible; ASSERT stops at the first mismatch and
    // prints it.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (int i = 0; i < 5000; ++i) {
        // Magnitudes range over roughly 1e-30 to 1e31, with both signs.
        const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
        ASSERT_EQ(formatted(v), printfG(v)) << v;
    }
}

TEST(DoubleForm, NanAndJsonNull) {
    EXPECT_EQ(formatted(std::nan("")), "nan");
    std::string s;
    text::appendJsonNumber(s, std::nan(""));
    s += ',';
    text::appendJsonNumber(s, -std::numeric_limits<double>::infinity());
    s += ',';
    text::appendJsonNumber(s, 2.5);
    // JSON has no literal for NaN or infinities, so both become null while finite values print as
    // numbers.
    EXPECT_EQ(s, "null,null,2.5");
}

TEST(DoubleForm, IgnoresTheGlobalLocale) {
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    ErrorEvent e;
    e.duration_ms = 1234.5;
    e.params_hash = 1234567;
    const std::string log = e.toStructuredLog();
    const std::string json = e.toJson();
    std::locale::global(saved);
    EXPECT_EQ(log, "error_code=0 operation= duration_ms=1234.5 error_message=\"\"");
    EXPECT_NE(json.find("\"params_hash\":1234567,"), std::string::npos);
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
    std::string s;
    // The NUL byte is added as its own one-character string so the input ends in it; the literal
    // part is exactly 15 bytes.
    text::appendJsonString(s, std::string("a\"b\\c\n\t\r\b\f\x01\x1f\x7f\xc3\xa9", 15) + std::string(1, '\0'));
    EXPECT_EQ(s, "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");
}

struct MetricCase {
    const char* in;
    const char* out;
};

class MetricName : public ::testing::TestWithParam<MetricCase> {};

TEST_P(MetricName, ReplacesInvalidCharacters) {
    std::string s;
    text::appendMetricNameFragment(s, GetParam().in);
    EXPECT_EQ(s, GetParam().out);
}

// Dots, hyphens and spaces become underscores while letters, digits, colons and underscores stay;
// each multi-byte UTF-8 character becomes a single underscore, so the two bytes after caf give
// one, and the three-byte character plus ! give two.
INSTANTIATE_TEST_SUITE_P(Cases, MetricName,
                         ::testing::Values(MetricCase{"kavil.tda", "kavil_tda"}, MetricCase{"a:b_C9", "a:b_C9"},
                                           MetricCase{"-5", "_5"}, MetricCase{"x y-z", "x_y_z"},
                                           MetricCase{"caf\xc3\xa9", "caf_"}, MetricCase{"\xe2\x82\xac!", "__"},
                                           MetricCase{"", ""}));

TEST(ErrorEventText, TimestampAndNegativeCodesRender) {
    ErrorEvent e;
    e.error_code = static_cast<kavil::optimization::ErrorCode>(-7);
    // The minimum and maximum int64 values and an out-of-range negative code must print as plain
    // decimals.
    e.timestamp_ns = -9223372036854775807LL - 1;
    e.window_end_ns = 9223372036854775807LL;
    EXPECT_EQ(e.toJson(),
              "{\"error_code\":-7,\"operation_name\":\"\",\"params_hash\":0,\"window_start_ns\":0,"
              "\"window_end_ns\":9223372036854775807,\"duration_ms\":0,\"error_message\":\"\","
              "\"recovery_reason\":\"\",\"timestamp_ns\":-9223372036854775808,\"metadata\":{}}");
    EXPECT_EQ(e.toStructuredLog(), "error_code=-7 operation= duration_ms=0 error_message=\"\"");
}

TEST(ErrorEventText, MetadataEntriesAreAllWritten) {
    ErrorEvent e;
    e.metadata = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    const std::string json = e.toJson();
    const std::string log = e.toStructuredLog();
    for (const char* item : {"\"a\":\"1\"", "\"b\":\"2\"", "\"c\":\"3\""}) EXPECT_NE(json.find(item), std::string::npos);
    for (const char* item : {" a=\"1\"", " b=\"2\"", " c=\"3\""}) EXPECT_NE(log.find(item), std::string::npos);
    // Two commas between three members, none trailing.
    const auto open = json.find("\"metadata\":{");
    // Skipping the 12 characters of "metadata":{ leaves the members and the two closing braces.
    const std::string object = json.substr(open + 12);
    EXPECT_EQ(std::count(object.begin(), object.end(), ','), 2);
    EXPECT_EQ(object.substr(object.size() - 2), "}}");
}
