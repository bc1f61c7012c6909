/*
 * Checks the name printed for each SerializationFormat value and the parse back from text, which
 * accepts exact names plus the lowercase aliases arrow and protobuf and gives FLATBUFFERS for
 * anything else.
 */
#include <gtest/gtest.h>

#include "kavil/serialization/serialization_format.hpp"

using namespace kavil::serialization;

struct FormatCase {
    int number;
    const char* text;
};

class FormatText : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatText, NamesAndParsesBack) {
    // Casting 5 and 255 makes values with no enumerator, and both are named Unknown.
    const auto format = static_cast<SerializationFormat>(GetParam().number);
    EXPECT_EQ(serializationFormatToString(format), GetParam().text);
    // Only 0 to 4 parse back, because Unknown parses to FLATBUFFERS.
    if (GetParam().number <= 4) {
        EXPECT_EQ(stringToSerializationFormat(GetParam().text), format);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatText,
                         ::testing::Values(FormatCase{0, "FlatBuffers"}, FormatCase{1, "Apache Arrow"},
                                           FormatCase{2, "JSON"}, FormatCase{3, "Binary"},
                                           FormatCase{4, "Protocol Buffers"}, FormatCase{5, "Unknown"},
                                           FormatCase{255, "Unknown"}));

TEST(FormatText, ShortNamesParseOtherTextsFallBack) {
    EXPECT_EQ(stringToSerializationFormat("arrow"), SerializationFormat::ARROW);
    EXPECT_EQ(stringToSerializationFormat("protobuf"), SerializationFormat::PROTOBUF);
    for (const char* text : {"Arrow", "ARROW", "Json", "JSONL", "Protobuf", "", "binary ", "Unknown"})
        EXPECT_EQ(stringToSerializationFormat(text), SerializationFormat::FLATBUFFERS) << text;
}
