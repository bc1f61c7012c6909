// Schema registration and version negotiation.
#include "kavil/serialization/version_negotiator.hpp"

#include <cstdint>

namespace kavil::serialization {

namespace {

// Shared by both negotiateVersion overloads, so a missing schema reads the same from either.
std::string notFound(const std::string& name) { return "Schema not found: " + name; }

std::string notCompatible(const SchemaVersion& version, const std::string& name) {
    return "Requested version " + version.toString() + " is not compatible with schema " + name;
}

}  // namespace

VersionNegotiationResult VersionNegotiationResult::successResult(const SchemaVersion& version, bool needs_conversion,
                                                                 const std::string& strategy) {
    // Copies each argument into a fresh result; error_message keeps its default.
    VersionNegotiationResult result;
    result.success = true;
    result.negotiated_version = version;
    result.requires_conversion = needs_conversion;
    result.conversion_strategy = strategy;
    return result;
}

VersionNegotiationResult VersionNegotiationResult::errorResult(const std::string& error) {
    // Only the message is set; success and the other fields keep the type's defaults.
    VersionNegotiationResult result;
    result.error_message = error;
    return result;
}

void VersionNegotiator::registerSchema(const SchemaMetadata& metadata) {
    std::lock_guard lock(mutex_);
    // Registering a name again replaces its whole record.
    schemas_.insert_or_assign(metadata.schema_name, metadata);
}

void VersionNegotiator::unregisterSchema(const std::string& schema_name) {
    std::lock_guard lock(mutex_);
    schemas_.erase(schema_name);
}

// The requested version must itself lie in the schema's range. After that, an exact match in
// supported_versions wins outright. Otherwise the in-range candidate that isCompatibleWith the
// request and has the smallest minor is returned with conversion flagged. For example, request
// 1.5.0 with list [1.7.0, 1.6.0, 1.6.2], all qualifying, gives 1.6.0.
VersionNegotiationResult VersionNegotiator::negotiateVersion(
    const std::string& schema_name, const SchemaVersion& requested_version,
    const std::vector<SchemaVersion>& supported_versions) const {
    std::lock_guard lock(mutex_);
    auto it = schemas_.find(schema_name);
    if (it == schemas_.end()) return VersionNegotiationResult::errorResult(notFound(schema_name));
    const SchemaMetadata& schema = it->second;
    if (!schema.isVersionCompatible(requested_version))
        return VersionNegotiationResult::errorResult(notCompatible(requested_version, schema_name));

    // Points into supported_versions, which outlives the loop; successResult copies the chosen
    // value.
    const SchemaVersion* choice = nullptr;
    for (const SchemaVersion& candidate : supported_versions) {
        if (!schema.isVersionCompatible(candidate)) continue;
        // An exact match returns at once, even if another candidate was already chosen.
        if (candidate == requested_version) return VersionNegotiationResult::successResult(candidate);
        // Ties on the minor keep the earliest candidate in the list.
        if (candidate.isCompatibleWith(requested_version) && (choice == nullptr || candidate.minor < choice->minor))
            choice = &candidate;
    }
    if (choice == nullptr)
        return VersionNegotiationResult::errorResult("No compatible version found for schema " + schema_name);
    return VersionNegotiationResult::successResult(*choice, true, "upgrade_minor_version");
}

// A request inside the schema's range is granted unchanged. Otherwise the schema's current version
// is offered, flagged for conversion, when it isCompatibleWith the request.
VersionNegotiationResult VersionNegotiator::negotiateVersion(const std::string& schema_name,
                                                             const SchemaVersion& requested_version) const {
    std::lock_guard lock(mutex_);
    auto it = schemas_.find(schema_name);
    if (it == schemas_.end()) return VersionNegotiationResult::errorResult(notFound(schema_name));
    const SchemaMetadata& schema = it->second;
    if (schema.isVersionCompatible(requested_version))
        return VersionNegotiationResult::successResult(requested_version);
    if (schema.version.isCompatibleWith(requested_version))
        return VersionNegotiationResult::successResult(schema.version, true, "use_latest_compatible");
    return VersionNegotiationResult::errorResult(notCompatible(requested_version, schema_name));
}

SchemaMetadata VersionNegotiator::getSchemaMetadata(const std::string& schema_name) const {
    // findSchema copies the record under the lock, so this method takes no lock itself. An unknown
    // name returns a default record, and callers that must tell the two apart use findSchema.
    auto found = findSchema(schema_name);
    return found ? std::move(*found) : SchemaMetadata();
}

std::optional<SchemaMetadata> VersionNegotiator::findSchema(const std::string& schema_name) const {
    std::lock_guard lock(mutex_);
    auto it = schemas_.find(schema_name);
    if (it == schemas_.end()) return std::nullopt;
    // Returns a copy, so it stays valid after a later unregister or re-register.
    return it->second;
}

std::vector<std::string> VersionNegotiator::getRegisteredSchemas() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(schemas_.size());
    for (const auto& entry : schemas_) names.push_back(entry.first);
    return names;
}

// Lists minor versions from the minimum to the maximum compatible version, each with patch 0,
// under one major. For example, a range of 2.3.4 to 2.5.1 gives 2.3.0, 2.4.0 and 2.5.0, the first
// below the minimum's own patch.
std::vector<SchemaVersion> VersionNegotiator::getSupportedVersions(const std::string& schema_name) const {
    std::lock_guard lock(mutex_);
    std::vector<SchemaVersion> versions;
    auto it = schemas_.find(schema_name);
    if (it == schemas_.end()) return versions;
    const SchemaMetadata& schema = it->second;
    const SchemaVersion& low = schema.min_compatible_version;
    const SchemaVersion& high = schema.max_compatible_version;
    // The current, minimum and maximum majors must all agree, otherwise nothing is listed.
    if (schema.version.major != low.major || low.major != high.major) return versions;
    // The order test comes first so the unsigned subtraction cannot wrap, and the span cap holds
    // the list to at most 1001 entries.
    if (low.minor > high.minor || high.minor - low.minor > 1000) return versions;
    versions.reserve(high.minor - low.minor + 1);
    // A 64-bit counter: a 32-bit one would wrap and never pass a maximum minor of 4294967295.
    for (uint64_t minor = low.minor; minor <= high.minor; ++minor)
        versions.emplace_back(low.major, static_cast<uint32_t>(minor), 0);
    return versions;
}

// An unregistered name is never supported.
bool VersionNegotiator::isVersionSupported(const std::string& schema_name, const SchemaVersion& version) const {
    std::lock_guard lock(mutex_);
    auto it = schemas_.find(schema_name);
    return it != schemas_.end() && it->second.isVersionCompatible(version);
}

bool VersionNegotiator::areVersionsCompatible(const std::string& schema_name, const SchemaVersion& version1,
                                              const SchemaVersion& version2) const {
    std::lock_guard lock(mutex_);
    auto it = schemas_.find(schema_name);
    // With no registered schema the two versions are compared directly, so an unknown name can
    // still answer true.
    if (it == schemas_.end()) return version1.isCompatibleWith(version2);
    const SchemaMetadata& schema = it->second;
    // A registered schema needs both versions in its range and an equal major; isCompatibleWith is
    // not consulted.
    return schema.isVersionCompatible(version1) && schema.isVersionCompatible(version2) &&
           version1.major == version2.major;
}

}  // namespace kavil::serialization
