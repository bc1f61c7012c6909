#pragma once
// Shared by the frame fuzz targets.  A reader's answer on any bytes, under the
// default context version and versions around the one the bytes store, must
// be the answer read off the layout by hand (status, message and payload);
// and any bytes written as a payload under the stored version must give the
// hand-built frame and read back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kavil/serialization/serializer.hpp"

namespace kavil::fuzz {

struct FrameLayout {
    std::string label;  // names the layout in messages
    serialization::Bytes magic;
    bool recordsLength;
};

namespace frame_detail {

struct Answer {
    int32_t status = 0;
    std::string message;
    serialization::Bytes payload;
};

inline std::string versionText(const serialization::SchemaVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// The version word: an unread byte, then patch, minor and major.
inline serialization::SchemaVersion storedVersion(const FrameLayout& layout, const uint8_t* data) {
    const uint8_t* word = data + layout.magic.size();
    return {word[3], word[2], word[1]};
}

inline Answer expected(const FrameLayout& layout, const uint8_t* data, size_t size,
                       const serialization::SchemaVersion& wanted) {
    if (size < 12) return {0x501, "Invalid " + layout.label + " data: too small", {}};
    if (!std::equal(layout.magic.begin(), layout.magic.end(), data))
        return {0x401, "Invalid " + layout.label + " magic number", {}};
    const serialization::SchemaVersion stored = storedVersion(layout, data);
    if (stored.major != wanted.major || stored.minor < wanted.minor)
        return {0x401, "Schema version mismatch: expected " + versionText(wanted) + ", got " + versionText(stored), {}};
    if (!layout.recordsLength) return {0, "", serialization::Bytes(data + 12, data + size)};
    const size_t length = size_t{data[8]} | size_t{data[9]} << 8 | size_t{data[10]} << 16 | size_t{data[11]} << 24;
    if (length > size - 12) return {0x501, "Invalid " + layout.label + " data: size mismatch", {}};
    return {0, "", serialization::Bytes(data + 12, data + 12 + length)};
}

}  // namespace frame_detail

inline void checkFrameReader(const serialization::Serializer& serializer, const FrameLayout& layout,
                             const uint8_t* data, size_t size) {
    using serialization::SchemaVersion;
    const serialization::Bytes input(data, data + size);
    const SchemaVersion stored = size >= 12 ? frame_detail::storedVersion(layout, data) : SchemaVersion(1, 0, 0);
    const SchemaVersion versions[] = {
        SchemaVersion(1, 0, 0), stored, {stored.major, stored.minor + 1, 0}, {stored.major + 1, 0, stored.patch}};
    for (const SchemaVersion& version : versions) {
        const serialization::SerializationContext context(serialization::SerializationFormat::FLATBUFFERS, version);
        const auto got = serializer.deserialize(input, context);
        const frame_detail::Answer want = frame_detail::expected(layout, data, size, version);
        FUZZ_CHECK(got.code() == want.status);
        if (got.isOk()) {
            FUZZ_CHECK(got.value() == want.payload);
        } else {
            FUZZ_CHECK(got.error().message == want.message);
        }
    }

    // The input as a payload, written under the stored version.
    const serialization::SerializationContext context(serialization::SerializationFormat::FLATBUFFERS, stored);
    const auto written = serializer.serialize(input.data(), input.size(), context);
    FUZZ_CHECK(written.isOk());
    serialization::Bytes frame = layout.magic;
    frame.insert(frame.end(), {0, static_cast<uint8_t>(stored.patch), static_cast<uint8_t>(stored.minor),
                               static_cast<uint8_t>(stored.major)});
    if (layout.recordsLength)
        for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<uint8_t>(size >> shift));
    frame.insert(frame.end(), input.begin(), input.end());
    FUZZ_CHECK(written.value() == frame);
    const auto back = serializer.deserialize(written.value(), context);
    FUZZ_CHECK(back.isOk() && back.value() == input);
}

}  // namespace kavil::fuzz
