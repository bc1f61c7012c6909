#pragma once
// Table of PH5/PH6 artifact types, each with the metadata of its current
// schema, pre-filled with "PH5", "PH6" and "CompactSummary"; it negotiates
// requested schema versions and hands out serializers.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kavil/serialization/ph5ph6_artifact_metadata.hpp"
#include "kavil/serialization/ph5ph6_schema_serializer.hpp"
#include "kavil/serialization/version_negotiator.hpp"

namespace kavil::serialization {

// Every operation but the two factories holds the one mutex for its whole
// run and takes no other lock meanwhile.  Types are kept in the order they
// were first registered (a re-registered name keeps its place; one
// registered again after removal goes to the end).
class PH5PH6SchemaRegistry {
public:
    PH5PH6SchemaRegistry();
    PH5PH6SchemaRegistry(const PH5PH6SchemaRegistry&) = delete;
    PH5PH6SchemaRegistry& operator=(const PH5PH6SchemaRegistry&) = delete;

    // Inserts, or replaces every field of the stored record.  The key need not
    // equal the record's artifact_type.
    void registerArtifactType(const std::string& artifact_type, const PH5PH6ArtifactMetadata& metadata);
    // An absent type is no error.
    void unregisterArtifactType(const std::string& artifact_type);

    // Majors above the record's version or below its minimum are refused; an
    // older version is upgraded to the record's ("Upgrade recommended"), any
    // other is used as requested ("Version compatible").
    VersionNegotiationResult negotiateVersion(const std::string& artifact_type,
                                              const SchemaVersion& requested_version) const;
    // A copy; a default record for a type that is not registered.
    PH5PH6ArtifactMetadata getArtifactMetadata(const std::string& artifact_type) const;
    std::vector<std::string> getRegisteredArtifactTypes() const;
    bool isArtifactSupported(const std::string& artifact_type, const SchemaVersion& version) const;

    std::unique_ptr<PH5PH6SchemaSerializer> createSerializer() const;
    std::unique_ptr<Serializer> createCompatibleSerializer() const;

private:
    using Entry = std::pair<std::string, PH5PH6ArtifactMetadata>;

    // The stored record of artifact_type, or null; the caller holds mutex_.
    const PH5PH6ArtifactMetadata* findLocked(const std::string& artifact_type) const;
    VersionNegotiationResult negotiateLocked(const std::string& artifact_type,
                                             const SchemaVersion& requested_version) const;

    // In registration order; a handful of types, so a search beats an index to keep in step.
    std::vector<Entry> entries_;
    mutable std::mutex mutex_;
};

}  // namespace kavil::serialization
