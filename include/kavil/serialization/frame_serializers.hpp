#pragma once
// The general-purpose serializers: two framed layouts of this library's own
// design that only borrow the FlatBuffers and Apache Arrow names (no code of
// either project takes part), and the pass-through serializer.  All numbers in
// the frames are little-endian.
#include <memory>

#include "kavil/serialization/serializer.hpp"

namespace kavil::serialization {

// "1LBF", version word, 32-bit payload length, payload; bytes after the
// payload are ignored.  serializeWithMetadata puts the metadata wrapper (a
// 32-bit length and the metadata's one-line JSON) in front of that frame.
class FlatBuffersSerializer final : public Serializer {
public:
    Result<Bytes> serialize(const uint8_t* data, size_t size, const SerializationContext& context) const override;
    Result<Bytes> serializeWithMetadata(const uint8_t* data, size_t size, const SchemaMetadata& metadata,
                                        const SerializationContext& context) const override;
    Result<Bytes> deserialize(const Bytes& data, const SerializationContext& context) const override;
    Result<std::pair<Bytes, SchemaMetadata>> deserializeWithMetadata(const Bytes& data,
                                                                     const SerializationContext& context) const override;
    std::string getFormatName() const override { return "FlatBuffers"; }
    SerializationFormat getFormat() const override { return SerializationFormat::FLATBUFFERS; }
};

// FF FF "ARROW0", version word, then the payload up to the end of the buffer:
// the frame records no length, so anything appended reads back as payload.
class ArrowSerializer final : public Serializer {
public:
    Result<Bytes> serialize(const uint8_t* data, size_t size, const SerializationContext& context) const override;
    Result<Bytes> serializeWithMetadata(const uint8_t* data, size_t size, const SchemaMetadata& metadata,
                                        const SerializationContext& context) const override;
    Result<Bytes> deserialize(const Bytes& data, const SerializationContext& context) const override;
    Result<std::pair<Bytes, SchemaMetadata>> deserializeWithMetadata(const Bytes& data,
                                                                     const SerializationContext& context) const override;
    std::string getFormatName() const override { return "Apache Arrow"; }
    SerializationFormat getFormat() const override { return SerializationFormat::ARROW; }
};

// Copies bytes unchanged in both directions and never fails; metadata is not
// written, and reading gives a fresh default record.  Format BINARY, name
// "BinaryPassthrough".  data may be null only when size is 0.
std::unique_ptr<Serializer> makeBinaryPassthroughSerializer();

}  // namespace kavil::serialization
