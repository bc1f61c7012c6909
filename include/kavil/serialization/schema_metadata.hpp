#pragma once
// Description of one registered schema: its version, the range of versions it
// accepts, and free-form fields that travel with it.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "kavil/serialization/schema_version.hpp"

namespace kavil::serialization {

struct SchemaMetadata {
    SchemaVersion version;
    SchemaVersion min_compatible_version;
    SchemaVersion max_compatible_version;
    std::string schema_name = "default";
    std::string description;
    // 100-nanosecond ticks since 1970-01-01 UTC; copies keep it.
    int64_t created_at = nowTicks();
    std::unordered_map<std::string, std::string> custom_fields;

    // Whether version lies in [min_compatible_version, max_compatible_version];
    // no range is enforced, so an inverted one accepts nothing.
    bool isVersionCompatible(const SchemaVersion& check_version) const noexcept {
        return min_compatible_version <= check_version && check_version <= max_compatible_version;
    }

    // Five lines: schema, version, min and max compatible, description.
    std::string toString() const;

    // The six fields other than custom_fields as text, created_at in whole seconds.
    std::unordered_map<std::string, std::string> toMap() const;

    static int64_t nowTicks() noexcept;
};

}  // namespace kavil::serialization
