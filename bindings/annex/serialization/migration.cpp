// serialization submodule: the round-trip test and schema migration functions.
#include "annex/serialization/groups.hpp"
#include "annex/serialization/results.hpp"
#include "common/signal_hook.hpp"
#include "common/str_arg.hpp"
#include "kavil/serialization/schema_migration.hpp"

namespace kavil::bindings {

using serialization::SchemaVersion;
using serialization::SerializationFormat;

// Runs ninth in registerSerialization, after the schema version functions and before the artifact
// groups.
void registerSchemaMigration(py::module_& m) {
    m.def(
        "test_round_trip_compatibility",
        [](const Str& name, const py::bytes& data, const SchemaVersion& version, SerializationFormat format) {
            // The caller's bytes buffer is borrowed for the call and passed as a pointer and a
            // size.
            const auto bytes = byteSpan(data);
            // The round-trip test runs inside answeringSignals. A failure raises RuntimeError with
            // "Round-trip test failed: " followed by the result's message.
            return answeringSignals([&] {
                return unwrapResult(
                    serialization::testRoundTripCompatibility(name, bytes.data(), bytes.size(), version, format),
                    "Round-trip test failed: ");
            });
        },
        py::arg("schema_name"), py::arg("data"), kBytesData, py::arg("version"), py::arg("format"),
        "Test round-trip serialization compatibility");
    // migrate_schema takes the schema name last, after both versions, while the other functions
    // here and in the manager take schema_name first.
    m.def(
        "migrate_schema",
        [](const py::bytes& data, const SchemaVersion& from, const SchemaVersion& to, const Str& name) {
            // The data is copied into a vector. The result goes through unwrapResult, so a failure
            // raises RuntimeError starting "Schema migration failed: ", and a byte-vector result
            // comes back as bytes.
            return unwrapResult(serialization::migrateSchema(byteVector(data), from, to, name),
                                "Schema migration failed: ");
        },
        py::arg("data"), kBytesData, py::arg("from_version"), py::arg("to_version"), py::arg("schema_name"),
        "Migrate serialized data between schema versions");
}

}  // namespace kavil::bindings
