// serialization submodule: schema versions, schema metadata and the two
// version checks.
#include <pybind11/stl.h>

#include "annex/serialization/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/result_lists.hpp"
#include "common/str_arg.hpp"
#include "common/str_map.hpp"
#include "kavil/serialization/schema_metadata.hpp"
#include "kavil/serialization/schema_version.hpp"

namespace kavil::bindings {

using serialization::SchemaMetadata;
using serialization::SchemaVersion;

// Runs first, and must: SerializationContext's default SchemaVersion(1, 0, 0) is cast when that
// def runs, which needs this class bound already. With no arguments the version is 1.0.0, and
// SchemaVersion(2) gives 2.0.0.
void registerSchemaVersions(py::module_& m) {
    // Comparisons take a SchemaVersion only: another type raises TypeError.
    // With __eq__ bound and no __hash__, instances are unhashable.
    constructedClass<SchemaVersion>(m, "SchemaVersion")
        .def(py::init<uint32_t, uint32_t, uint32_t>(), py::arg("major") = uint32_t{1}, py::arg("minor") = uint32_t{0},
             py::arg("patch") = uint32_t{0}, "Create a schema version (major.minor.patch)")
        .def_readwrite("major", &SchemaVersion::major)
        .def_readwrite("minor", &SchemaVersion::minor)
        .def_readwrite("patch", &SchemaVersion::patch)
        .def("to_string", &SchemaVersion::toString, "Format as 'major.minor.patch' string")
        .def("is_compatible_with", &SchemaVersion::isCompatibleWith, py::arg("other"),
             "Check if this version is compatible with another")
        .def("__eq__", [](const SchemaVersion& a, const SchemaVersion& b) { return a == b; })
        .def("__lt__", [](const SchemaVersion& a, const SchemaVersion& b) { return a < b; })
        .def("__le__", [](const SchemaVersion& a, const SchemaVersion& b) { return a <= b; })
        .def("__ge__", [](const SchemaVersion& a, const SchemaVersion& b) { return a >= b; })
        .def_static(
            "from_string", [](const Str& text) { return SchemaVersion::fromString(text.value); },
            py::arg("version_str"), "Parse a 'major.minor.patch' string into a SchemaVersion")
        .def("__repr__", [](const SchemaVersion& v) { return "SchemaVersion(" + v.toString() + ")"; });

    // SchemaMetadata is bound after SchemaVersion because three of its fields are SchemaVersion
    // values.
    auto metadata = constructedClass<SchemaMetadata>(m, "SchemaMetadata");
    // The three version fields use def_readwrite. Reading one returns a reference into the
    // metadata, so setting its major changes the metadata itself.
    metadata.def(py::init<>())
        .def_readwrite("version", &SchemaMetadata::version)
        .def_readwrite("min_compatible_version", &SchemaMetadata::min_compatible_version)
        .def_readwrite("max_compatible_version", &SchemaMetadata::max_compatible_version);
    // schema_name is bound with defStrField rather than def_readwrite, unlike the version fields
    // above it.
    defStrField(metadata, "schema_name", &SchemaMetadata::schema_name);
    // description goes through the same defStrField helper as schema_name.
    defStrField(metadata, "description", &SchemaMetadata::description);
    // custom_fields uses defStrMapField, the same helper that binds SerializationContext.options.
    defStrMapField(metadata, "custom_fields", &SchemaMetadata::custom_fields);
    // to_map goes through pricedResult under the label "SchemaMetadata.to_map".
    // is_version_compatible and to_string return the C++ results directly.
    metadata
        .def("is_version_compatible", &SchemaMetadata::isVersionCompatible, py::arg("check_version"),
             "Check if a version is compatible with this schema")
        .def("to_string", &SchemaMetadata::toString, "Serialize metadata to string")
        .def("to_map", pricedResult(&SchemaMetadata::toMap, "SchemaMetadata.to_map"),
             "Convert metadata to a string map");
}

// Runs eighth, after the format functions. Both functions are defined directly on the submodule.
void registerSchemaVersionFunctions(py::module_& m) {
    // Takes one SchemaVersion. Any other argument type raises TypeError when pybind11 cannot
    // convert it.
    m.def(
        "is_schema_version_valid", [](const SchemaVersion& v) { return serialization::isSchemaVersionValid(v); },
        py::arg("version"), "Check if a SchemaVersion is valid");
    // This function takes two versions only. VersionNegotiator.are_versions_compatible also takes
    // a schema name, and SchemaMetadata.is_version_compatible checks one version against the
    // metadata.
    m.def(
        "is_version_compatible",
        [](const SchemaVersion& current, const SchemaVersion& target) {
            // Arguments are passed in the same order, current first and target second.
            return serialization::isVersionCompatible(current, target);
        },
        py::arg("current"), py::arg("target"), "Check if two versions are compatible");
}

}  // namespace kavil::bindings
