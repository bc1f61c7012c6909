// SchemaVersion::fromString on any text.  Only three runs of digits joined by
// two dots give anything but 1.0.0, and a parsed version survives its text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "kavil/serialization/schema_version.hpp"

using namespace kavil::serialization;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SchemaVersion version = SchemaVersion::fromString(text);
    FUZZ_CHECK(SchemaVersion::fromString(version.toString()) == version);
    if (version == SchemaVersion()) return 0;
    FUZZ_CHECK(text.find_first_not_of("0123456789.") == std::string_view::npos);
    FUZZ_CHECK(text.find("..") == std::string_view::npos && text.front() != '.' && text.back() != '.');
    size_t dots = 0;
    for (char c : text) dots += c == '.';
    FUZZ_CHECK(dots == 2);
    return 0;
}
