// Clock, text and map forms of schema metadata.
#include "kavil/serialization/schema_metadata.hpp"

#include <chrono>
#include <utility>

#include "kavil/core/text_format.hpp"

namespace kavil::serialization {

// Counts 100-nanosecond ticks (a period of 1/10000000 s) since the system clock's epoch;
// duration_cast drops any finer remainder, so 1.5 s past the epoch gives 15000000.
int64_t SchemaMetadata::nowTicks() noexcept {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds five "Label: value" lines, each ending in a newline including the last, with the three
// versions in their dotted text form.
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
    std::string seconds;
    // Divides by the tick rate of nowTicks, so a created_at of 25000000 ticks is written as "2".
    text::appendSigned(seconds, created_at / 10000000);
    return {
        {"schema_name", schema_name},
        {"version", version.toString()},
        {"min_compatible_version", min_compatible_version.toString()},
        {"max_compatible_version", max_compatible_version.toString()},
        {"description", description},
        {"created_at", std::move(seconds)},
    };
}

}  // namespace kavil::serialization
