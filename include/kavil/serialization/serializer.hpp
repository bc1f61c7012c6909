#pragma once
// The interface every byte layout of the serialization area implements.
// Implementations hold no data, so one instance serves any number of calls
// from any thread; failures come back as Results carrying a status code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kavil/core/result.hpp"
#include "kavil/serialization/schema_metadata.hpp"
#include "kavil/serialization/serialization_context.hpp"
#include "kavil/serialization/serialization_format.hpp"

namespace kavil::serialization {

using Bytes = std::vector<uint8_t>;

class Serializer {
public:
    virtual ~Serializer() = default;

    // The frame holding size bytes at data.
    virtual Result<Bytes> serialize(const uint8_t* data, size_t size, const SerializationContext& context) const = 0;

    // A frame that also carries metadata.
    virtual Result<Bytes> serializeWithMetadata(const uint8_t* data, size_t size, const SchemaMetadata& metadata,
                                                const SerializationContext& context) const = 0;

    // The payload of a frame written by serialize.
    virtual Result<Bytes> deserialize(const Bytes& data, const SerializationContext& context) const = 0;

    // The payload and metadata of a frame written by serializeWithMetadata.
    virtual Result<std::pair<Bytes, SchemaMetadata>> deserializeWithMetadata(
        const Bytes& data, const SerializationContext& context) const = 0;

    virtual std::string getFormatName() const = 0;
    virtual SerializationFormat getFormat() const = 0;
};

}  // namespace kavil::serialization
