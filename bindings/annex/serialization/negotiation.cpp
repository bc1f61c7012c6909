// serialization submodule: version negotiation results and the negotiator.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "annex/serialization/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/result_lists.hpp"
#include "common/item_list.hpp"
#include "common/str_arg.hpp"
#include "kavil/serialization/version_negotiator.hpp"

namespace kavil::bindings {

using serialization::SchemaVersion;
using serialization::VersionNegotiationResult;
using serialization::VersionNegotiator;

// Runs fourth, after the error codes and before the frame serializers.
void registerVersionNegotiation(py::module_& m) {
    using Result = VersionNegotiationResult;
    // The class object is kept in a variable because the defStrField calls have to go in between
    // the plain field bindings.
    auto result = constructedClass<Result>(m, "VersionNegotiationResult");
    // success and negotiated_version use def_readwrite. Reading negotiated_version gives a
    // reference into the result, so setting its major changes the result itself.
    result.def(py::init<>())
        .def_readwrite("success", &Result::success)
        .def_readwrite("negotiated_version", &Result::negotiated_version);
    // error_message is bound with defStrField rather than def_readwrite, unlike the bool and
    // version fields around it.
    defStrField(result, "error_message", &Result::error_message);
    // requires_conversion stays a plain read-write bool. The order of these defs only sets the
    // order in which the attributes are added.
    result.def_readwrite("requires_conversion", &Result::requires_conversion);
    // conversion_strategy is the second string field bound through defStrField.
    defStrField(result, "conversion_strategy", &Result::conversion_strategy);
    // The two static factories are wrapped in lambdas so their string arguments come in as Str,
    // like every other string argument in this file.
    result
        .def_static(
            "success_result",
            [](const SchemaVersion& version, bool needs_conversion, const Str& strategy) {
                // Called with a version only, success_result passes needs_conversion as false and
                // strategy as a default-built Str{}.
                return Result::successResult(version, needs_conversion, strategy);
            },
            py::arg("version"), py::arg("needs_conversion") = false, py::arg("strategy") = Str{},
            "Create a success result")
        .def_static(
            "error_result", [](const Str& error) { return Result::errorResult(error); }, py::arg("error"),
            "Create an error result")
        .def("__repr__", [](const Result& r) {
            // A successful result reads, for example, "VersionNegotiationResult(success, v1.2.0)"
            // when negotiated_version.toString() gives "1.2.0".
            if (r.success) return "VersionNegotiationResult(success, v" + r.negotiated_version.toString() + ")";
            // Any unsuccessful result shows its error_message without quotes, for example
            // "VersionNegotiationResult(error: no match)". negotiated_version is not shown in this
            // branch.
            return "VersionNegotiationResult(error: " + r.error_message + ")";
        });

    // Schema names are str only (Str); the binding layer converts every
    // argument before the negotiator's lock is taken.
    using Negotiator = VersionNegotiator;
    // Unlike SerializationManager, this class has a constructor, so Python code makes its own
    // instances with VersionNegotiator().
    constructedClass<Negotiator>(m, "VersionNegotiator")
        .def(py::init<>())
        .def("register_schema", &Negotiator::registerSchema, py::arg("metadata"), "Register a schema with its metadata")
        .def(
            "unregister_schema", [](Negotiator& n, const Str& name) { n.unregisterSchema(name); },
            py::arg("schema_name"), "Unregister a schema by name")
        .def(
            "negotiate_version",
            [](const Negotiator& n, const Str& name, const SchemaVersion& requested,
               const ItemList<SchemaVersion>& supported) {
                // ItemList converts the supported_versions argument into SchemaVersion values, and
                // only its values vector reaches negotiateVersion.
                return n.negotiateVersion(name, requested, supported.values);
            },
            py::arg("schema_name"), py::arg("requested_version"), py::arg("supported_versions"),
            "Negotiate a version against supported versions")
        .def(
            "negotiate_version_simple",
            [](const Negotiator& n, const Str& name, const SchemaVersion& requested) {
                // This is the two-argument negotiateVersion. Python reaches it under a separate
                // name because the two lambdas take different arguments.
                return n.negotiateVersion(name, requested);
            },
            py::arg("schema_name"), py::arg("requested_version"), "Negotiate a version against registered schema")
        .def(
            "get_schema_metadata", [](const Negotiator& n, const Str& name) { return n.getSchemaMetadata(name); },
            py::arg("schema_name"), "Get metadata for a registered schema")
        .def("get_registered_schemas",
             pricedResult(&Negotiator::getRegisteredSchemas, "VersionNegotiator.get_registered_schemas"),
             "Get names of all registered schemas")
        .def("get_supported_versions",
             pricedResult([](const Negotiator& n, const Str& name) { return n.getSupportedVersions(name); },
                          "VersionNegotiator.get_supported_versions"),
             py::arg("schema_name"), "Get supported versions for a schema")
        .def(
            "is_version_supported",
            [](const Negotiator& n, const Str& name, const SchemaVersion& version) {
                // The negotiator's answer goes back unchanged as a Python bool.
                return n.isVersionSupported(name, version);
            },
            py::arg("schema_name"), py::arg("version"), "Check if a version is supported")
        .def(
            "are_versions_compatible",
            [](const Negotiator& n, const Str& name, const SchemaVersion& version1, const SchemaVersion& version2) {
                // The schema name is passed along with both versions, so the check is made per
                // schema. The module-level is_version_compatible takes only two versions.
                return n.areVersionsCompatible(name, version1, version2);
            },
            py::arg("schema_name"), py::arg("version1"), py::arg("version2"), "Check if two versions are compatible");
}

}  // namespace kavil::bindings
