// Context options that override PH5/PH6 artifact metadata.
#include "kavil/serialization/ph5ph6_context_options.hpp"

#include <stdexcept>
#include <string_view>

#include "kavil/serialization/ph5ph6_artifact_header.hpp"

namespace kavil::serialization::artifact {

namespace {

// The returned pointer refers to the map's stored value and stays valid only while that entry
// remains. It is nullptr when the key is absent.
const std::string* findOption(const Options& options, const std::string& key) {
    const auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
}

// These are the six characters isspace accepts in the C locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// strtoul in base 10 with a 32-bit unsigned long, on every platform: the
// option reads the same wherever the library runs.  The exception texts are
// those of this platform's std::stoul.
uint32_t parseUnsigned32(std::string_view text) {
    constexpr uint64_t kMax = 4294967295u;
    size_t pos = 0;
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    const size_t digitsStart = pos;
    uint64_t magnitude = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        if (magnitude <= kMax) magnitude = magnitude * 10 + static_cast<uint64_t>(text[pos] - '0');
    // No digits at all, as in "", "abc" or "-", throws invalid_argument.
    if (pos == digitsStart) throw std::invalid_argument("stoul");
    if (magnitude > kMax) throw std::out_of_range("stoul");
    const auto value = static_cast<uint32_t>(magnitude);
    // A minus sign negates modulo 2^32, as strtoul does, so "-1" gives 4294967295.
    return negative ? 0u - value : value;
}

}  // namespace

// An absent key keeps the current value. A present key gives true only for the four listed
// spellings, so "false", "True" or an empty string all give false.
bool readBoolOption(const Options& options, const std::string& key, bool current) {
    const std::string* value = findOption(options, key);
    if (value == nullptr) return current;
    return *value == "1" || *value == "true" || *value == "TRUE" || *value == "yes";
}

// A value that does not parse is reported on stderr and the current value is kept. Values above
// 255 clamp to 255, so "300" gives 255, and so does "-1" after it wraps to 4294967295.
uint8_t readU8Option(const Options& options, const std::string& key, uint8_t current) {
    const std::string* value = findOption(options, key);
    if (value == nullptr) return current;
    uint32_t number = 0;
    try {
        number = parseUnsigned32(*value);
    } catch (const std::exception& e) {
        writeErrorLine(e);
        return current;
    }
    return number > 255 ? uint8_t{255} : static_cast<uint8_t>(number);
}

// The minimum compatible version is always replaced by the context's schema version. Empty option
// strings for type, variant and extension field are ignored. The extension field is appended, so
// applying the options twice to the same metadata adds it twice.
void applyContextOptions(PH5PH6ArtifactMetadata& metadata, const SerializationContext& context,
                         bool allowArtifactType) {
    const Options& options = context.options;
    metadata.min_compatible_version = context.schema_version;
    // The artifact_type option is applied only when the caller allows it.
    if (allowArtifactType)
        if (const std::string* type = findOption(options, "artifact_type"); type && !type->empty())
            metadata.artifact_type = *type;
    if (const std::string* variant = findOption(options, "algorithm_variant"); variant && !variant->empty())
        metadata.algorithm_variant = *variant;
    metadata.has_highdim_extension = readBoolOption(options, "has_highdim_extension", metadata.has_highdim_extension);
    metadata.max_supported_dimension =
        readU8Option(options, "max_supported_dimension", metadata.max_supported_dimension);
    if (const std::string* field = findOption(options, "extension_field"); field && !field->empty())
        metadata.extension_fields.push_back(*field);
}

}  // namespace kavil::serialization::artifact
