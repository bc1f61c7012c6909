// serialization submodule: the PH5/PH6 schema serializer.
#include <pybind11/stl.h>

#include "annex/serialization/groups.hpp"
#include "annex/serialization/results.hpp"
#include "common/constructed_class.hpp"
#include "kavil/serialization/ph5ph6_schema_serializer.hpp"

namespace kavil::bindings {

using serialization::PH5PH6ArtifactMetadata;
using serialization::PH5PH6SchemaSerializer;
using serialization::SchemaVersion;
using serialization::SerializationContext;

namespace {

// serialize_ph5_artifact and serialize_ph6_artifact: bytes and a record in, bytes out.
template <auto Write>
auto artifactWriter(const char* prefix) {
    // Each instantiation binds one serializer member chosen at compile time; prefix is one of the
    // string literals passed below, so capturing the pointer stays valid.
    return [prefix](const PH5PH6SchemaSerializer& s, const py::bytes& data, const PH5PH6ArtifactMetadata& meta,
                    const SerializationContext& context) {
        const auto bytes = byteSpan(data);
        // The member takes a pointer and a length; unwrapResult gets its result with the method's
        // prefix, so a failure names which artifact writer failed.
        return unwrapResult((s.*Write)(bytes.data(), bytes.size(), meta, context), prefix);
    };
}

}  // namespace

// Every data argument is converted from bytes before the serializer runs, and each result passes
// through unwrapResult or valueOrThrow with its own prefix, so a failure's message tells which
// method raised it.
void registerArtifactSerializer(py::module_& m) {
    using S = PH5PH6SchemaSerializer;
    using Meta = PH5PH6ArtifactMetadata;
    using Context = SerializationContext;
    // Unlike the migrator this class can be built from Python; its static schema queries are also
    // bound as instance methods that ignore self.
    constructedClass<S>(m, "PH5PH6SchemaSerializer")
        .def(py::init<>())
        .def(
            "serialize",
            [](const S& s, const py::bytes& data, const Context& context) {
                const auto bytes = byteSpan(data);
                // serialize takes pointer and length from the span, while deserialize below takes
                // byteVector's result instead.
                return unwrapResult(s.serialize(bytes.data(), bytes.size(), context), "PH5PH6 serialization failed: ");
            },
            py::arg("data"), kBytesData, py::arg("context"), "Serialize data using PH5PH6 schema")
        .def(
            "deserialize",
            [](const S& s, const py::bytes& data, const Context& context) {
                return unwrapResult(s.deserialize(byteVector(data), context), "PH5PH6 deserialization failed: ");
            },
            py::arg("data"), kBytesData, py::arg("context"), "Deserialize data using PH5PH6 schema")
        .def("get_format_name", &S::getFormatName, "Get the format name")
        .def("serialize_ph5_artifact", artifactWriter<&S::serializePh5Artifact>("PH5 artifact serialization failed: "),
             py::arg("data"), kBytesData, py::arg("artifact_metadata"), py::arg("context"), "Serialize a PH5 artifact")
        .def("serialize_ph6_artifact", artifactWriter<&S::serializePh6Artifact>("PH6 artifact serialization failed: "),
             py::arg("data"), kBytesData, py::arg("artifact_metadata"), py::arg("context"), "Serialize a PH6 artifact")
        // CompactSummary has no Python class, so no Python object converts to
        // `summary`: every call from Python is refused with TypeError.
        .def(
            "serialize_compact_summary",
            [](const S& s, const summary::CompactSummary& summary, const Meta& meta, const Context& context) {
                return unwrapResult(s.serializeCompactSummary(summary, meta, context),
                                    "CompactSummary serialization failed: ");
            },
            py::arg("summary"), py::arg("artifact_metadata"), py::arg("context"),
            "Serialize a CompactSummary as a PH5/PH6 artifact")
        // A failed read raises the prefixed RuntimeError; a successful one
        // cannot hand its record to Python and raises the binding layer's
        // RuntimeError for the tuple's argument 0.
        .def(
            "deserialize_compact_summary",
            [](const S& s, const py::bytes& data, const Context& context) {
                // valueOrThrow raises the prefixed RuntimeError on failure; otherwise its pair is
                // unpacked into the summary and its metadata.
                auto [summary, meta] = serialization::valueOrThrow(
                    s.deserializeCompactSummary(byteVector(data), context), "CompactSummary deserialization failed: ");
                try {
                    // Converting `summary` fails because CompactSummary has no Python class, so
                    // pybind11 throws cast_error here on every successful read.
                    return py::make_tuple(std::move(summary), std::move(meta));
                } catch (const py::cast_error&) {
                    PyErr_Clear();  // the conversion's own TypeError; the cast error replaces it
                    throw;
                }
            },
            py::arg("data"), kBytesData, py::arg("context"), "Deserialize a CompactSummary from bytes")
        .def(
            "is_version_compatible", [](const S&, const SchemaVersion& v) { return S::isVersionCompatible(v); },
            py::arg("version"), "Check if a schema version is compatible")
        .def(
            "get_min_compatible_version", [](const S&) { return S::getMinCompatibleVersion(); },
            "Get the minimum compatible schema version")
        .def("get_schema_version", [](const S&) { return S::getSchemaVersion(); }, "Get the schema version");
}

}  // namespace kavil::bindings
