// The PH5/PH6 artifact-type registry and its version negotiation.
#include "kavil/serialization/ph5ph6_schema_registry.hpp"

namespace kavil::serialization {

namespace {

// Builds the shape shared by the built-in entries: version 1.1.0, minimum 1.0.0, the
// high-dimensional flag set, and two fixed extension fields. An optional third field is added when
// it is non-empty.
PH5PH6ArtifactMetadata preRegistered(std::string type, std::string variant, uint8_t dimension,
                                     std::string thirdExtension) {
    PH5PH6ArtifactMetadata meta;
    meta.schema_version = SchemaVersion(1, 1, 0);
    meta.min_compatible_version = SchemaVersion(1, 0, 0);
    meta.artifact_type = std::move(type);
    meta.algorithm_variant = std::move(variant);
    meta.has_highdim_extension = true;
    meta.max_supported_dimension = dimension;
    meta.extension_fields = {"highdim_betti_top8", "highdim_lifetime_stats"};
    if (!thirdExtension.empty()) meta.extension_fields.push_back(std::move(thirdExtension));
    return meta;
}

}  // namespace

// PH5, PH6 and CompactSummary are registered in that order through the locking registration path.
PH5PH6SchemaRegistry::PH5PH6SchemaRegistry() {
    for (const auto& meta :
         {preRegistered("PH5", "witness", 5, ""), preRegistered("PH6", "hierarchical", 6, "dimension_complexity"),
          preRegistered("CompactSummary", "default_value", 8, "budget_utilization")})
        registerArtifactType(meta.artifact_type, meta);
}

// A linear search that does not lock, so the caller must already hold mutex_. The pointer stays
// valid only until entries_ changes.
const PH5PH6ArtifactMetadata* PH5PH6SchemaRegistry::findLocked(const std::string& artifact_type) const {
    for (const auto& [type, record] : entries_)
        if (type == artifact_type) return &record;
    return nullptr;
}

// An existing type is replaced in place, keeping its position; a new type is appended.
// getRegisteredArtifactTypes therefore lists types in first-registration order. The key is the
// argument, not metadata.artifact_type.
void PH5PH6SchemaRegistry::registerArtifactType(const std::string& artifact_type,
                                                const PH5PH6ArtifactMetadata& metadata) {
    std::lock_guard lock(mutex_);
    for (auto& [type, record] : entries_) {
        if (type == artifact_type) {
            record = metadata;
            return;
        }
    }
    entries_.emplace_back(artifact_type, metadata);
}

// Removes every entry with this type. An absent type leaves the list unchanged.
void PH5PH6SchemaRegistry::unregisterArtifactType(const std::string& artifact_type) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.first == artifact_type; });
}

// The caller holds the lock. A requested major outside the record's range, from the minimum's
// major up to the current major, is an error. Within that range, a request below the record's
// version under SchemaVersion ordering gets the record's version with an upgrade recommended;
// otherwise the request itself is returned. For PH5 (1.1.0, minimum 1.0.0), any 2.x or 0.x request
// fails.
VersionNegotiationResult PH5PH6SchemaRegistry::negotiateLocked(const std::string& artifact_type,
                                                               const SchemaVersion& requested) const {
    const PH5PH6ArtifactMetadata* found = findLocked(artifact_type);
    if (found == nullptr) return VersionNegotiationResult::errorResult("Unknown artifact type: " + artifact_type);
    const PH5PH6ArtifactMetadata& record = *found;
    if (requested.major > record.schema_version.major)
        return VersionNegotiationResult::errorResult("Requested major version " + requested.toString() +
                                                     " is newer than supported " + record.schema_version.toString());
    if (requested.major < record.min_compatible_version.major)
        return VersionNegotiationResult::errorResult("Requested major version " + requested.toString() +
                                                     " is below minimum compatible " +
                                                     record.min_compatible_version.toString());
    if (requested < record.schema_version)
        return VersionNegotiationResult::successResult(record.schema_version, true, "Upgrade recommended");
    return VersionNegotiationResult::successResult(requested, false, "Version compatible");
}

VersionNegotiationResult PH5PH6SchemaRegistry::negotiateVersion(const std::string& artifact_type,
                                                                const SchemaVersion& requested_version) const {
    // Each public method takes the lock once and calls the non-locking helpers.
    std::lock_guard lock(mutex_);
    return negotiateLocked(artifact_type, requested_version);
}

// An unknown type gives default-constructed metadata rather than an error. The record is copied
// while the lock is held.
PH5PH6ArtifactMetadata PH5PH6SchemaRegistry::getArtifactMetadata(const std::string& artifact_type) const {
    std::lock_guard lock(mutex_);
    const PH5PH6ArtifactMetadata* record = findLocked(artifact_type);
    return record == nullptr ? PH5PH6ArtifactMetadata() : *record;
}

std::vector<std::string> PH5PH6SchemaRegistry::getRegisteredArtifactTypes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& entry : entries_) names.push_back(entry.first);
    return names;
}

bool PH5PH6SchemaRegistry::isArtifactSupported(const std::string& artifact_type, const SchemaVersion& version) const {
    std::lock_guard lock(mutex_);
    return negotiateLocked(artifact_type, version).success;
}

// Every call makes a new serializer, independent of what is registered.
std::unique_ptr<PH5PH6SchemaSerializer> PH5PH6SchemaRegistry::createSerializer() const {
    return std::make_unique<PH5PH6SchemaSerializer>();
}

std::unique_ptr<Serializer> PH5PH6SchemaRegistry::createCompatibleSerializer() const {
    return std::make_unique<PH5PH6SchemaSerializer>();
}

}  // namespace kavil::serialization
