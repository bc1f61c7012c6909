/*
 * Checks the two text forms of an error event, the JSON object and the structured log line. They
 * must not pick up a grouped, comma-decimal global locale. They must print the extreme 64-bit
 * timestamps and a negative error code in full, and write every metadata entry with commas only
 * between members.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <locale>
#include <string>

#include "kavil/error/error_event.hpp"

using namespace kavil::error;

namespace {

// A locale whose numbers use a decimal comma and digit grouping, as a
// process-wide C++ locale could.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // With grouping in threes, a formatter that followed this locale would write 1234567 as
    // 1.234.567 and 1234.5 as 1.234,5.
    std::string do_grouping() const override { return "\3"; }
};

}  // namespace

TEST(ErrorEventText, IgnoresTheGlobalLocale) {
    // std::locale::global returns the locale it replaces; it is put back before the checks, so
    // later tests run under the old one.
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

TEST(ErrorEventText, TimestampAndNegativeCodesRender) {
    ErrorEvent e;
    e.error_code = static_cast<kavil::optimization::ErrorCode>(-7);
    // INT64_MIN is written as -9223372036854775807 - 1 because 9223372036854775808 is too large
    // for a long long literal.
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
    for (const char* item : {"\"a\":\"1\"", "\"b\":\"2\"", "\"c\":\"3\""})
        EXPECT_NE(json.find(item), std::string::npos);
    for (const char* item : {" a=\"1\"", " b=\"2\"", " c=\"3\""}) EXPECT_NE(log.find(item), std::string::npos);
    // Two commas between three members, none trailing.
    const auto open = json.find("\"metadata\":{");
    // 12 is the length of "metadata":{, so the substring starts inside the metadata object; ending
    // in }} puts that object last in the event.
    const std::string object = json.substr(open + 12);
    EXPECT_EQ(std::count(object.begin(), object.end(), ','), 2);
    EXPECT_EQ(object.substr(object.size() - 2), "}}");
}
