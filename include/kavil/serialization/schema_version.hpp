#pragma once
// Three-part schema version with its order, compatibility rule and text form.
#include <cstdint>
#include <string>
#include <string_view>

namespace kavil::serialization {

struct SchemaVersion {
    uint32_t major = 1;
    uint32_t minor = 0;
    uint32_t patch = 0;

    SchemaVersion() = default;
    SchemaVersion(uint32_t major_, uint32_t minor_, uint32_t patch_) : major(major_), minor(minor_), patch(patch_) {}

    // Ordered by major, then minor, then patch.
    friend auto operator<=>(const SchemaVersion&, const SchemaVersion&) = default;

    // Same major and a minor not below other's; patches play no part, so the
    // relation is not symmetric.
    bool isCompatibleWith(const SchemaVersion& other) const noexcept {
        return major == other.major && minor >= other.minor;
    }

    // "major.minor.patch" in decimal, without leading zeros.
    std::string toString() const;

    // Parses "major.minor.patch" (ASCII digits only, nothing before or after,
    // leading zeros allowed); any other text, or a part above 4294967295,
    // gives 1.0.0.
    static SchemaVersion fromString(std::string_view text) noexcept;
};

// Major not 0, minor and patch at most 1000.
bool isSchemaVersionValid(const SchemaVersion& version) noexcept;

// Whether current is compatible with target by SchemaVersion::isCompatibleWith.
bool isVersionCompatible(const SchemaVersion& current, const SchemaVersion& target) noexcept;

}  // namespace kavil::serialization
