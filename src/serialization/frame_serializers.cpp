// The FlatBuffers- and Arrow-named frames, their metadata wrapper and the
// pass-through serializer.  Readers compare every length field with the bytes
// that remain (a subtraction in size_t, which cannot wrap) before they copy.
#include "kavil/serialization/frame_serializers.hpp"

#include <cstring>
#include <string_view>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/byte_stream.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/serialization/metadata_json.hpp"
#include "kavil/serialization/status_codes.hpp"

namespace kavil::serialization {

namespace {

constexpr uint8_t kFlatBuffersMagic[] = {0x31, 0x4C, 0x42, 0x46};  // "1LBF"
constexpr uint8_t kArrowMagic[] = {0xFF, 0xFF, 0x41, 0x52, 0x52, 0x4F, 0x57, 0x30};
// Both headers total twelve bytes: FlatBuffers has 4 magic bytes, a 4-byte version word and a
// 4-byte length; Arrow has 8 magic bytes and the version word.
constexpr size_t kFrameHeaderBytes = 12;
// Largest value a 32-bit length field can hold.
constexpr uint64_t kMaxLength32 = 0xFFFFFFFFu;

// One byte per component above an unread zero byte.  Components above 255
// are not masked and spill into their neighbours' bits; the word is kept
// as it is because stored frames carry it.
uint32_t versionWord(const SchemaVersion& v) { return ((v.major << 8 | v.minor) << 8 | v.patch) << 8; }

// Inverse of versionWord for components up to 255: version 1.2.3 is stored as 0x01020300 and reads
// back as 1, 2, 3; the low byte is ignored.
SchemaVersion fromVersionWord(uint32_t word) { return {word >> 24, (word >> 16) & 0xFF, (word >> 8) & 0xFF}; }

template <typename T>
Result<T> fail(int32_t status, std::string message) {
    return Result<T>::failure(status, std::move(message));
}

// Empty when a frame's stored version is compatible with the context's.
std::string versionMismatch(uint32_t word, const SerializationContext& context) {
    const SchemaVersion stored = fromVersionWord(word);
    if (stored.isCompatibleWith(context.schema_version)) return {};
    return "Schema version mismatch: expected " + context.schema_version.toString() + ", got " + stored.toString();
}

// A buffer of header + size bytes, its size checked before it is reserved.
Bytes reserveFrame(size_t header, size_t size) {
    const uint64_t total = checkedAdd<std::length_error>(header, size, "frame size overflows size_t");
    Bytes out;
    guardedAllocation(total, "the frame", [&] { out.reserve(total); });
    return out;
}

// Copies payload bytes with no header; metadata given to serialize is dropped, so reading with
// metadata returns a default SchemaMetadata. Reading returns a copy of the input unchanged.
class BinaryPassthroughSerializer final : public Serializer {
public:
    Result<Bytes> serialize(const uint8_t* data, size_t size, const SerializationContext&) const override {
        Bytes out = reserveFrame(0, size);
        bytes::appendBytes(out, {data, size});
        return Result<Bytes>::success(std::move(out));
    }
    Result<Bytes> serializeWithMetadata(const uint8_t* data, size_t size, const SchemaMetadata&,
                                        const SerializationContext& context) const override {
        return serialize(data, size, context);
    }
    Result<Bytes> deserialize(const Bytes& data, const SerializationContext&) const override {
        return Result<Bytes>::success(data);
    }
    Result<std::pair<Bytes, SchemaMetadata>> deserializeWithMetadata(
        const Bytes& data, const SerializationContext& context) const override {
        auto payload = deserialize(data, context);
        if (!payload.isOk()) return codeOnlyFailure<std::pair<Bytes, SchemaMetadata>>(payload);
        return Result<std::pair<Bytes, SchemaMetadata>>::success({payload.takeValue(), SchemaMetadata()});
    }
    std::string getFormatName() const override { return "BinaryPassthrough"; }
    SerializationFormat getFormat() const override { return SerializationFormat::BINARY; }
};

}  // namespace

// Writes the magic, the little-endian version word, for layouts that record it a 32-bit
// little-endian payload length, then the payload. Payloads above 2^32-1 bytes are refused only
// where the length is recorded; a null pointer is accepted only with an empty payload.
Result<Bytes> FramedSerializer::serialize(const uint8_t* data, size_t size, const SerializationContext& context) const {
    const Layout& frame = layout();
    if (frame.recordsLength && size > kMaxLength32)
        return fail<Bytes>(kStatusUnavailable, std::string("Invalid ") + frame.label + " data: too large");
    if (size != 0 && data == nullptr)
        return fail<Bytes>(kStatusUnavailable, std::string("Invalid ") + frame.label + " data: null payload");
    Bytes out = reserveFrame(kFrameHeaderBytes, size);
    bytes::appendBytes(out, {frame.magic, frame.magicSize});
    bytes::appendLittleEndian(out, versionWord(context.schema_version));
    if (frame.recordsLength) bytes::appendLittleEndian(out, static_cast<uint32_t>(size));
    bytes::appendBytesCheckingSignals(out, {data, size});
    return Result<Bytes>::success(std::move(out));
}

// Checks in order: at least twelve bytes, magic, version compatibility, then for recorded lengths
// that the length fits the remaining bytes. Bytes past the recorded length are ignored: a 20-byte
// FlatBuffers frame with length 5 returns bytes 12 to 16. Without a recorded length everything
// after the version word is payload.
Result<Bytes> FramedSerializer::deserialize(const Bytes& data, const SerializationContext& context) const {
    const Layout& frame = layout();
    if (data.size() < kFrameHeaderBytes)
        return fail<Bytes>(kStatusUnavailable, std::string("Invalid ") + frame.label + " data: too small");
    if (std::memcmp(data.data(), frame.magic, frame.magicSize) != 0)
        return fail<Bytes>(kStatusSchemaError, std::string("Invalid ") + frame.label + " magic number");
    // The twelve header bytes are there, so neither read below can fail.
    bytes::ByteReader in(data, frame.magicSize);
    uint32_t word = 0;
    in.read(word);
    if (auto mismatch = versionMismatch(word, context); !mismatch.empty())
        return fail<Bytes>(toStatusCode(SerializationErrorCode::INCOMPATIBLE_SCHEMA_VERSION), std::move(mismatch));
    // Default payload for layouts without a length field: all bytes after the version word.
    auto payload = in.rest();
    if (frame.recordsLength) {
        uint32_t length = 0;
        in.read(length);
        if (length > in.remaining())
            return fail<Bytes>(kStatusUnavailable, std::string("Invalid ") + frame.label + " data: size mismatch");
        payload = in.rest().first(length);
    }
    return Result<Bytes>::success(Bytes(payload.begin(), payload.end()));
}

// Wraps a complete frame: a 4-byte little-endian length of the JSON metadata, the JSON text, then
// the frame from serialize. The metadata size is checked before the frame is built, and a failed
// frame fails the whole call.
Result<Bytes> FramedSerializer::serializeWithMetadata(const uint8_t* data, size_t size, const SchemaMetadata& metadata,
                                                      const SerializationContext& context) const {
    const Bytes text = metadataToJson(metadata);
    if (text.size() > kMaxLength32)
        return fail<Bytes>(kStatusUnavailable, std::string("Invalid ") + layout().label + " metadata: too large");
    auto frame = serialize(data, size, context);
    if (!frame.isOk()) return codeOnlyFailure<Bytes>(frame);
    const Bytes& inner = frame.value();
    Bytes out = reserveFrame(4 + text.size(), inner.size());
    bytes::appendLittleEndian(out, static_cast<uint32_t>(text.size()));
    bytes::appendBytes(out, text);
    bytes::appendBytes(out, inner);
    return Result<Bytes>::success(std::move(out));
}

// Reads the metadata prefix, then passes the remaining bytes, copied into their own buffer because
// deserialize takes a Bytes, through deserialize. Metadata is parsed before the inner frame is
// checked and is discarded if that check fails.
Result<std::pair<Bytes, SchemaMetadata>> FramedSerializer::deserializeWithMetadata(
    const Bytes& data, const SerializationContext& context) const {
    using Out = std::pair<Bytes, SchemaMetadata>;
    bytes::ByteReader in(data);
    uint32_t textSize = 0;
    if (!in.read(textSize)) return fail<Out>(kStatusUnavailable, "Invalid data: too small for metadata");
    if (textSize > in.remaining()) return fail<Out>(kStatusUnavailable, "Invalid data: metadata size mismatch");
    SchemaMetadata metadata =
        metadataFromJson(std::string_view(reinterpret_cast<const char*>(in.rest().data()), textSize));
    in.skip(textSize);
    const auto rest = in.rest();
    const Bytes frame(rest.begin(), rest.end());
    auto payload = deserialize(frame, context);
    if (!payload.isOk()) return codeOnlyFailure<Out>(payload);
    return Result<Out>::success({payload.takeValue(), std::move(metadata)});
}

// FlatBuffers frames use a 4-byte magic and record the payload length.
const FramedSerializer::Layout& FlatBuffersSerializer::layout() const {
    static constexpr Layout kLayout{"FlatBuffers", kFlatBuffersMagic, sizeof kFlatBuffersMagic, true};
    return kLayout;
}

// Arrow frames use an 8-byte magic and carry no length, so the payload runs to the end of the
// data.
const FramedSerializer::Layout& ArrowSerializer::layout() const {
    static constexpr Layout kLayout{"Arrow", kArrowMagic, sizeof kArrowMagic, false};
    return kLayout;
}

// The caller owns the returned serializer.
std::unique_ptr<Serializer> makeBinaryPassthroughSerializer() {
    return std::make_unique<BinaryPassthroughSerializer>();
}

}  // namespace kavil::serialization
