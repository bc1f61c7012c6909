// The framed serializers, stopped by a pending signal as they copy a large
// payload: Interrupted and no frame; run again, the frame of an undisturbed
// call.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stopped_call.hpp"
#include "kavil/serialization/frame_serializers.hpp"

using kavil::testing::StoppedCall;
using kavil::testing::StoppedCallCase;
using namespace kavil::serialization;

namespace {

// 40 MiB: three blocks of the copy.
template <typename Frame>
StoppedCall serializeCall() {
    auto payload = std::make_shared<Bytes>(size_t{40} << 20);
    for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<uint8_t>(i * 131 + (i >> 20));
    return {[payload] {
                const Frame serializer;
                auto frame = serializer.serialize(payload->data(), payload->size(), SerializationContext());
                EXPECT_TRUE(frame.isOk());
                const Bytes& bytes = frame.value();
                return kavil::testing::bytesDigest(bytes.data(), bytes.size());
            },
            [] { return std::vector<double>{}; }};
}

class StoppedSerialization : public ::testing::TestWithParam<StoppedCallCase> {};

}  // namespace

TEST_P(StoppedSerialization, ThrowsInterruptedAndReturnsNoFrame) {
    kavil::testing::expectStoppedCallLeavesNothing(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Calls, StoppedSerialization,
                         ::testing::Values(StoppedCallCase{"FlatBuffers", serializeCall<FlatBuffersSerializer>},
                                           StoppedCallCase{"Arrow", serializeCall<ArrowSerializer>}),
                         [](const auto& info) { return std::string(info.param.name); });
