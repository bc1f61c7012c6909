// Clock, text and map forms of schema metadata.
#include "kavil/serialization/schema_metadata.hpp"

#include <array>
#include <charconv>
#include <chrono>

namespace kavil::serialization {

int64_t SchemaMetadata::nowTicks() noexcept {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string SchemaMetadata::toString() const {
    std::string out;
    out += "Schema: " + schema_name + "\n";
    out += "Version: " + version.toString() + "\n";
    out += "Min Compatible: " + min_compatible_version.toString() + "\n";
    out += "Max Compatible: " + max_compatible_version.toString() + "\n";
    out += "Description: " + description + "\n";
    return out;
}

std::unordered_map<std::string, std::string> SchemaMetadata::toMap() const {
    // Integer division truncates toward zero, as the whole-seconds form asks.
    std::array<char, 24> seconds;
    auto end = std::to_chars(seconds.data(), seconds.data() + seconds.size(), created_at / 10000000).ptr;
    return {
        {"schema_name", schema_name},
        {"version", version.toString()},
        {"min_compatible_version", min_compatible_version.toString()},
        {"max_compatible_version", max_compatible_version.toString()},
        {"description", description},
        {"created_at", std::string(seconds.data(), end)},
    };
}

}  // namespace kavil::serialization
