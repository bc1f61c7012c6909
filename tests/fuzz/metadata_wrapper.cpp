// The metadata wrapper around both frames on any bytes.  What it accepts is
// the inner frame's payload and the metadata read from the text, and writing
// both again gives a wrapper that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "kavil/serialization/frame_serializers.hpp"
#include "kavil/serialization/metadata_json.hpp"

using namespace kavil::serialization;

namespace {

bool sameFields(const SchemaMetadata& a, const SchemaMetadata& b) {
    return a.schema_name == b.schema_name && a.description == b.description && a.version == b.version &&
           a.min_compatible_version == b.min_compatible_version && a.max_compatible_version == b.max_compatible_version;
}

void check(const Serializer& serializer, const uint8_t* data, size_t size) {
    const SerializationContext context;
    auto read = serializer.deserializeWithMetadata(Bytes(data, data + size), context);
    if (!read.isOk()) return;
    const auto& [payload, metadata] = read.value();
    FUZZ_CHECK(size >= 4);
    const size_t textSize = size_t{data[0]} | size_t{data[1]} << 8 | size_t{data[2]} << 16 | size_t{data[3]} << 24;
    FUZZ_CHECK(textSize <= size - 4);
    const std::string_view text(reinterpret_cast<const char*>(data) + 4, textSize);
    FUZZ_CHECK(sameFields(metadata, metadataFromJson(text)));
    auto inner = serializer.deserialize(Bytes(data + 4 + textSize, data + size), context);
    FUZZ_CHECK(inner.isOk() && inner.value() == payload);

    auto written = serializer.serializeWithMetadata(payload.data(), payload.size(), metadata, context);
    FUZZ_CHECK(written.isOk());
    auto again = serializer.deserializeWithMetadata(written.value(), context);
    FUZZ_CHECK(again.isOk() && again.value().first == payload && sameFields(again.value().second, metadata));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check(FlatBuffersSerializer(), data, size);
    check(ArrowSerializer(), data, size);
    return 0;
}
