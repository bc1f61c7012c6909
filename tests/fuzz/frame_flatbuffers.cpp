// The FlatBuffers-named frame on any bytes: the reader's answer is the one
// read off the layout by hand (magic, version, 32-bit length, payload), and
// any payload written reads back unchanged.
#include <cstddef>
#include <cstdint>

#include "frame_check.hpp"
#include "kavil/serialization/frame_serializers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kavil::fuzz::FrameLayout layout{"FlatBuffers", {0x31, 0x4C, 0x42, 0x46}, true};
    kavil::fuzz::checkFrameReader(kavil::serialization::FlatBuffersSerializer(), layout, data, size);
    return 0;
}
