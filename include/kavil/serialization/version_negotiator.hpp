#pragma once
// Registered schemas by name, and the negotiation of a requested version
// against a schema's accepted range or against a caller's supported list.
// Negotiations answer with a record, never with an exception.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavil/serialization/schema_metadata.hpp"
#include "kavil/serialization/schema_version.hpp"

namespace kavil::serialization {

struct VersionNegotiationResult {
    bool success = false;
    SchemaVersion negotiated_version;
    std::string error_message;
    bool requires_conversion = false;
    // Empty (the requested version is used as is), "use_latest_compatible" or
    // "upgrade_minor_version" from the negotiator; other callers may pass their own.
    std::string conversion_strategy;

    static VersionNegotiationResult successResult(const SchemaVersion& version, bool needs_conversion = false,
                                                  const std::string& strategy = std::string());
    static VersionNegotiationResult errorResult(const std::string& error);
};

// Every operation holds the one mutex from its first look at the schemas
// until its answer is complete, and calls no other operation meanwhile.
class VersionNegotiator {
public:
    VersionNegotiator() = default;
    VersionNegotiator(const VersionNegotiator&) = delete;
    VersionNegotiator& operator=(const VersionNegotiator&) = delete;

    // Stores a copy under metadata.schema_name, replacing any entry of that
    // name; nothing is validated.
    void registerSchema(const SchemaMetadata& metadata);
    // An absent name is no error.
    void unregisterSchema(const std::string& schema_name);

    // Against the supported list: the requested version itself when it is
    // listed, else the listed in-range version of the same major with the
    // smallest minor not below the requested one.
    VersionNegotiationResult negotiateVersion(const std::string& schema_name, const SchemaVersion& requested_version,
                                              const std::vector<SchemaVersion>& supported_versions) const;
    // Against the registered schema: the requested version when it is in
    // range, else the schema's current version when that is compatible with it.
    VersionNegotiationResult negotiateVersion(const std::string& schema_name,
                                              const SchemaVersion& requested_version) const;

    // A copy; a fresh default record for an unregistered name.
    SchemaMetadata getSchemaMetadata(const std::string& schema_name) const;
    // A copy of the registered record, or nothing for an unregistered name
    // (unlike getSchemaMetadata, whose default record a schema named
    // "default" could not be told from).  Not bound to Python.
    std::optional<SchemaMetadata> findSchema(const std::string& schema_name) const;
    std::vector<std::string> getRegisteredSchemas() const;
    // M.m.0 for every minor m of the range, when the current version and both
    // ends share the major M and the range spans at most 1001 minors; else empty.
    std::vector<SchemaVersion> getSupportedVersions(const std::string& schema_name) const;
    bool isVersionSupported(const std::string& schema_name, const SchemaVersion& version) const;
    // Registered: both in range with the same major.  Unregistered: whether
    // version1 is compatible with version2.
    bool areVersionsCompatible(const std::string& schema_name, const SchemaVersion& version1,
                               const SchemaVersion& version2) const;

private:
    std::unordered_map<std::string, SchemaMetadata> schemas_;
    mutable std::mutex mutex_;
};

}  // namespace kavil::serialization
