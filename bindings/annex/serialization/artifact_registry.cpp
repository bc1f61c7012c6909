// serialization submodule: the PH5/PH6 schema registry and migrator.
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>

#include "annex/serialization/groups.hpp"
#include "annex/serialization/results.hpp"
#include "common/constructed_class.hpp"
#include "common/result_lists.hpp"
#include "common/str_arg.hpp"
#include "kavil/serialization/ph5ph6_schema_migrator.hpp"
#include "kavil/serialization/ph5ph6_schema_registry.hpp"

namespace kavil::bindings {

using serialization::MigrationResult;
using serialization::PH5PH6ArtifactMetadata;
using serialization::PH5PH6SchemaMigrator;
using serialization::PH5PH6SchemaRegistry;
using serialization::PH5PH6SchemaSerializer;
using serialization::SchemaVersion;
using serialization::SerializationContext;

namespace {

// (migrated bytes, metadata), or RuntimeError "Migration failed: " + the message.
py::tuple migrationTuple(MigrationResult&& result) {
    // A failed migration raises instead of returning partial data, with the migrator's error
    // message after the fixed prefix.
    if (!result.success) throw std::runtime_error("Migration failed: " + result.error_message);
    // On success the migrated data become Python bytes, and the metadata is moved into the tuple
    // as its second item.
    return py::make_tuple(toBytes(result.data), std::move(result.metadata));
}

}  // namespace

// Binds the registry, an instance class keyed by artifact type name, then the migrator, whose
// bound methods are all static and take the data as bytes.
void registerArtifactRegistry(py::module_& m) {
    using R = PH5PH6SchemaRegistry;
    using Meta = PH5PH6ArtifactMetadata;
    using Context = SerializationContext;
    // Type names are str only; every argument is converted before the
    // registry's lock is taken.
    constructedClass<R>(m, "PH5PH6SchemaRegistry")
        .def(py::init<>())
        .def(
            "register_artifact_type",
            [](R& r, const Str& type, const Meta& meta) { r.registerArtifactType(type, meta); },
            py::arg("artifact_type"), py::arg("metadata"), "Register an artifact type with metadata")
        .def(
            "unregister_artifact_type", [](R& r, const Str& type) { r.unregisterArtifactType(type); },
            py::arg("artifact_type"), "Unregister an artifact type")
        .def(
            "negotiate_version",
            [](const R& r, const Str& type, const SchemaVersion& requested) {
                // The registry decides the negotiated version; the binding only converts the type
                // name and the requested SchemaVersion.
                return r.negotiateVersion(type, requested);
            },
            py::arg("artifact_type"), py::arg("requested_version"), "Negotiate schema version for an artifact type")
        .def(
            "get_artifact_metadata", [](const R& r, const Str& type) { return r.getArtifactMetadata(type); },
            py::arg("artifact_type"), "Get metadata for an artifact type")
        .def("get_registered_artifact_types",
             pricedResult(&R::getRegisteredArtifactTypes, "PH5PH6SchemaRegistry.get_registered_artifact_types"),
             "Get all registered artifact type names")
        .def(
            "is_artifact_supported",
            [](const R& r, const Str& type, const SchemaVersion& version) {
                // Takes the same converted Str and SchemaVersion as negotiate_version and returns
                // the registry's answer unchanged.
                return r.isArtifactSupported(type, version);
            },
            py::arg("artifact_type"), py::arg("version"), "Check if an artifact type supports a schema version")
        .def("create_serializer", &R::createSerializer, "Create a PH5PH6SchemaSerializer instance")
        // The registry's compatible serializer is always a PH5PH6SchemaSerializer.
        .def(
            "create_compatible_serializer",
            [](const R& r) {
                // createCompatibleSerializer hands over ownership through a base-class pointer;
                // release() gives it up and the new unique_ptr takes it, so Python holds the
                // object as a PH5PH6SchemaSerializer with that class's methods.
                return std::unique_ptr<PH5PH6SchemaSerializer>(
                    static_cast<PH5PH6SchemaSerializer*>(r.createCompatibleSerializer().release()));
            },
            "Create a compatible Serializer instance");

    using M = PH5PH6SchemaMigrator;
    // No constructor is bound: Python uses the migrator only through its static methods.
    constructedClass<M>(m, "PH5PH6SchemaMigrator")
        .def_static(
            "migrate_to_extended",
            [](const py::bytes& data, const Context& context) {
                // byteSpan passes the contents of the bytes object; migrationTuple turns the
                // result into (bytes, metadata) or RuntimeError.
                return migrationTuple(M::migrateToExtended(byteSpan(data), context));
            },
            py::arg("data"), kBytesData, py::arg("context"),
            "Migrate data to extended format (returns (migrated_data, metadata))")
        .def_static(
            "migrate_with_extension",
            [](const py::bytes& data, const Meta& meta, const Context& context) {
                // Works like migrate_to_extended, with the caller's extension metadata passed
                // along to migrateWithExtension.
                return migrationTuple(M::migrateWithExtension(byteSpan(data), meta, context));
            },
            py::arg("data"), kBytesData, py::arg("extension_metadata"), py::arg("context"),
            "Migrate data with extension (returns (migrated_data, metadata))")
        .def_static(
            "validate_data", [](const py::bytes& data) { return M::validateData(byteSpan(data)); }, py::arg("data"),
            kBytesData, "Validate PH5/PH6 data integrity")
        .def_static(
            "validate_extended_data",
            [](const py::bytes& data, const Meta& expected) {
                // The validators return the migrator's answer directly, without the RuntimeError
                // wrapping that the two migrations use.
                return M::validateExtendedData(byteSpan(data), expected);
            },
            py::arg("data"), kBytesData, py::arg("expected_metadata"), "Validate extended PH5/PH6 data integrity");
}

}  // namespace kavil::bindings
