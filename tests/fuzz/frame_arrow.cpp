// The Arrow-named frame reader on any bytes: a frame it accepts hands back
// everything after the 12-byte header.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "kavil/serialization/frame_serializers.hpp"

using namespace kavil::serialization;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes bytes(data, data + size);
    auto payload = ArrowSerializer().deserialize(bytes, SerializationContext());
    if (!payload.isOk()) return 0;
    FUZZ_CHECK(size >= 12);
    FUZZ_CHECK(payload.value() == Bytes(data + 12, data + size));
    return 0;
}
