// serialization submodule: the process-wide serialization manager.
#include <pybind11/stl.h>

#include <memory>

#include "annex/serialization/groups.hpp"
#include "annex/serialization/results.hpp"
#include "common/constructed_class.hpp"
#include "common/result_lists.hpp"
#include "common/file_path.hpp"
#include "common/signal_hook.hpp"
#include "common/str_arg.hpp"
#include "kavil/serialization/serialization_manager.hpp"

namespace kavil::bindings {

using serialization::SchemaVersion;
using serialization::SerializationContext;
using serialization::SerializationFormat;
using serialization::SerializationManager;

// Runs sixth, after the frame serializers. Every method acts on the object returned by instance(),
// so what one Python call registers on it is what the next call sees.
void registerSerializationManager(py::module_& m) {
    using Manager = SerializationManager;
    // No constructor: the one manager is reached through instance() and never
    // owned by Python.  register_serializer takes an owned Serializer, which
    // has no Python class, so every call from Python is refused with TypeError
    // and leaves the manager as it was.
    constructedClass<Manager, std::unique_ptr<Manager, py::nodelete>>(m, "SerializationManager")
        .def_static("instance", &Manager::instance, py::return_value_policy::reference,
                    "Get the global SerializationManager singleton")
        .def("register_serializer", &Manager::registerSerializer, py::arg("serializer"), "Register a serializer")
        .def("unregister_serializer", &Manager::unregisterSerializer, py::arg("format"),
             "Unregister a serializer by format")
        .def(
            "serialize",
            [](Manager& manager, const Str& name, const py::bytes& data, const SerializationContext& context) {
                // The span points into the caller's bytes object, which outlives the lambda below
                // that captures it by reference. An empty bytes object still gives a non-null
                // pointer with size 0.
                const auto bytes = byteSpan(data);
                // The manager call and the block-wise conversion of the frame it returns both run
                // inside answeringSignals.
                return answeringSignals([&] {
                    // A failed Result raises RuntimeError with "Serialization failed: " followed
                    // by the result's message. The schema name arrives as Str, converted before
                    // this body runs.
                    return unwrapFrameCheckingSignals(manager.serialize(name, bytes.data(), bytes.size(), context),
                                                      "Serialization failed: ");
                });
            },
            py::arg("schema_name"), py::arg("data"), kBytesData, py::arg("context"),
            "Serialize data through the manager")
        .def(
            "deserialize",
            [](Manager& manager, const Str& name, const py::bytes& data, const SerializationContext& context) {
                // Unlike serialize, the input is copied into a vector and the result is converted
                // in one step by unwrapResult, with no signal-answering scope around it.
                return unwrapResult(manager.deserialize(name, byteVector(data), context), "Deserialization failed: ");
            },
            py::arg("schema_name"), py::arg("data"), kBytesData, py::arg("context"),
            "Deserialize data through the manager")
        .def(
            "load_from_file",
            [](Manager& manager, const StrFilePath& path, const Str& name, SerializationFormat format) {
                // The path arrives as StrFilePath and the name as Str. A failed load raises
                // RuntimeError starting "Load from file failed: ", and a byte-vector result comes
                // back as new bytes.
                return unwrapResult(manager.loadFromFile(path, name, format), "Load from file failed: ");
            },
            py::arg("path"), py::arg("schema_name"), py::arg("format"), "Load serialized data from a file")
        .def(
            "save_to_file",
            [](Manager& manager, const StrFilePath& path, const Str& name, const py::bytes& data,
               SerializationFormat format) {
                // The span borrows the bytes buffer, and saveToFile takes a pointer and a size, so
                // the data is not copied before the call.
                const auto bytes = byteSpan(data);
                // Only the saveToFile call and the unwrapping of its result run inside
                // answeringSignals. A failure raises RuntimeError starting "Save to file failed:
                // ".
                return answeringSignals([&] {
                    // unwrapResult returns the saved result's value as is unless it is a byte
                    // vector, which it turns into new bytes.
                    return unwrapResult(manager.saveToFile(path, name, bytes.data(), bytes.size(), format),
                                        "Save to file failed: ");
                });
            },
            py::arg("path"), py::arg("schema_name"), py::arg("data"), kBytesData, py::arg("format"),
            "Save serialized data to a file")
        .def(
            "negotiate_version",
            [](Manager& manager, const Str& name, const SchemaVersion& requested, SerializationFormat format) {
                // No unwrapResult is used here. Whatever negotiateVersion returns goes to Python
                // unchanged, with no prefix and no RuntimeError added.
                return manager.negotiateVersion(name, requested, format);
            },
            py::arg("schema_name"), py::arg("requested_version"), py::arg("format"), "Negotiate a schema version")
        .def("register_schema", &Manager::registerSchema, py::arg("metadata"), "Register a schema with the manager")
        .def(
            "get_schema_metadata", [](Manager& manager, const Str& name) { return manager.getSchemaMetadata(name); },
            py::arg("schema_name"), "Get metadata for a schema")
        .def("get_supported_formats",
             pricedResult(&Manager::getSupportedFormats, "SerializationManager.get_supported_formats"),
             "Get list of supported serialization formats")
        .def("is_format_supported", &Manager::isFormatSupported, py::arg("format"), "Check if a format is supported");
}

}  // namespace kavil::bindings
