// The FlatBuffers-named frame reader on any bytes: a frame it accepts hands
// back exactly the L bytes after the 12-byte header.
#include <cstddef>
#include <cstdint>

#include "frame_check.hpp"
#include "kavil/serialization/frame_serializers.hpp"

using namespace kavil::serialization;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto payload = kavil::fuzz::acceptedPayload(FlatBuffersSerializer(), data, size);
    if (!payload) return 0;
    const size_t length = size_t{data[8]} | size_t{data[9]} << 8 | size_t{data[10]} << 16 | size_t{data[11]} << 24;
    FUZZ_CHECK(length <= size - 12 && *payload == Bytes(data + 12, data + 12 + length));
    return 0;
}
