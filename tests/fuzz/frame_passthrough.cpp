// The pass-through serializer's readers on any bytes: the input comes back
// unchanged, with default metadata.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "kavil/serialization/frame_serializers.hpp"

using namespace kavil::serialization;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes bytes(data, data + size);
    const auto serializer = makeBinaryPassthroughSerializer();
    // Both readers get a default-built context, and an empty input must succeed as well, with an
    // empty payload.
    auto payload = serializer->deserialize(bytes, SerializationContext());
    FUZZ_CHECK(payload.isOk() && payload.value() == bytes);
    // However the leading bytes look, none of them is taken as metadata: the first member must be
    // the whole input.
    auto wrapped = serializer->deserializeWithMetadata(bytes, SerializationContext());
    FUZZ_CHECK(wrapped.isOk() && wrapped.value().first == bytes);
    FUZZ_CHECK(wrapped.value().second.schema_name == "default" && wrapped.value().second.description.empty());
    return 0;
}
