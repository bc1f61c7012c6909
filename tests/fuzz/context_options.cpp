// The context options that override PH5/PH6 artifact metadata, on any texts.
// The input's first byte says which of the five keys are present; the rest,
// split at 0x1F, gives their values.  The dimension must read as the C
// library's strtoul reads it with a 32-bit unsigned long (checked through
// strtoull), with exactly one "error: " line on standard error for a text it
// refuses; the flag is set by exactly "1", "true", "TRUE" and "yes".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kavil/serialization/ph5ph6_context_options.hpp"

using namespace kavil::serialization;

namespace {

// The dimension strtoul would give on a platform with a 32-bit unsigned long
// (capped at 255), or nothing when it refuses the text.
std::optional<uint8_t> expectedDimension(const std::string& value) {
    const std::string cut = value.c_str();  // strtoull stops at the first NUL, as the option reader does
    const char* begin = cut.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long read = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) return std::nullopt;
    size_t sign = 0;
    while (sign < cut.size() && (cut[sign] == ' ' || (cut[sign] >= '\t' && cut[sign] <= '\r'))) ++sign;
    const bool negative = cut[sign] == '-';
    const unsigned long long magnitude = negative ? 0ull - read : read;
    if (magnitude > 0xFFFFFFFFull) return std::nullopt;
    const uint32_t value32 = negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
    return static_cast<uint8_t>(value32 > 255 ? 255 : value32);
}

// What the call writes to standard error, caught through a pipe that never
// blocks the writer.
std::string standardError(const std::function<void()>& call) {
    static int ends[2] = {-1, -1};
    static const int saved = [] {
        FUZZ_CHECK(::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0);
        return ::dup(2);
    }();
    FUZZ_CHECK(saved >= 0 && ::dup2(ends[1], 2) == 2);
    call();
    std::fflush(stderr);
    FUZZ_CHECK(::dup2(saved, 2) == 2);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

bool oneErrorLine(const std::string& text) { return text.starts_with("error: ") && text.find('\n') == text.size() - 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kKeys[] = {"max_supported_dimension", "has_highdim_extension", "artifact_type",
                                        "algorithm_variant", "extension_field"};
    SerializationContext context(SerializationFormat::FLATBUFFERS, SchemaVersion(1, data[0] >> 5, 0));
    std::string values[5];
    size_t at = 1;
    for (int k = 0; k < 5; ++k) {
        while (at < size && data[at] != 0x1F) values[k] += static_cast<char>(data[at++]);
        ++at;
        if (data[0] & (1 << k)) context.options[kKeys[k]] = values[k];
    }
    const bool hasDimension = data[0] & 1, hasFlag = data[0] & 2;

    // The two readers alone.
    uint8_t dimension = 0;
    const std::string errors =
        standardError([&] { dimension = artifact::readU8Option(context.options, "max_supported_dimension", 7); });
    const std::optional<uint8_t> want = expectedDimension(values[0]);
    FUZZ_CHECK(dimension == (hasDimension && want ? *want : 7));
    FUZZ_CHECK(hasDimension && !want ? oneErrorLine(errors) : errors.empty());
    const bool flagText = values[1] == "1" || values[1] == "true" || values[1] == "TRUE" || values[1] == "yes";
    FUZZ_CHECK(artifact::readBoolOption(context.options, "has_highdim_extension", true) == (hasFlag ? flagText : true));

    // All options over a record with every field set.
    PH5PH6ArtifactMetadata metadata;
    metadata.artifact_type = "PH5";
    metadata.algorithm_variant = "witness";
    metadata.has_highdim_extension = true;
    metadata.max_supported_dimension = 9;
    metadata.extension_fields = {"first"};
    const bool allowType = data[0] & 0x80;
    const std::string applyErrors = standardError([&] { artifact::applyContextOptions(metadata, context, allowType); });
    FUZZ_CHECK(applyErrors == errors);
    FUZZ_CHECK(metadata.min_compatible_version == context.schema_version);
    const auto replaced = [&](int k, const std::string& before) {
        return (data[0] & (1 << k)) && !values[k].empty() ? values[k] : before;
    };
    FUZZ_CHECK(metadata.artifact_type == (allowType ? replaced(2, "PH5") : "PH5"));
    FUZZ_CHECK(metadata.algorithm_variant == replaced(3, "witness"));
    FUZZ_CHECK(metadata.has_highdim_extension == (hasFlag ? flagText : true));
    FUZZ_CHECK(metadata.max_supported_dimension == (hasDimension && want ? *want : 9));
    const std::string field = replaced(4, "");
    FUZZ_CHECK(metadata.extension_fields ==
               (field.empty() ? std::vector<std::string>{"first"} : std::vector<std::string>{"first", field}));
    return 0;
}
