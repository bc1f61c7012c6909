#pragma once
// The one-line JSON text in which the framed serializers carry schema
// metadata: five string members, and a lenient reader that falls back to the
// defaults for anything it cannot read.
#include <optional>
#include <string>
#include <string_view>

#include "kavil/serialization/schema_metadata.hpp"
#include "kavil/serialization/serializer.hpp"

namespace kavil::serialization {

// {"schema_name":..,"version":..,"min_compatible":..,"max_compatible":..,"description":..}
// without blanks; control bytes escaped with upper-case hex digits, bytes of
// 0x7F and above copied.  created_at and custom_fields are not written.
Bytes metadataToJson(const SchemaMetadata& metadata);

// The decoded string value after the first `"key":"` in text, or nothing when
// that pattern is absent or the value is not a well-formed JSON string
// (unterminated, a bad or surrogate escape, a raw control byte).
std::optional<std::string> findJsonStringValue(std::string_view text, std::string_view key);

// A default-constructed record (created_at is the time of the call) with the
// five members that are found set; versions that are no version read as
// 1.0.0.  Never fails: foreign text gives the defaults.
SchemaMetadata metadataFromJson(std::string_view text);

}  // namespace kavil::serialization
