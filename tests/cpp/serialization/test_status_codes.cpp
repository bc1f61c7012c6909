/*
 * Tests how SerializationErrorCode values map to numeric status codes, the named status constants,
 * and the exception text that valueOrThrow builds. A parameter table lists codes and their
 * expected statuses, including values far outside the named ones. valueOrThrow returns a success's
 * value. On failure it throws runtime_error holding the prefix plus either the message or, when
 * the message is empty, the code in decimal. A small Serializer subclass, driven through a base
 * pointer, shows codeOnlyFailure carrying an inner failure's code into a Result of another type.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/serialization/serializer.hpp"
#include "kavil/serialization/status_codes.hpp"

using kavil::Result;
using namespace kavil::serialization;

// code is cast to SerializationErrorCode before mapping, so values the enum does not name can
// still be tested; status is what toStatusCode must return.
struct StatusCase {
    int32_t code;
    int32_t status;
};

class StatusCode : public ::testing::TestWithParam<StatusCase> {};

// On a mismatch the code is printed in hex, the same notation the table uses, so the failing row
// can be found.
TEST_P(StatusCode, MapsEveryValueMemberOrNot) {
    EXPECT_EQ(toStatusCode(static_cast<SerializationErrorCode>(GetParam().code)), GetParam().status)
        << std::hex << GetParam().code;
}

// Zero maps to zero. Every other code maps to 0x101, 0x401 or 0x501. Codes with no entry of their
// own, such as 1, -1, INT32_MIN and 0x7FFF0000, are expected to give 0x101.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusCode,
    ::testing::Values(StatusCase{0, 0}, StatusCase{0x10000, 0x401}, StatusCase{0x10001, 0x401},
                      StatusCase{0x10002, 0x401}, StatusCase{0x10003, 0x501}, StatusCase{0x10004, 0x101},
                      StatusCase{0x20000, 0x501}, StatusCase{0x20001, 0x501}, StatusCase{0x20002, 0x101},
                      StatusCase{0x30000, 0x101}, StatusCase{0x30001, 0x101}, StatusCase{0x30002, 0x101},
                      StatusCase{0x40000, 0x401}, StatusCase{0x40001, 0x401}, StatusCase{0x40002, 0x401},
                      StatusCase{0x40003, 0x101}, StatusCase{0x50000, 0x401}, StatusCase{0x50002, 0x401},
                      StatusCase{0x60000, 0x101}, StatusCase{1, 0x101}, StatusCase{-1, 0x101},
                      StatusCase{INT32_MIN, 0x101}, StatusCase{0x7FFF0000, 0x101}));

// 257, 1025 and 1281 are 0x101, 0x401 and 0x501, the statuses the parameter table expects.
TEST(StatusCode, StatusNumbersAreThoseOfTheErrorCodeNumbering) {
    EXPECT_EQ(kStatusReadError, 257);
    EXPECT_EQ(kStatusSchemaError, 1025);
    EXPECT_EQ(kStatusUnavailable, 1281);
}

TEST(ValueOrThrow, FailureTextIsPrefixAndMessageOrDecimalCode) {
    auto ok = Result<std::vector<uint8_t>>::success({1, 2, 3});
    EXPECT_EQ(valueOrThrow(std::move(ok), "unused: "), (std::vector<uint8_t>{1, 2, 3}));

    // Returns the thrown text, or "no exception" if valueOrThrow returned normally, so both
    // outcomes can be compared as strings.
    const auto textOf = [](Result<bool> r) {
        try {
            valueOrThrow(std::move(r), "Round-trip test failed: ");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(textOf(Result<bool>::failure(0x101, "Invalid FlatBuffers magic number")),
              "Round-trip test failed: Invalid FlatBuffers magic number");
    // A code-only failure passes the inner code on and drops the inner message.
    const auto inner = Result<std::vector<uint8_t>>::failure(0x501, "inner text");
    // The inner failure's code 0x501 is kept and its message is dropped. With no message, the
    // thrown text falls back to the decimal code: 0x501 gives "1281".
    const auto passed = codeOnlyFailure<bool>(inner);
    EXPECT_EQ(passed.code(), 0x501);
    EXPECT_TRUE(passed.message().empty());
    EXPECT_EQ(textOf(passed), "Round-trip test failed: 1281");
}

TEST(ValueOrThrow, SuccessIsReadFromTheCodeAlone) {
    // A non-zero code is a failure even with an empty message.
    EXPECT_THROW(valueOrThrow(Result<int>::failure(0x401, ""), "p: "), std::runtime_error);
    // The call is repeated to read the text. 0x401 with an empty message gives the prefix plus
    // "1025".
    try {
        valueOrThrow(Result<int>::failure(0x401, ""), "p: ");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "p: 1025");
    }
}

// A minimal implementation proves the interface can be implemented and used
// through a base pointer, as the manager holds its serializers.
class EchoSerializer final : public Serializer {
public:
    // Copies the input bytes into the frame, and deserialize returns its input, so a round trip
    // gives back the payload.
    Result<Bytes> serialize(const uint8_t* data, size_t size, const SerializationContext&) const override {
        return Result<Bytes>::success(Bytes(data, data + size));
    }
    Result<Bytes> serializeWithMetadata(const uint8_t*, size_t, const SchemaMetadata&,
                                        const SerializationContext&) const override {
        return Result<Bytes>::failure(toStatusCode(SerializationErrorCode::METADATA_MISSING), "no metadata");
    }
    Result<Bytes> deserialize(const Bytes& data, const SerializationContext&) const override {
        return Result<Bytes>::success(data);
    }
    Result<std::pair<Bytes, SchemaMetadata>> deserializeWithMetadata(
        const Bytes& data, const SerializationContext& context) const override {
        // The empty-metadata call always fails with METADATA_MISSING's status, and only that code
        // is passed on. The test expects code 0x401 and the error message "1025".
        const auto inner = serializeWithMetadata(data.data(), data.size(), {}, context);
        return codeOnlyFailure<std::pair<Bytes, SchemaMetadata>>(inner);
    }
    std::string getFormatName() const override { return "Echo"; }
    SerializationFormat getFormat() const override { return SerializationFormat::BINARY; }
};

TEST(Serializer, ImplementationsAreUsedThroughTheInterface) {
    std::unique_ptr<Serializer> serializer = std::make_unique<EchoSerializer>();
    const SerializationContext context;
    const uint8_t payload[] = {9, 8, 7};
    auto frame = serializer->serialize(payload, 3, context);
    ASSERT_TRUE(frame.isOk());
    EXPECT_EQ(serializer->deserialize(frame.value(), context).value(), (Bytes{9, 8, 7}));
    const auto failed = serializer->deserializeWithMetadata(frame.value(), context);
    EXPECT_EQ(failed.code(), 0x401);
    EXPECT_EQ(failed.error().message, "1025");
    // A default-constructed context is checked for FLATBUFFERS, version 1.0.0 and no options.
    EXPECT_EQ(context.format, SerializationFormat::FLATBUFFERS);
    EXPECT_EQ(context.schema_version, SchemaVersion(1, 0, 0));
    EXPECT_TRUE(context.options.empty());
}
