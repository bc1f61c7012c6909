// Writing and leniently reading the metadata text of the framed serializers.
#include "kavil/serialization/metadata_json.hpp"

#include <cstdint>

#include "kavil/core/text_format.hpp"
#include "kavil/serialization/hex_digit.hpp"

namespace kavil::serialization {

namespace {

// Writes `"key":` followed by the value as an escaped JSON string. The key is copied without
// escaping; the callers here pass plain literal names.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    // Upper-case hex digits (\u000B): stored texts have always been written so.
    text::appendJsonString(out, value, text::HexCase::Upper);
}

// Encodes a code point of at most 0xFFFF as one, two or three UTF-8 bytes, which covers every
// value four hex digits can give. For example, 0xE9 becomes 0xC3 0xA9, and 0x20AC becomes 0xE2
// 0x82 0xAC.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

// Writes the five members in a fixed order, with no whitespace between tokens. Each version goes
// out as its toString text. The reader below searches for exactly this compact `"key":"` shape.
Bytes metadataToJson(const SchemaMetadata& metadata) {
    std::string out = "{";
    appendMember(out, "schema_name", metadata.schema_name);
    out += ',';
    appendMember(out, "version", metadata.version.toString());
    out += ',';
    appendMember(out, "min_compatible", metadata.min_compatible_version.toString());
    out += ',';
    appendMember(out, "max_compatible", metadata.max_compatible_version.toString());
    out += ',';
    appendMember(out, "description", metadata.description);
    out += '}';
    return Bytes(out.begin(), out.end());
}

std::optional<std::string> findJsonStringValue(std::string_view text, std::string_view key) {
    std::string pattern = "\"";
    pattern += key;
    pattern += "\":\"";
    const size_t start = text.find(pattern);
    if (start == std::string_view::npos) return std::nullopt;

    std::string value;
    size_t i = start + pattern.size();
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i++]);
        if (c == '"') return value;
        // Raw bytes below 0x20 are not allowed inside a JSON string, so the whole value is
        // refused.
        if (c < 0x20) return std::nullopt;
        if (c != '\\') {
            value += static_cast<char>(c);
            continue;
        }
        // A backslash as the very last character leaves the escape unfinished.
        if (i == text.size()) return std::nullopt;
        switch (text[i++]) {
            case '"': value += '"'; break;
            case '/': value += '/'; break;
            case '\\': value += '\\'; break;
            case 'b': value += '\b'; break;
            case 'f': value += '\f'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'u': {
                if (text.size() - i < 4) return std::nullopt;
                uint32_t code = 0;
                for (int k = 0; k < 4; ++k) {
                    const int digit = hexDigitValue(text[i++]);
                    if (digit < 0) return std::nullopt;
                    code = code << 4 | static_cast<uint32_t>(digit);
                }
                // Surrogate pairs are not combined, and a lone half has no UTF-8 form.
                if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
                appendUtf8(value, code);
                break;
            }
            default: return std::nullopt;
        }
    }
    // The text ended before the closing quote.
    return std::nullopt;
}

// Never fails as a whole. A member that is missing or does not decode leaves that field as
// default-constructed, and the remaining members are still read.
SchemaMetadata metadataFromJson(std::string_view text) {
    SchemaMetadata metadata;
    if (auto v = findJsonStringValue(text, "schema_name")) metadata.schema_name = std::move(*v);
    if (auto v = findJsonStringValue(text, "version")) metadata.version = SchemaVersion::fromString(*v);
    if (auto v = findJsonStringValue(text, "min_compatible"))
        metadata.min_compatible_version = SchemaVersion::fromString(*v);
    if (auto v = findJsonStringValue(text, "max_compatible"))
        metadata.max_compatible_version = SchemaVersion::fromString(*v);
    if (auto v = findJsonStringValue(text, "description")) metadata.description = std::move(*v);
    return metadata;
}

}  // namespace kavil::serialization
