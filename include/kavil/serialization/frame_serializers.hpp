#pragma once
// The general-purpose serializers: two framed layouts of this library's own
// design that only borrow the FlatBuffers and Apache Arrow names (no code of
// either project takes part), and the pass-through serializer.  All numbers in
// the frames are little-endian.
#include <cstddef>
#include <memory>

#include "kavil/serialization/serializer.hpp"

namespace kavil::serialization {

// A magic number, the version word of the context's schema version, an
// optional 32-bit payload length, and the payload: 12 header bytes either
// way.  The metadata wrapper puts a 32-bit text length and the metadata's
// one-line JSON in front of such a frame.
class FramedSerializer : public Serializer {
public:
    Result<Bytes> serialize(const uint8_t* data, size_t size, const SerializationContext& context) const final;
    Result<Bytes> serializeWithMetadata(const uint8_t* data, size_t size, const SchemaMetadata& metadata,
                                        const SerializationContext& context) const final;
    Result<Bytes> deserialize(const Bytes& data, const SerializationContext& context) const final;
    Result<std::pair<Bytes, SchemaMetadata>> deserializeWithMetadata(const Bytes& data,
                                                                     const SerializationContext& context) const final;

protected:
    struct Layout {
        const char* label;  // names the layout in failure messages
        const uint8_t* magic;
        size_t magicSize;  // 4 with a length field, 8 without
        bool recordsLength;
    };
    virtual const Layout& layout() const = 0;
};

// "1LBF", version word, 32-bit payload length, payload; bytes after the
// payload are ignored, and payloads above 0xFFFFFFFF bytes are refused.
class FlatBuffersSerializer final : public FramedSerializer {
public:
    std::string getFormatName() const override { return "FlatBuffers"; }
    SerializationFormat getFormat() const override { return SerializationFormat::FLATBUFFERS; }

private:
    const Layout& layout() const override;
};

// FF FF "ARROW0", version word, then the payload up to the end of the buffer:
// the frame records no length, so anything appended reads back as payload.
class ArrowSerializer final : public FramedSerializer {
public:
    std::string getFormatName() const override { return "Apache Arrow"; }
    SerializationFormat getFormat() const override { return SerializationFormat::ARROW; }

private:
    const Layout& layout() const override;
};

// Copies bytes unchanged in both directions and never fails; metadata is not
// written, and reading gives a fresh default record.  Format BINARY, name
// "BinaryPassthrough".  data may be null only when size is 0.
std::unique_ptr<Serializer> makeBinaryPassthroughSerializer();

}  // namespace kavil::serialization
