// The Arrow-named frame on any bytes: the reader's answer is the one read off
// the layout by hand (magic, version, then the payload to the end), and any
// payload written reads back unchanged.
#include <cstddef>
#include <cstdint>

#include "frame_check.hpp"
#include "kavil/serialization/frame_serializers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kavil::fuzz::FrameLayout layout{"Arrow", {0xFF, 0xFF, 0x41, 0x52, 0x52, 0x4F, 0x57, 0x30}, false};
    kavil::fuzz::checkFrameReader(kavil::serialization::ArrowSerializer(), layout, data, size);
    return 0;
}
