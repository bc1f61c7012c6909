// serialization submodule: version negotiation results and the negotiator.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "annex/registrations.hpp"
#include "common/constructed_class.hpp"
#include "kavil/serialization/version_negotiator.hpp"

namespace kavil::bindings {

using serialization::SchemaVersion;
using serialization::VersionNegotiationResult;
using serialization::VersionNegotiator;

// Binds the same two classes as negotiation.cpp, but passes the C++ members straight to pybind11.
// String arguments and fields therefore use pybind11's std::string conversion instead of Str.
void registerVersionNegotiation(py::module_& m) {
    using Result = VersionNegotiationResult;
    // Every field here is a plain def_readwrite, including error_message and conversion_strategy.
    // success_result's strategy defaults to std::string().
    constructedClass<Result>(m, "VersionNegotiationResult")
        .def(py::init<>())
        .def_readwrite("success", &Result::success)
        .def_readwrite("negotiated_version", &Result::negotiated_version)
        .def_readwrite("error_message", &Result::error_message)
        .def_readwrite("requires_conversion", &Result::requires_conversion)
        .def_readwrite("conversion_strategy", &Result::conversion_strategy)
        .def_static("success_result", &Result::successResult, py::arg("version"), py::arg("needs_conversion") = false,
                    py::arg("strategy") = std::string(), "Create a success result")
        .def_static("error_result", &Result::errorResult, py::arg("error"), "Create an error result")
        .def("__repr__", [](const Result& r) {
            // The text matches the other binding: "VersionNegotiationResult(success, v", then the
            // version's toString(), then ")".
            if (r.success) return "VersionNegotiationResult(success, v" + r.negotiated_version.toString() + ")";
            // Any unsuccessful result appends error_message without quotes. negotiated_version is
            // not shown in this branch.
            return "VersionNegotiationResult(error: " + r.error_message + ")";
        });

    using SupportedList = std::vector<SchemaVersion>;
    // overload_cast with py::const_ picks each const negotiateVersion by its parameter list, three
    // arguments for negotiate_version and two for negotiate_version_simple. With pybind11/stl.h
    // included, a Python list reaches the SupportedList parameter as a vector.
    constructedClass<VersionNegotiator>(m, "VersionNegotiator")
        .def(py::init<>())
        .def("register_schema", &VersionNegotiator::registerSchema, py::arg("metadata"),
             "Register a schema with its metadata")
        .def("unregister_schema", &VersionNegotiator::unregisterSchema, py::arg("schema_name"),
             "Unregister a schema by name")
        .def("negotiate_version",
             py::overload_cast<const std::string&, const SchemaVersion&, const SupportedList&>(
                 &VersionNegotiator::negotiateVersion, py::const_),
             py::arg("schema_name"), py::arg("requested_version"), py::arg("supported_versions"),
             "Negotiate a version against supported versions")
        .def("negotiate_version_simple",
             py::overload_cast<const std::string&, const SchemaVersion&>(&VersionNegotiator::negotiateVersion,
                                                                          py::const_),
             py::arg("schema_name"), py::arg("requested_version"), "Negotiate a version against registered schema")
        .def("get_schema_metadata", &VersionNegotiator::getSchemaMetadata, py::arg("schema_name"),
             "Get metadata for a registered schema")
        .def("get_registered_schemas", &VersionNegotiator::getRegisteredSchemas, "Get names of all registered schemas")
        .def("get_supported_versions", &VersionNegotiator::getSupportedVersions, py::arg("schema_name"),
             "Get supported versions for a schema")
        .def("is_version_supported", &VersionNegotiator::isVersionSupported, py::arg("schema_name"),
             py::arg("version"), "Check if a version is supported")
        .def("are_versions_compatible", &VersionNegotiator::areVersionsCompatible, py::arg("schema_name"),
             py::arg("version1"), py::arg("version2"), "Check if two versions are compatible");
}

}  // namespace kavil::bindings
