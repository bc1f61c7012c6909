/*
 * Checks the JSON writer and reader for schema metadata: the exact bytes of a default record, the
 * escaping and reading back of awkward strings, the strict key lookup findJsonStringValue, and the
 * lenient metadataFromJson, which keeps the default for each member it cannot read. The lookup
 * needs the literal text "key":" and takes the first hit, and metadataFromJson refuses a spaced
 * member the same way.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kavil/serialization/metadata_json.hpp"

using namespace kavil::serialization;

namespace {

// Turns the written bytes into a string so tests can compare and search text.
std::string textOf(const SchemaMetadata& meta) {
    const Bytes bytes = metadataToJson(meta);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(MetadataJson, DefaultRecordIs110Bytes) {
    const std::string text = textOf(SchemaMetadata());
    EXPECT_EQ(text,
              "{\"schema_name\":\"default\",\"version\":\"1.0.0\",\"min_compatible\":\"1.0.0\","
              "\"max_compatible\":\"1.0.0\",\"description\":\"\"}");
    // Five members and no whitespace: 25 bytes for the brace and name member with its comma, 18
    // for version, 25 for each compatibility member, 16 for description and 1 for the closing
    // brace make 110.
    EXPECT_EQ(text.size(), 110u);
}

TEST(MetadataJson, EscapesAndReadsBack) {
    SchemaMetadata meta;
    meta.schema_name = std::string("q\"b\\t\t\x01\x0b\x1f/\x7f\xc3\xa9", 13);
    // Length 11 keeps the embedded NUL, which would otherwise end the string after "nul".
    meta.description = std::string("nul\0end\b\f\n\r", 11);
    const std::string text = textOf(meta);
    EXPECT_NE(text.find("\"schema_name\":\"q\\\"b\\\\t\\t\\u0001\\u000B\\u001F/\x7f\xc3\xa9\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"description\":\"nul\\u0000end\\b\\f\\n\\r\""), std::string::npos) << text;
    const SchemaMetadata back = metadataFromJson(text);
    EXPECT_EQ(back.schema_name, meta.schema_name);
    EXPECT_EQ(back.description, meta.description);
}

struct FindCase {
    const char* name;
    std::string text;
    std::optional<std::string> value;
};

class FindJsonStringValue : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindJsonStringValue, DecodesOrRefuses) {
    EXPECT_EQ(findJsonStringValue(GetParam().text, "k"), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindJsonStringValue,
    ::testing::Values(FindCase{"plain", R"({"k":"abc"})", "abc"}, FindCase{"empty", R"({"k":""})", ""},
                      FindCase{"first_of_two", R"({"k":"1","k":"2"})", "1"},
                      FindCase{"escapes", R"({"k":"\"\/\\\b\f\n\r\t"})", "\"/\\\b\f\n\r\t"},
                      FindCase{"unicode_1_2_3_bytes", R"({"k":"\u0041\u00e9\u20AC"})", "A\xc3\xa9\xe2\x82\xac"},
                      FindCase{"raw_utf8", "{\"k\":\"\xc3\xa9\x7f\"}", "\xc3\xa9\x7f"},
                      FindCase{"space_after_colon", R"({"k": "abc"})", std::nullopt},
                      FindCase{"missing", R"({"j":"abc"})", std::nullopt},
                      FindCase{"shorter_than_pattern", "\"k", std::nullopt},
                      FindCase{"unterminated", R"({"k":"abc)", std::nullopt},
                      FindCase{"backslash_last", "{\"k\":\"ab\\", std::nullopt},
                      FindCase{"unknown_escape", R"({"k":"a\x"})", std::nullopt},
                      FindCase{"short_unicode", R"({"k":"\u12"})", std::nullopt},
                      FindCase{"unicode_at_end", "{\"k\":\"\\u00", std::nullopt},
                      FindCase{"bad_hex", R"({"k":"\u00G1"})", std::nullopt},
                      FindCase{"surrogate_low", R"({"k":"\uD800"})", std::nullopt},
                      FindCase{"surrogate_high", R"({"k":"\udfff"})", std::nullopt},
                      FindCase{"raw_control", "{\"k\":\"a\tb\"}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetadataJson, LenientReaderKeepsDefaults) {
    SchemaMetadata written;
    written.schema_name = "s";
    written.version = {1, 2, 3};
    // A foreign text, an empty one and a truncated one give the defaults.
    for (const std::string& text : {std::string(), std::string("not json"), textOf(written).substr(0, 17)}) {
        const SchemaMetadata back = metadataFromJson(text);
        EXPECT_EQ(back.schema_name, "default") << text;
        EXPECT_EQ(back.version, SchemaVersion(1, 0, 0));
    }
    // A bad member leaves only itself at its default.
    const SchemaMetadata back = metadataFromJson(
        R"({"schema_name": "spaced","version":"1.x","min_compatible":"1.2.3","max_compatible":"\uD834","description":"d"})");
    // The spaced name is not found and the surrogate is refused, so both fall back; "1.x" gives
    // 1.0.0, which here equals the default.
    EXPECT_EQ(back.schema_name, "default");
    EXPECT_EQ(back.version, SchemaVersion(1, 0, 0));
    EXPECT_EQ(back.min_compatible_version, SchemaVersion(1, 2, 3));
    EXPECT_EQ(back.max_compatible_version, SchemaVersion(1, 0, 0));
    EXPECT_EQ(back.description, "d");
}
