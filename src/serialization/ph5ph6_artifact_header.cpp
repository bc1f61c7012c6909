// Header rules of extended PH5/PH6 artifacts, shared by the serializer and
// the migrator.
#include "kavil/serialization/ph5ph6_artifact_header.hpp"

#include <cstdio>
#include <stdexcept>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/byte_stream.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::serialization::artifact {

// Reports a caught exception as one "error: ..." line on stderr. It is used where an exception is
// turned into a false result or a fallback value.
void writeErrorLine(const std::exception& error) noexcept { std::fprintf(stderr, "error: %s\n", error.what()); }

// Reads the first four bytes as one uint32 through ByteReader. It gives nullopt when the reader
// cannot supply them.
std::optional<uint32_t> readMagic(std::span<const uint8_t> data) noexcept {
    uint32_t magic = 0;
    bytes::ByteReader in(data);
    if (!in.read(magic)) return std::nullopt;
    return magic;
}

// The extended layout is the magic, then one length byte at index 4, then a header of that length
// starting at kHeaderOffset. A header length is accepted only if it lies between kMinHeaderLength
// and kExtendedHeaderSize and fits in the bytes after kHeaderOffset.
std::optional<size_t> wholeHeaderLength(std::span<const uint8_t> data) noexcept {
    const auto magic = readMagic(data);
    if (!magic || *magic != kExtendedMagic || data.size() < kHeaderOffset) return std::nullopt;
    const size_t length = data[4];
    if (length < kMinHeaderLength || length > kExtendedHeaderSize || data.size() - kHeaderOffset < length)
        return std::nullopt;
    return length;
}

// Answers with false instead of throwing. The checks are: both major versions at least 1, a
// non-empty artifact type, and a metadata block no larger than the header.
bool fitsExtendedHeader(const PH5PH6ArtifactMetadata& metadata) {
    if (metadata.schema_version.major < 1 || metadata.min_compatible_version.major < 1) return false;
    if (metadata.artifact_type.empty()) return false;
    try {
        // Measured, not built: an over-long list costs nothing to refuse.
        return metadata.metadataBlockSize() <= kExtendedHeaderSize;
    } catch (const std::exception& e) {
        writeErrorLine(e);
        return false;
    }
}

// The block is zero-padded to exactly kExtendedHeaderSize bytes. validateExtendedData relies on
// that zero tail.
std::vector<uint8_t> buildExtendedHeader(const PH5PH6ArtifactMetadata& metadata) {
    if (metadata.metadataBlockSize() > kExtendedHeaderSize)
        throw std::length_error("PH5/PH6 metadata does not fit the extended header");
    std::vector<uint8_t> header = metadata.serializeMetadata();
    header.resize(kExtendedHeaderSize, 0);
    return header;
}

std::vector<uint8_t> writeExtendedArtifact(const PH5PH6ArtifactMetadata& metadata, std::span<const uint8_t> payload,
                                           std::span<const uint8_t> extension) {
    const std::vector<uint8_t> header = buildExtendedHeader(metadata);
    // Checked additions turn a size_t overflow of the total into a length_error before anything is
    // reserved.
    const uint64_t total = checkedAdd<std::length_error>(
        checkedAdd<std::length_error>(payload.size(), kHeaderOffset + kExtendedHeaderSize, "artifact size"),
        extension.size(), "artifact size");
    std::vector<uint8_t> out;
    guardedAllocation(total, "the artifact", [&] { out.reserve(total); });
    bytes::appendLittleEndian(out, kExtendedMagic);
    // The length byte always records the padded header size, kExtendedHeaderSize.
    out.push_back(static_cast<uint8_t>(header.size()));
    bytes::appendBytes(out, header);
    bytes::appendBytes(out, payload);
    bytes::appendBytes(out, extension);
    return out;
}

// The header length is always read from data[4], whatever the cursor holds. Unlike
// wholeHeaderLength, there is no upper bound on that length here, so callers check
// wholeHeaderLength first. On a bad length the cursor is left untouched and default metadata is
// returned.
PH5PH6ArtifactMetadata parseArtifactHeader(std::span<const uint8_t> data, size_t& cursor) {
    PH5PH6ArtifactMetadata result;
    if (data.size() < kHeaderOffset || cursor > data.size()) return result;
    const size_t length = data[4];
    if (length < kMinHeaderLength || data.size() - cursor < length) return result;
    PH5PH6ArtifactMetadata parsed;
    // Parsing goes into a scratch object, so fields filled before a failure never reach the
    // result. The cursor still advances past the header even when parsing fails.
    if (parsed.deserializeMetadata(data.subspan(cursor, length))) result = std::move(parsed);
    cursor += length;
    return result;
}

}  // namespace kavil::serialization::artifact
