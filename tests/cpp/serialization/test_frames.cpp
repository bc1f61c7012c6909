/*
 * Test the byte frames of FlatBuffersSerializer and ArrowSerializer, their metadata wrapper, and
 * the binary passthrough serializer. A FlatBuffers frame is a 4-byte magic, a 4-byte version word,
 * a 4-byte little-endian payload length and the payload. An Arrow frame has an 8-byte magic, the
 * version word and the payload, with no length. Readers check magic, then version, then length;
 * serializeWithMetadata puts a 4-byte text length and the metadataToJson text in front of a plain
 * frame. Magic and version failures use 0x401 and malformed input 0x501, while the passthrough
 * copies bytes unchanged.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kavil/serialization/frame_serializers.hpp"
#include "kavil/serialization/metadata_json.hpp"
#include "kavil/serialization/status_codes.hpp"

using namespace kavil::serialization;

namespace {

const Bytes kAbc = {'a', 'b', 'c'};
const SerializationContext kDefault;

// Context with only the version varied; the format passed here is never checked by the readers
// below.
SerializationContext at(uint32_t major, uint32_t minor, uint32_t patch) {
    return SerializationContext(SerializationFormat::FLATBUFFERS, SchemaVersion(major, minor, patch));
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Serializes the payload and returns the frame; a failed write is reported with its message.
Bytes framed(const Serializer& s, const Bytes& payload, const SerializationContext& context = SerializationContext()) {
    auto frame = s.serialize(payload.data(), payload.size(), context);
    EXPECT_TRUE(frame.isOk()) << frame.error().message;
    return frame.value();
}

// Pairs code and message so a single EXPECT_EQ checks both.
template <typename T>
std::pair<int32_t, std::string> failureOf(const kavil::Result<T>& r) {
    return {r.code(), r.message()};
}

// Any name other than the two frame formats gives the passthrough serializer.
std::unique_ptr<Serializer> make(const std::string& name) {
    if (name == "FlatBuffers") return std::make_unique<FlatBuffersSerializer>();
    if (name == "Arrow") return std::make_unique<ArrowSerializer>();
    return makeBinaryPassthroughSerializer();
}

}  // namespace

// Golden frames written out by hand from the byte layouts.
TEST(Frames, GoldenBytes) {
    const FlatBuffersSerializer flat;
    const ArrowSerializer arrow;
    // The default context writes version word 0, 0, 0, 1 for 1.0.0. As the 1.2.3 frame's 0, 3, 2,
    // 1 shows, byte 1 holds the patch, byte 2 the minor and byte 3 the major.
    EXPECT_EQ(framed(flat, kAbc), (Bytes{0x31, 0x4C, 0x42, 0x46, 0, 0, 0, 1, 3, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(framed(arrow, kAbc), (Bytes{0xFF, 0xFF, 'A', 'R', 'R', 'O', 'W', '0', 0, 0, 0, 1, 'a', 'b', 'c'}));
    EXPECT_EQ(framed(flat, kAbc, at(1, 2, 3)), (Bytes{0x31, 0x4C, 0x42, 0x46, 0, 3, 2, 1, 3, 0, 0, 0, 'a', 'b', 'c'}));
    // An empty Arrow frame is just magic and version word, 12 bytes.
    EXPECT_EQ(framed(arrow, {}, at(1, 2, 3)), (Bytes{0xFF, 0xFF, 'A', 'R', 'R', 'O', 'W', '0', 0, 3, 2, 1}));
    EXPECT_EQ(framed(flat, Bytes{}), (Bytes{0x31, 0x4C, 0x42, 0x46, 0, 0, 0, 1, 0, 0, 0, 0}));
    // A 300-byte payload: the length field is little-endian.
    const Bytes big(300, 7);
    const Bytes frame = framed(flat, big);
    // 300 is 0x012C, so the length bytes read 0x2C, 0x01, 0, 0.
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 12), (Bytes{0x2C, 0x01, 0, 0}));
}

// Components above 255 are not masked: they spill into the neighbouring
// bytes, and the stored word reads back as another version.
TEST(Frames, VersionWordIsLossyAbove255) {
    struct Case {
        // written is the version put into the frame; readBack is the version its word decodes to.
        SchemaVersion written, readBack;
    };
    // Each component has 8 bits, and a larger one spills into the next byte up. Minor 300 (0x12C)
    // sets the bit major 1 already sets and reads as 1.44.3. Patch 256 becomes minor 1, and major
    // 256 drops off the 32-bit word, giving 0.0.0.
    for (const auto& [written, readBack] : {Case{{1, 300, 3}, {1, 44, 3}}, Case{{2, 0, 256}, {2, 1, 0}},
                                            Case{{256, 0, 0}, {0, 0, 0}}, Case{{255, 255, 255}, {255, 255, 255}}}) {
        for (const auto& name : {"FlatBuffers", "Arrow"}) {
            const auto s = make(name);
            const Bytes frame = framed(*s, kAbc, SerializationContext(SerializationFormat::FLATBUFFERS, written));
            // One minor above the decoded version must be refused, and the message names the
            // decoded version, which shows what the word really holds.
            const SchemaVersion above(readBack.major, readBack.minor + 1, 0);
            const auto refused = s->deserialize(frame, SerializationContext(SerializationFormat::ARROW, above));
            EXPECT_EQ(failureOf(refused), std::make_pair(0x401, "Schema version mismatch: expected " +
                                                                    above.toString() + ", got " + readBack.toString()))
                << name;
            EXPECT_TRUE(s->deserialize(frame, SerializationContext(SerializationFormat::ARROW, readBack)).isOk());
        }
    }
}

class FramedLayout : public ::testing::TestWithParam<std::string> {};

TEST_P(FramedLayout, RoundTripsAndVersionRule) {
    const auto s = make(GetParam());
    // 70000 bytes needs more than 16 bits of length, so the round trip exercises the wider length
    // field.
    for (const Bytes& payload : {Bytes{}, kAbc, Bytes(70000, 0xAB)}) {
        auto back = s->deserialize(framed(*s, payload), kDefault);
        ASSERT_TRUE(back.isOk());
        EXPECT_EQ(back.value(), payload);
    }
    const Bytes frame = framed(*s, kAbc, at(1, 3, 0));
    // The major must match and the frame's minor must be at least the expected one; the patch is
    // ignored. So 1.2.0, 1.3.99 and 1.0.7 pass against a 1.3.0 frame, while 1.4.0, 2.0.0 and 0.3.0
    // fail.
    for (const auto& ok : {at(1, 2, 0), at(1, 3, 0), at(1, 3, 99), at(1, 0, 7)})
        EXPECT_EQ(s->deserialize(frame, ok).value(), kAbc);
    for (const auto& [context, text] : {std::make_pair(at(1, 4, 0), "1.4.0"), std::make_pair(at(2, 0, 0), "2.0.0"),
                                        std::make_pair(at(0, 3, 0), "0.3.0")})
        EXPECT_EQ(failureOf(s->deserialize(frame, context)),
                  std::make_pair(0x401, std::string("Schema version mismatch: expected ") + text + ", got 1.3.0"));
}

TEST_P(FramedLayout, NullPayloadOnlyWhenEmpty) {
    const auto s = make(GetParam());
    EXPECT_TRUE(s->serialize(nullptr, 0, kDefault).isOk());
    // The error text uses the short names FlatBuffers and Arrow, not getFormatName's "Apache
    // Arrow".
    EXPECT_EQ(failureOf(s->serialize(nullptr, 1, kDefault)),
              std::make_pair(0x501, "Invalid " + std::string(GetParam()) + " data: null payload"));
}

// Every strict prefix of a FlatBuffers frame is refused; an Arrow frame
// records no length, so its prefixes of 12 bytes or more are shorter payloads.
TEST_P(FramedLayout, EveryPrefixIsAnErrorOrAShorterPayload) {
    const auto s = make(GetParam());
    const bool arrow = GetParam() == "Arrow";
    // A 7-byte payload gives a 19-byte frame; every shorter prefix is tried.
    const Bytes frame = framed(*s, Bytes{1, 2, 3, 4, 5, 6, 7});
    for (size_t n = 0; n < frame.size(); ++n) {
        const Bytes prefix(frame.begin(), frame.begin() + n);
        const auto r = s->deserialize(prefix, kDefault);
        if (n < 12) {
            EXPECT_EQ(failureOf(r), std::make_pair(0x501, "Invalid " + GetParam() + " data: too small")) << n;
        } else if (arrow) {
            EXPECT_EQ(r.value(), Bytes(prefix.begin() + 12, prefix.end())) << n;
        } else {
            EXPECT_EQ(failureOf(r), std::make_pair(0x501, std::string("Invalid FlatBuffers data: size mismatch"))) << n;
        }
    }
}

// Metadata wrapper prefixes: below the text they are refused by the wrapper,
// below the inner header by the frame (code only).
TEST_P(FramedLayout, EveryWrapperPrefixIsAnErrorOrAShorterPayload) {
    const auto s = make(GetParam());
    SchemaMetadata meta;
    meta.schema_name = "prefixes";
    const Bytes payload{9, 8, 7};
    const Bytes wrapped = s->serializeWithMetadata(payload.data(), payload.size(), meta, kDefault).value();
    // End of the JSON text: four length bytes plus the text itself.
    const size_t textEnd = 4 + metadataToJson(meta).size();
    for (size_t n = 0; n < wrapped.size(); ++n) {
        const auto r = s->deserializeWithMetadata(Bytes(wrapped.begin(), wrapped.begin() + n), kDefault);
        if (n < 4) {
            EXPECT_EQ(failureOf(r), std::make_pair(0x501, std::string("Invalid data: too small for metadata")));
        } else if (n < textEnd) {
            EXPECT_EQ(failureOf(r), std::make_pair(0x501, std::string("Invalid data: metadata size mismatch")));
        } else if (GetParam() == "Arrow" && n >= textEnd + 12) {
            EXPECT_EQ(r.value().first, Bytes(payload.begin(), payload.begin() + (n - textEnd - 12)));
            EXPECT_EQ(r.value().second.schema_name, "prefixes");
        } else {
            EXPECT_EQ(failureOf(r), std::make_pair(0x501, std::string())) << n;
            // message() is empty here while error().message holds the code in decimal: 1281 is
            // 0x501.
            EXPECT_EQ(r.error().message, "1281");
        }
    }
}

TEST_P(FramedLayout, WrapperRoundTripCarriesFiveFields) {
    const auto s = make(GetParam());
    SchemaMetadata meta;
    meta.schema_name = "diagrams";
    meta.version = {1, 4, 2};
    meta.min_compatible_version = {1, 1, 0};
    meta.max_compatible_version = {1, 9, 9};
    meta.description = "tab\there";
    meta.created_at = 12345;
    meta.custom_fields = {{"k", "v"}};
    // Tick count before writing; the read-back creation time must not be earlier than this.
    const int64_t before = SchemaMetadata::nowTicks();
    const Bytes wrapped = s->serializeWithMetadata(kAbc.data(), kAbc.size(), meta, at(1, 2, 0)).value();
    const Bytes text = metadataToJson(meta);
    EXPECT_EQ(Bytes(wrapped.begin() + 4, wrapped.begin() + 4 + text.size()), text);
    // After the text comes exactly the frame serialize writes for the same payload and version.
    EXPECT_EQ(Bytes(wrapped.begin() + 4 + text.size(), wrapped.end()), framed(*s, kAbc, at(1, 2, 0)));
    const auto [payload, back] = s->deserializeWithMetadata(wrapped, at(1, 1, 0)).value();
    EXPECT_EQ(payload, kAbc);
    EXPECT_EQ(back.schema_name, "diagrams");
    EXPECT_EQ(back.version, SchemaVersion(1, 4, 2));
    EXPECT_EQ(back.min_compatible_version, SchemaVersion(1, 1, 0));
    EXPECT_EQ(back.max_compatible_version, SchemaVersion(1, 9, 9));
    EXPECT_EQ(back.description, "tab\there");
    // Neither the creation time nor the custom fields travel.
    EXPECT_GE(back.created_at, before);
    EXPECT_TRUE(back.custom_fields.empty());
    // The inner frame's failure is passed on by code only.
    const auto refused = s->deserializeWithMetadata(wrapped, at(1, 3, 0));
    EXPECT_EQ(failureOf(refused), std::make_pair(0x401, std::string()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FramedLayout, ::testing::Values("FlatBuffers", "Arrow"));

// Length fields near 2^32 against short buffers: a 32-bit "12 + L" would wrap
// and pass; the size_t subtraction refuses them.
TEST(Frames, HugeLengthFieldsAreRefusedWithoutReading) {
    const FlatBuffersSerializer flat;
    // Each length asks for more than the 3 payload bytes present. With 0xFFFFFFF4, 12 + L equals
    // 2^32 and would be 0 in 32-bit arithmetic.
    for (uint32_t length : {4u, 0xFFFFFFFFu, 0xFFFFFFF4u, 0x80000000u}) {
        Bytes frame = framed(flat, kAbc);
        // Rewrites the little-endian length field at bytes 8 to 11 of a valid 15-byte frame.
        for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<uint8_t>(length >> (8 * i));
        EXPECT_EQ(failureOf(flat.deserialize(frame, kDefault)),
                  std::make_pair(0x501, std::string("Invalid FlatBuffers data: size mismatch")))
            << length;
        // A 7-byte wrapper whose text length, the same huge value, far exceeds the 3 bytes after
        // it.
        Bytes wrapper{static_cast<uint8_t>(length),
                      static_cast<uint8_t>(length >> 8),
                      static_cast<uint8_t>(length >> 16),
                      static_cast<uint8_t>(length >> 24),
                      '{',
                      '}',
                      0};
        EXPECT_EQ(failureOf(flat.deserializeWithMetadata(wrapper, kDefault)),
                  std::make_pair(0x501, std::string("Invalid data: metadata size mismatch")));
    }
}

TEST(Frames, CheckOrderAndTrailingBytes) {
    const FlatBuffersSerializer flat;
    const ArrowSerializer arrow;
    // Magic, then version, then length: a bad length is reported only after both passed.
    Bytes bad = framed(flat, kAbc, at(1, 5, 0));
    // Byte 8 is the low length byte, so 200 announces more payload than the 3 bytes present.
    bad[8] = 200;
    EXPECT_EQ(flat.deserialize(bad, at(1, 6, 0)).message(), "Schema version mismatch: expected 1.6.0, got 1.5.0");
    EXPECT_EQ(flat.deserialize(bad, at(1, 5, 0)).message(), "Invalid FlatBuffers data: size mismatch");
    // With the first magic byte changed, the magic error is reported ahead of the version
    // mismatch.
    bad[0] = 0x32;
    EXPECT_EQ(failureOf(flat.deserialize(bad, at(1, 6, 0))),
              std::make_pair(0x401, std::string("Invalid FlatBuffers magic number")));
    // Each reader refuses the other's frame by its magic.
    EXPECT_EQ(failureOf(flat.deserialize(framed(arrow, kAbc), kDefault)),
              std::make_pair(0x401, std::string("Invalid FlatBuffers magic number")));
    EXPECT_EQ(failureOf(arrow.deserialize(framed(flat, kAbc), kDefault)),
              std::make_pair(0x401, std::string("Invalid Arrow magic number")));
    // An 11-byte input is too small whatever it holds.
    const Bytes whole = framed(flat, kAbc);
    EXPECT_EQ(flat.deserialize(Bytes(whole.begin(), whole.begin() + 11), kDefault).message(),
              "Invalid FlatBuffers data: too small");
    // Trailing bytes: ignored by FlatBuffers, part of the payload for Arrow.
    const Bytes tail{0xEE, 0xFF};
    // FlatBuffers takes only the announced 3 bytes; Arrow, having no length, returns everything
    // after byte 12.
    EXPECT_EQ(flat.deserialize(concat(framed(flat, kAbc), tail), kDefault).value(), kAbc);
    EXPECT_EQ(arrow.deserialize(concat(framed(arrow, kAbc), tail), kDefault).value(), concat(kAbc, tail));
}

TEST(Frames, FlatBuffersPayloadAbove32BitsIsRefusedBeforeReading) {
    const FlatBuffersSerializer flat;
    const uint8_t one = 1;
    // The size is checked before any byte is read, so a one-byte buffer serves.
    const size_t tooLarge = size_t{1} << 32;
    EXPECT_EQ(failureOf(flat.serialize(&one, tooLarge, kDefault)),
              std::make_pair(0x501, std::string("Invalid FlatBuffers data: too large")));
    // Even with null data the size error comes first, so the size is checked before the null
    // check.
    EXPECT_EQ(failureOf(flat.serialize(nullptr, tooLarge, kDefault)),
              std::make_pair(0x501, std::string("Invalid FlatBuffers data: too large")));
    // Through the metadata wrapper only the code 0x501 reaches the result.
    EXPECT_EQ(failureOf(flat.serializeWithMetadata(&one, tooLarge, {}, kDefault)),
              std::make_pair(0x501, std::string()));
}

TEST(Frames, PassthroughCopiesBothWays) {
    const auto pass = makeBinaryPassthroughSerializer();
    EXPECT_EQ(pass->getFormatName(), "BinaryPassthrough");
    EXPECT_EQ(pass->getFormat(), SerializationFormat::BINARY);
    // Format 9, version 7.7.7 and an unknown option: the passthrough ignores all of them.
    SerializationContext odd(static_cast<SerializationFormat>(9), SchemaVersion(7, 7, 7));
    odd.options["x"] = "y";
    for (const Bytes& data : {Bytes{}, kAbc, framed(FlatBuffersSerializer(), kAbc)}) {
        EXPECT_EQ(framed(*pass, data, odd), data);
        EXPECT_EQ(pass->deserialize(data, odd).value(), data);
        SchemaMetadata meta;
        meta.schema_name = "ignored";
        EXPECT_EQ(pass->serializeWithMetadata(data.data(), data.size(), meta, odd).value(), data);
        const auto [payload, back] = pass->deserializeWithMetadata(data, odd).value();
        EXPECT_EQ(payload, data);
        // The metadata read back is the default, name "default" at 1.0.0, whatever was passed when
        // writing.
        EXPECT_EQ(back.schema_name, "default");
        EXPECT_EQ(back.version, SchemaVersion(1, 0, 0));
    }
    EXPECT_TRUE(pass->serialize(nullptr, 0, odd).value().empty());
}

TEST(Frames, NamesAndFormatsAreTheSameForEveryInstance) {
    // Repeated on fresh objects to show the values do not depend on any instance.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(FlatBuffersSerializer().getFormatName(), "FlatBuffers");
        EXPECT_EQ(FlatBuffersSerializer().getFormat(), SerializationFormat::FLATBUFFERS);
        EXPECT_EQ(ArrowSerializer().getFormatName(), "Apache Arrow");
        EXPECT_EQ(ArrowSerializer().getFormat(), SerializationFormat::ARROW);
    }
}

// Random and mutated inputs for every reader: a result or an error, never an
// out-of-bounds read (this matters most under AddressSanitizer).
TEST(Frames, ArbitraryBytesGiveAResultOrAnError) {
    const FlatBuffersSerializer flat;
    const ArrowSerializer arrow;
    // Fixed seed so any failing round repeats exactly.
    std::mt19937 rng(20240607);
    const Bytes seeds[] = {framed(flat, kAbc), framed(arrow, kAbc),
                           flat.serializeWithMetadata(kAbc.data(), 3, SchemaMetadata(), kDefault).value(),
                           arrow.serializeWithMetadata(kAbc.data(), 3, SchemaMetadata(), kDefault).value()};
    for (int round = 0; round < 4000; ++round) {
        // Rounds cycle through the four seeds: two plain frames and two metadata wrappers.
        Bytes input = seeds[round % 4];
        // Every third round cuts the input to a random length, possibly zero, before 1 to 4 random
        // bytes are overwritten.
        if (round % 3 == 0) input.resize(rng() % (input.size() + 1));
        for (int k = 0, flips = 1 + rng() % 4; k < flips && !input.empty(); ++k)
            input[rng() % input.size()] = static_cast<uint8_t>(rng());
        for (const Serializer* s : {static_cast<const Serializer*>(&flat), static_cast<const Serializer*>(&arrow)}) {
            const auto plain = s->deserialize(input, kDefault);
            if (plain.isOk()) {
                // A successful read can never return more bytes than it was given.
                EXPECT_LE(plain.value().size(), input.size());
            }
            const auto wrapped = s->deserializeWithMetadata(input, kDefault);
            if (wrapped.isOk()) {
                EXPECT_LE(wrapped.value().first.size(), input.size());
            }
        }
    }
}
