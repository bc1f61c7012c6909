// The Arrow-named frame reader on any bytes: a frame it accepts hands back
// everything after the 12-byte header.
#include <cstddef>
#include <cstdint>

#include "frame_check.hpp"
#include "kavil/serialization/frame_serializers.hpp"

using namespace kavil::serialization;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto payload = kavil::fuzz::acceptedPayload(ArrowSerializer(), data, size);
    FUZZ_CHECK(!payload || *payload == Bytes(data + 12, data + size));
    return 0;
}
