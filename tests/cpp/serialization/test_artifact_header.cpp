/*
 * Exercise the PH5/PH6 metadata record, the extended artifact header built from it, and the option
 * readers that fill it. A record serializes to a block of at least 32 bytes. fitsExtendedHeader
 * and buildExtendedHeader pad that block with zeros to 128 bytes. writeExtendedArtifact then puts
 * four magic bytes and a length byte before it, and the payload and extension after it. On
 * reading, wholeHeaderLength and parseArtifactHeader check the magic, the length byte and the
 * bytes present before a cursor moves past the header. readU8Option, readBoolOption and
 * applyContextOptions turn text options into record fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/serialization/ph5ph6_artifact_header.hpp"
#include "kavil/serialization/ph5ph6_artifact_metadata.hpp"
#include "kavil/serialization/ph5ph6_context_options.hpp"

using namespace kavil::serialization;
using namespace kavil::serialization::artifact;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a default record with only the type and variant replaced; every other field keeps its
// default, which the byte counts below rely on.
PH5PH6ArtifactMetadata typed(const std::string& type, const std::string& variant = "") {
    PH5PH6ArtifactMetadata meta;
    meta.artifact_type = type;
    meta.algorithm_variant = variant;
    return meta;
}

// An extended artifact with the given header length byte and header bytes.
Bytes extended(uint8_t length, const Bytes& header, const Bytes& payload = {}) {
    // Four magic bytes and the length byte come first; the header and payload are appended as
    // given, so a length byte that disagrees with the header size can be built on purpose.
    Bytes out{0x32, 0x35, 0x48, 0x50, length};
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

TEST(ArtifactMetadata, DefaultBlockIsThirtyTwoKnownBytes) {
    // The default record's 32-byte block. It holds three little-endian 32-bit components for 1.1.0
    // and three for 1.0.0, then zero 16-bit lengths for the empty type and variant. A zero flag
    // byte, dimension 5 and a zero 16-bit extension count follow.
    const Bytes expected{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0};
    const PH5PH6ArtifactMetadata meta;
    EXPECT_EQ(meta.serializeMetadata(), expected);
    EXPECT_EQ(meta.metadataBlockSize(), 32u);
}

TEST(ArtifactMetadata, BlockSizeMatchesTheBlockAndRaisesTheSameErrors) {
    PH5PH6ArtifactMetadata meta = typed("CompactSummary", "default_value");
    meta.extension_fields = {"a", "", std::string(300, 'x')};
    EXPECT_EQ(meta.metadataBlockSize(), meta.serializeMetadata().size());
    // The 32 fixed bytes already hold each length prefix, so "CompactSummary" adds 14 and
    // "default_value" 13. Each extension field adds a 2-byte prefix plus its text: 3, 2 and 302.
    EXPECT_EQ(meta.metadataBlockSize(), 32u + 14 + 13 + 3 + 2 + 302);

    // Returns the length_error text from measuring or from writing the block, or "none", so both
    // paths can be compared on one record.
    const auto message = [](const PH5PH6ArtifactMetadata& m, bool measure) {
        try {
            if (measure)
                m.metadataBlockSize();
            else
                m.serializeMetadata();
        } catch (const std::length_error& e) {
            return std::string(e.what());
        }
        return std::string("none");
    };
    // The first offending item in writing order decides: the variant comes
    // before the extension count.
    PH5PH6ArtifactMetadata both = typed("t", std::string(65536, 'v'));
    // A 65536-entry list and a 65536-byte variant each exceed a 16-bit field by one. Shortening
    // the variant to 65535 lets the count error through. The last step restores the variant so the
    // second pass starts from the same record.
    both.extension_fields.assign(65536, "");
    for (bool measure : {true, false}) {
        EXPECT_EQ(message(both, measure), "PH5/PH6 metadata string exceeds uint16 length field");
        both.algorithm_variant.resize(65535);
        EXPECT_EQ(message(both, measure), "PH5/PH6 metadata extension field count exceeds uint16");
        both.algorithm_variant.resize(65536);
    }
}

TEST(ArtifactMetadata, FailedParseKeepsFieldsReadBeforeTheShortfall) {
    PH5PH6ArtifactMetadata source = typed("PH6", "hier");
    source.extension_fields = {"first", "second"};
    Bytes block = source.serializeMetadata();
    block.resize(block.size() - 3);  // the second field is cut

    PH5PH6ArtifactMetadata target;
    target.extension_fields = {"old"};
    target.deprecated_fields = {"kept"};
    // deserializeMetadata returns false yet keeps what it read before the cut. The type and the
    // first extension field land in the target, replacing the old list; deprecated_fields are not
    // written by the block and keep their value.
    EXPECT_FALSE(target.deserializeMetadata(block));
    EXPECT_EQ(target.artifact_type, "PH6");
    EXPECT_EQ(target.extension_fields, std::vector<std::string>{"first"});
    EXPECT_EQ(target.deprecated_fields, std::vector<std::string>{"kept"});
}

// fitsExtendedHeader is false for an empty type or a zero major in either version, even though
// those blocks are far below 128 bytes.
TEST(ArtifactHeader, FitsRequiresMajorsATypeAndAtMost128Bytes) {
    EXPECT_TRUE(fitsExtendedHeader(typed("X")));
    EXPECT_FALSE(fitsExtendedHeader(typed("")));
    PH5PH6ArtifactMetadata zeroMajor = typed("X");
    zeroMajor.schema_version.major = 0;
    EXPECT_FALSE(fitsExtendedHeader(zeroMajor));
    zeroMajor = typed("X");
    zeroMajor.min_compatible_version.major = 0;
    EXPECT_FALSE(fitsExtendedHeader(zeroMajor));

    // 32 + 1 + variant: exactly 128 bytes fits without padding, 129 does not.
    PH5PH6ArtifactMetadata edge = typed("X", std::string(95, 'v'));
    ASSERT_EQ(edge.metadataBlockSize(), 128u);
    EXPECT_TRUE(fitsExtendedHeader(edge));
    // At exactly 128 bytes no padding is added, so the built header equals the block.
    EXPECT_EQ(buildExtendedHeader(edge), edge.serializeMetadata());
    edge.algorithm_variant += 'v';
    EXPECT_FALSE(fitsExtendedHeader(edge));
    // buildExtendedHeader throws length_error for the 129-byte block; ADD_FAILURE fires if it
    // returns instead.
    try {
        buildExtendedHeader(edge);
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "PH5/PH6 metadata does not fit the extended header");
    }
}

TEST(ArtifactHeader, UnwritableBlockWritesOneErrorLine) {
    ::testing::internal::CaptureStderr();
    // A 65536-byte type cannot be written at all. fitsExtendedHeader reports false and prints the
    // block writer's length_error text once, prefixed by "error: ".
    const bool fits = fitsExtendedHeader(typed(std::string(65536, 't')));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fits);
    EXPECT_EQ(err, "error: PH5/PH6 metadata string exceeds uint16 length field\n");
}

TEST(ArtifactHeader, BuiltHeaderIsTheBlockPaddedWithZeros) {
    const PH5PH6ArtifactMetadata meta = typed("PH5PH6", "default");
    const Bytes header = buildExtendedHeader(meta);
    ASSERT_EQ(header.size(), 128u);
    const Bytes block = meta.serializeMetadata();
    // 45 bytes: the 32 fixed bytes plus 6 for "PH5PH6" and 7 for "default". Bytes 45 to 127 must
    // all be zero.
    ASSERT_EQ(block.size(), 45u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), header.begin()));
    EXPECT_TRUE(std::all_of(header.begin() + 45, header.end(), [](uint8_t b) { return b == 0; }));
}

TEST(ArtifactHeader, WrittenArtifactIsMagicLengthPaddedHeaderPayloadAndExtension) {
    // The block of type "X": the default block with the type's length 1 and its byte.
    Bytes expected{0x32, 0x35, 0x48, 0x50, 0x80,                       // magic, header length
                   1,    0,    0,    0,    1,    0, 0, 0, 0, 0, 0, 0,  // 1.1.0
                   1,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0,  // 1.0.0
                   1,    0,    'X',  0,    0,    0, 5, 0, 0};          // type, variant, flag, dimension, count
    // Pads the 38 written bytes (5 leading plus the 33-byte block) to 5 + 128 with zeros, then
    // appends payload 7, 8 and extension 9. Dropping the 9 gives the artifact written without an
    // extension.
    expected.resize(5 + 128, 0);
    expected.insert(expected.end(), {7, 8, 9});
    EXPECT_EQ(writeExtendedArtifact(typed("X"), Bytes{7, 8}, Bytes{9}), expected);
    expected.pop_back();
    EXPECT_EQ(writeExtendedArtifact(typed("X"), Bytes{7, 8}), expected);
    // A 96-byte variant makes a 129-byte block, so writing throws instead of producing a header.
    EXPECT_THROW(writeExtendedArtifact(typed("X", std::string(96, 'v')), Bytes{}), std::length_error);
}

TEST(ArtifactHeader, ParseAdvancesPastTheHeaderOnlyWhenItIsThere) {
    const Bytes block = typed("X").serializeMetadata();  // 33 bytes
    size_t cursor = kHeaderOffset;
    // The 33-byte header is followed by two payload bytes. The cursor ends at 38, five leading
    // bytes plus 33, pointing at the payload.
    auto meta = parseArtifactHeader(extended(33, block, {7, 7}), cursor);
    EXPECT_EQ(cursor, 38u);
    EXPECT_EQ(meta.artifact_type, "X");

    // Fewer bytes than the length byte announces, or a length below 32:
    // defaults, cursor unchanged.
    for (const auto& [length, data] : std::vector<std::pair<uint8_t, Bytes>>{
             {33, extended(33, Bytes(block.begin(), block.end() - 1))}, {31, extended(31, block)}}) {
        cursor = kHeaderOffset;
        meta = parseArtifactHeader(data, cursor);
        EXPECT_EQ(cursor, kHeaderOffset) << int(length);
        EXPECT_TRUE(meta.artifact_type.empty());
    }

    // A header of 32 bytes is present but cannot hold a type: the cursor
    // moves, the record stays default.
    Bytes cut(block.begin(), block.end() - 1);
    cursor = kHeaderOffset;
    meta = parseArtifactHeader(extended(32, cut), cursor);
    EXPECT_EQ(cursor, 37u);
    EXPECT_TRUE(meta.artifact_type.empty());
    // The default record from that read has an empty type, so it cannot pass fitsExtendedHeader.
    EXPECT_FALSE(fitsExtendedHeader(meta));
}

TEST(ArtifactHeader, WholeHeaderLengthNeedsTheMagicARangeAndEveryHeaderByte) {
    // A well-formed 32-byte header behind the legacy magic, whose first byte is 0x31 rather than
    // 0x32.
    Bytes legacy{0x31, 0x35, 0x48, 0x50, 32};
    legacy.resize(5 + 32, 0);
    // The length byte must lie in 32..128, and at least that many bytes must follow it. Extra
    // bytes after the header, as in 33 with 40, do not matter.
    const std::vector<std::pair<Bytes, std::optional<size_t>>> cases{
        {{}, std::nullopt},
        {{0x32, 0x35, 0x48, 0x50}, std::nullopt},
        {extended(32, {}), std::nullopt},
        {extended(32, Bytes(31, 0)), std::nullopt},
        {extended(32, Bytes(32, 0)), 32},
        {extended(33, Bytes(40, 0)), 33},
        {extended(128, Bytes(128, 0)), 128},
        {extended(31, Bytes(100, 0)), std::nullopt},
        {extended(129, Bytes(200, 0)), std::nullopt},
        {extended(255, Bytes(300, 0)), std::nullopt},
        {legacy, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(wholeHeaderLength(cases[i].first), cases[i].second) << i;
}

TEST(ArtifactHeader, ParseNeedsFiveBytesWhereverTheCursorStands) {
    // Inputs shorter than the magic plus length byte leave the cursor where it was, even at 100,
    // beyond the end of the data.
    for (size_t n = 0; n < 5; ++n) {
        const Bytes data(n, 0x80);
        for (size_t start : {size_t{0}, size_t{5}, size_t{100}}) {
            size_t cursor = start;
            const auto meta = parseArtifactHeader(data, cursor);
            EXPECT_EQ(cursor, start);
            EXPECT_TRUE(meta.artifact_type.empty());
        }
    }
}

struct U8Case {
    const char* text;
    int expected;  // -1: an error line and the current value (9)
};

class U8Option : public ::testing::TestWithParam<U8Case> {};

TEST_P(U8Option, ReadsLikeA32BitStrtoul) {
    const Options options{{"k", GetParam().text}};
    ::testing::internal::CaptureStderr();
    // The text is read like a 32-bit strtoul, then clamped to 255. Text with no number, or a value
    // past 32 bits, prints one error line and returns the current value 9.
    const int value = readU8Option(options, "k", 9);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (GetParam().expected < 0) {
        EXPECT_EQ(value, 9);
        // Exactly one line: it starts with "error: " and its only newline is the last character.
        EXPECT_TRUE(err.rfind("error: ", 0) == 0 && err.back() == '\n' && err.find('\n') == err.size() - 1) << err;
    } else {
        EXPECT_EQ(value, GetParam().expected);
        EXPECT_TRUE(err.empty()) << err;
    }
}

// "-1" wraps to 4294967295 and clamps to 255. "-4294967295" wraps to 2^32 - 4294967295 = 1, and
// "-4294967290" to 6. "0x10" stops at the x and gives 0, and leading blanks and trailing letters
// are skipped. 4294967296 is one past 32 bits and fails, as do texts with no digit.
INSTANTIATE_TEST_SUITE_P(Texts, U8Option,
                         ::testing::Values(U8Case{"7", 7}, U8Case{"255", 255}, U8Case{"256", 255}, U8Case{"400", 255},
                                           U8Case{"  \t12abc", 12}, U8Case{"+3", 3}, U8Case{"0x10", 0},
                                           U8Case{"007", 7}, U8Case{"4294967295", 255}, U8Case{"-0", 0},
                                           U8Case{"-1", 255}, U8Case{"-4294967295", 1}, U8Case{"-4294967290", 6},
                                           U8Case{"4294967296", -1}, U8Case{"-4294967296", -1},
                                           U8Case{"99999999999999999999999", -1}, U8Case{"abc", -1}, U8Case{"", -1},
                                           U8Case{"-", -1}, U8Case{" ", -1}, U8Case{"+-1", -1}));

TEST(ContextOptions, AbsentKeysKeepTheRecordAndPresentOnesApplyInOrder) {
    SerializationContext context(SerializationFormat::FLATBUFFERS, SchemaVersion(1, 7, 3));
    PH5PH6ArtifactMetadata meta = typed("T", "V");
    // With no options only min_compatible_version changes, to the context's 1.7.3; type, variant,
    // flag, dimension and extension fields keep their values.
    applyContextOptions(meta, context, true);
    EXPECT_EQ(meta.min_compatible_version, SchemaVersion(1, 7, 3));
    EXPECT_EQ(meta.artifact_type, "T");
    EXPECT_EQ(meta.algorithm_variant, "V");
    EXPECT_FALSE(meta.has_highdim_extension);
    EXPECT_EQ(meta.max_supported_dimension, 5);
    EXPECT_TRUE(meta.extension_fields.empty());

    context.options = {{"artifact_type", "X"},
                       {"algorithm_variant", ""},
                       {"has_highdim_extension", "True"},
                       {"max_supported_dimension", "6"},
                       {"extension_field", "f"}};
    // Set to true first, so reading "True" visibly writes false rather than leaving the field
    // alone.
    meta.has_highdim_extension = true;
    // The false argument keeps artifact_type from being applied; the call at the end with true
    // lets it through.
    applyContextOptions(meta, context, false);
    EXPECT_EQ(meta.artifact_type, "T");  // the type key is not allowed here
    // An empty variant text leaves "V" in place.
    EXPECT_EQ(meta.algorithm_variant, "V");
    EXPECT_FALSE(meta.has_highdim_extension);  // "True" is not one of the true texts
    EXPECT_EQ(meta.max_supported_dimension, 6);
    EXPECT_EQ(meta.extension_fields, std::vector<std::string>{"f"});
    applyContextOptions(meta, context, true);
    EXPECT_EQ(meta.artifact_type, "X");
    // extension_field appends on every call, so the second call leaves two copies.
    EXPECT_EQ(meta.extension_fields, (std::vector<std::string>{"f", "f"}));
}

TEST(ContextOptions, BoolTextsAreExact) {
    // Only these four texts count as true. Any other present text, including "True" and " 1",
    // gives false; only an absent key returns the default.
    for (const char* yes : {"1", "true", "TRUE", "yes"}) EXPECT_TRUE(readBoolOption({{"k", yes}}, "k", false)) << yes;
    for (const char* no : {"0", "false", "True", "YES", " 1", "", "on"})
        EXPECT_FALSE(readBoolOption({{"k", no}}, "k", true)) << no;
    EXPECT_TRUE(readBoolOption({}, "k", true));
}
