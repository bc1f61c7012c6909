/*
 * Compares kavil's text formatters with printf and with fixed strings. appendDouble must match %g,
 * and appendFixed must match %f in the classic locale. appendFixed must also stay unchanged when
 * both the global C++ locale and the C numeric locale use a decimal comma. appendJsonNumber writes
 * null for NaN and infinities, and appendJsonString escapes quotes, backslashes and control bytes.
 * appendMetricNameFragment replaces disallowed characters with underscores, and escapedInput keeps
 * well-formed UTF-8 while escaping other bytes as \xNN. printfForm, formatted and fixed each wrap
 * one formatter so the tests compare plain strings.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <string>

#include "kavil/core/text_format.hpp"

using namespace kavil;

namespace {

std::string printfForm(const char* format, double v) {
    // %f of the largest double gives 309 integer digits, a point and six decimals, so 512 bytes
    // hold any value with its sign.
    char buf[512];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string formatted(double v) {
    std::string s;
    text::appendDouble(s, v);
    return s;
}

std::string fixed(double v) {
    std::string s;
    text::appendFixed(s, v);
    return s;
}

// A locale whose numbers use a decimal comma and digit grouping, as a
// process-wide C++ locale could.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Grouping "\3" puts a separator every three digits, so a formatter that followed this locale
    // would write 1234.5 as 1.234,5.
    std::string do_grouping() const override { return "\3"; }
};

// Doubles of every magnitude: random bit patterns (subnormals included),
// plus the values where fixed notation is hardest.
std::vector<double> fixedCases() {
    // The hand-picked values sit near the sixth-decimal rounding step or near carries such as
    // 9.9999995, or are the extremes, subnormals and infinities.
    std::vector<double> v{0.0,
                          -0.0,
                          0.5,
                          0.0000005,
                          0.0000015,
                          0.0000025,
                          1e-7,
                          2.5e-6,
                          123456.7890125,
                          1e308,
                          -1e308,
                          1e22,
                          1e23,
                          9.9999995,
                          5e-324,
                          -5e-324,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::lowest(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    // A fixed seed keeps the same inputs on every run, so a failure can be reproduced.
    std::mt19937_64 rng(2024);
    for (int i = 0; i < 3000; ++i) {
        uint64_t bits = rng();
        double d;
        // Reusing random 64-bit patterns as doubles reaches every exponent, including subnormals
        // and infinities. NaNs are skipped here and checked on their own in the test.
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isnan(d)) v.push_back(d);
    }
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 20);
    // Decimal-scaled values, with magnitudes of about 1e-12 up to 1e21, cover the ordinary range
    // where the digit count after the point matters most.
    for (int i = 0; i < 2000; ++i) v.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
    return v;
}

}  // namespace

class DoubleForm : public ::testing::TestWithParam<double> {};

TEST_P(DoubleForm, MatchesPrintfG) { EXPECT_EQ(formatted(GetParam()), printfForm("%g", GetParam())); }

// These cases sit at %g's switches. 0.0001 stays plain while 0.00001 takes an exponent, and 123456
// fits six significant digits while 1234567 does not. 999999.5 rounds up to 1e+06.
INSTANTIATE_TEST_SUITE_P(Values, DoubleForm,
                         ::testing::Values(0.0, -0.0, 12.5, 0.5, 0.0001, 0.00001, 1234567.0, 123456.0, 999999.5, 1e-300,
                                           5e-324, 1.7976931348623157e308, -3.25, 100.0, 1e6, 0.1 + 0.2,
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()));

TEST(DoubleForm, RandomValuesMatchPrintfG) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (int i = 0; i < 5000; ++i) {
        const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
        // ASSERT stops at the first mismatch and prints the value that caused it.
        ASSERT_EQ(formatted(v), printfForm("%g", v)) << v;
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
    // JSON has no literal for NaN or infinity, so both become null, while finite numbers keep
    // their short form.
    EXPECT_EQ(s, "null,null,2.5");
}

TEST(FixedForm, MatchesPrintfFInTheClassicLocale) {
    for (const double v : fixedCases()) ASSERT_EQ(fixed(v), printfForm("%f", v)) << v;
    EXPECT_EQ(fixed(std::nan("")), printfForm("%f", std::nan("")));
    EXPECT_EQ(fixed(-std::nan("")), printfForm("%f", -std::nan("")));
    // 1e308 has 309 integer digits, plus a point and six decimals: 316 characters.
    EXPECT_EQ(fixed(1e308).size(), 309u + 7u);
    // The sign of negative zero is kept, as %f keeps it.
    EXPECT_EQ(fixed(-0.0), "-0.000000");
    EXPECT_EQ(fixed(2.0), "2.000000");
}

TEST(FixedForm, IgnoresTheGlobalLocale) {
    const std::vector<double> cases = fixedCases();
    std::vector<std::string> before;
    for (const double v : cases) before.push_back(fixed(v));
    // std::locale::global returns the previous locale so it can be restored. The new locale owns
    // the CommaPunct facet.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    // A C locale with a decimal comma too, where the machine has one.
    const std::string savedC = std::setlocale(LC_NUMERIC, nullptr);
    // setlocale returns null when the machine lacks that locale, and then the C locale is left as
    // it was.
    const bool haveComma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    std::vector<std::string> after;
    for (const double v : cases) after.push_back(fixed(v));
    // The probe is taken while the comma locale is active, so it shows whether printf really
    // switched.
    const std::string commaProbe = printfForm("%f", 0.5);
    std::setlocale(LC_NUMERIC, savedC.c_str());
    // Both locales are restored before any check, so a failure cannot leave other tests running
    // under the comma locale.
    std::locale::global(saved);
    EXPECT_EQ(before, after);
    if (haveComma) {
        EXPECT_EQ(commaProbe, "0,500000");
    }
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
    std::string s;
    // The length 15 keeps every byte of the literal, and the NUL is appended separately because a
    // C string would end at it.
    text::appendJsonString(s, std::string("a\"b\\c\n\t\r\b\f\x01\x1f\x7f\xc3\xa9", 15) + std::string(1, '\0'));
    EXPECT_EQ(s, "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");
}

TEST(JsonString, UpperCaseHexDigitsOnRequest) {
    std::string s;
    text::appendJsonString(s, "\x0b\x1f/", text::HexCase::Upper);
    EXPECT_EQ(s, "\"\\u000B\\u001F/\"");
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

// Letters, digits, ':' and '_' stay, and '.', ' ', '-' and '!' become '_'. A multibyte character
// becomes a single '_': "caf" plus one two-byte character gives "caf_", and a three-byte character
// followed by '!' gives two underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MetricName,
                         ::testing::Values(MetricCase{"kavil.tda", "kavil_tda"}, MetricCase{"a:b_C9", "a:b_C9"},
                                           MetricCase{"-5", "_5"}, MetricCase{"x y-z", "x_y_z"},
                                           MetricCase{"caf\xc3\xa9", "caf_"}, MetricCase{"\xe2\x82\xac!", "__"},
                                           MetricCase{"", ""}));

struct EscapeCase {
    std::string in;
    std::string out;
};

class EscapedInput : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedInput, KeepsValidUtf8AndEscapesEveryOtherByte) {
    EXPECT_EQ(text::escapedInput(GetParam().in), GetParam().out);
    std::string appended = "prefix: ";
    text::appendEscapedInput(appended, GetParam().in);
    // The appending form must give the same text and leave the existing prefix untouched.
    EXPECT_EQ(appended, "prefix: " + GetParam().out);
}

// Each rejected byte is escaped alone and checking resumes at the next byte, so in the case cut
// short by ASCII the '(' stays literal between two escapes. A NUL byte is escaped as \x00 as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapedInput,
    ::testing::Values(EscapeCase{"", ""}, EscapeCase{"data/x.npy", "data/x.npy"},
                      EscapeCase{"a\\x41", "a\\x41"},  // a backslash stays itself
                      EscapeCase{"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
                                 "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
                      EscapeCase{"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // U+FFFF, U+10FFFF
                      EscapeCase{"\xff", "\\xff"}, EscapeCase{"<\x80>", "<\\x80>"},
                      EscapeCase{"a\xc3", "a\\xc3"},                           // cut short at the end
                      EscapeCase{"\xe2\x28\xa1", "\\xe2(\\xa1"},               // cut short by ASCII
                      EscapeCase{"\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},  // overlong
                      EscapeCase{"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},           // overlong three bytes
                      EscapeCase{"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
                      EscapeCase{"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
                      EscapeCase{"\xf5\xbf", "\\xf5\\xbf"}, EscapeCase{"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
                      EscapeCase{std::string("a\0b", 3), "a\\x00b"}));
