// serialization submodule: the FlatBuffers- and Arrow-named frame serializers.
#include <string>

#include "annex/serialization/groups.hpp"
#include "annex/serialization/results.hpp"
#include "common/constructed_class.hpp"
#include "common/signal_hook.hpp"
#include "kavil/serialization/frame_serializers.hpp"

namespace kavil::bindings {

using serialization::SerializationContext;
using serialization::Serializer;

namespace {

// The two classes differ only in their names: `format` in the docstrings,
// `label` in the failure prefixes.  Calls go through the Serializer interface.
template <typename Frame>
void bindFrameSerializer(py::module_& m, const char* name, const std::string& format, const std::string& label) {
    // Each def below captures its own prefix by value when the class is registered. One template
    // therefore yields two classes whose RuntimeError texts differ, such as "Arrow serialization
    // failed: " followed by the result's message.
    constructedClass<Frame>(m, name)
        .def(py::init<>())
        .def(
            "serialize",
            [prefix = label + " serialization failed: "](const Frame& self, const py::bytes& data,
                                                         const SerializationContext& context) {
                // byteSpan views the bytes object's own buffer without copying. The span stays
                // valid because data is held for the whole call, including inside the lambda below
                // that captures it by reference.
                const auto bytes = byteSpan(data);
                const Serializer& serializer = self;
                // The serializer call and the block-wise copy of its frame into Python bytes both
                // run inside answeringSignals.
                return answeringSignals([&] {
                    return unwrapFrameCheckingSignals(serializer.serialize(bytes.data(), bytes.size(), context),
                                                      prefix);
                });
            },
            py::arg("data"), kBytesData, py::arg("context"), ("Serialize raw bytes using " + format).c_str())
        .def(
            "deserialize",
            [prefix = label + " deserialization failed: "](const Frame& self, const py::bytes& data,
                                                           const SerializationContext& context) {
                // deserialize copies the input into a vector and hands the result to unwrapResult,
                // which converts a byte vector in one copy. No signal-checking scope is used here,
                // unlike serialize.
                const Serializer& serializer = self;
                return unwrapResult(serializer.deserialize(byteVector(data), context), prefix);
            },
            py::arg("data"), kBytesData, py::arg("context"), ("Deserialize to raw bytes using " + format).c_str())
        .def(
            "get_format_name", [](const Frame& self) { return static_cast<const Serializer&>(self).getFormatName(); },
            "Get the format name")
        .def(
            "get_format", [](const Frame& self) { return static_cast<const Serializer&>(self).getFormat(); },
            "Get the SerializationFormat");
}

}  // namespace

// Runs fifth in registerSerialization, after version negotiation and before the manager.
void registerSerializationFrames(py::module_& m) {
    // For FlatBuffers the docstring text and the error label are the same word, so the docstring
    // reads "Serialize raw bytes using FlatBuffers" and an error starts "FlatBuffers serialization
    // failed: ".
    bindFrameSerializer<serialization::FlatBuffersSerializer>(m, "FlatBuffersSerializer", "FlatBuffers", "FlatBuffers");
    // Here the two differ: docstrings say "Apache Arrow", while errors start "Arrow serialization
    // failed: " or "Arrow deserialization failed: ".
    bindFrameSerializer<serialization::ArrowSerializer>(m, "ArrowSerializer", "Apache Arrow", "Arrow");
}

}  // namespace kavil::bindings
