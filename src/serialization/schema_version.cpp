// Text form, parsing and validity of schema versions.
#include "kavil/serialization/schema_version.hpp"

#include <limits>
#include <optional>

#include "kavil/core/text_format.hpp"

namespace kavil::serialization {

namespace {

// One run of ASCII digits starting at pos, ended by stop (or the end of the
// text when stop is 0).  A hand-written scan: linear in the length, with no
// recursion a long text could exhaust the stack with, and leading zeros cost
// nothing however many there are.
std::optional<uint32_t> scanPart(std::string_view text, size_t& pos, char stop) {
    constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
    const size_t start = pos;
    uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
        if (value > limit) return std::nullopt;
        ++pos;
    }
    if (pos == start) return std::nullopt;
    if (stop == 0) {
        if (pos != text.size()) return std::nullopt;
    } else {
        if (pos == text.size() || text[pos] != stop) return std::nullopt;
        ++pos;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

std::string SchemaVersion::toString() const {
    std::string out;
    out.reserve(32);
    text::appendUnsigned(out, major);
    out += '.';
    text::appendUnsigned(out, minor);
    out += '.';
    text::appendUnsigned(out, patch);
    return out;
}

SchemaVersion SchemaVersion::fromString(std::string_view text) noexcept {
    size_t pos = 0;
    auto major = scanPart(text, pos, '.');
    if (!major) return {};
    auto minor = scanPart(text, pos, '.');
    if (!minor) return {};
    auto patch = scanPart(text, pos, 0);
    if (!patch) return {};
    return {*major, *minor, *patch};
}

bool isSchemaVersionValid(const SchemaVersion& version) noexcept {
    return version.major != 0 && version.minor <= 1000 && version.patch <= 1000;
}

bool isVersionCompatible(const SchemaVersion& current, const SchemaVersion& target) noexcept {
    return current.isCompatibleWith(target);
}

}  // namespace kavil::serialization
