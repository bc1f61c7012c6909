// Metadata block and text form of PH5/PH6 artifact metadata.
#include "kavil/serialization/ph5ph6_artifact_metadata.hpp"

#include <limits>
#include <stdexcept>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/byte_stream.hpp"
#include "kavil/core/text_format.hpp"

namespace kavil::serialization {

namespace {

using bytes::appendLittleEndian;
using bytes::ByteReader;

// This is the limit of the 16-bit length and count fields in the block.
constexpr size_t kUint16Max = std::numeric_limits<uint16_t>::max();
// Six 32-bit version parts, the flag and dimension bytes and the 16-bit
// extension count; each string adds its 16-bit length and its bytes.
constexpr size_t kFixedBlockBytes = 24 + 1 + 1 + 2;

// Throws instead of truncating, because the length must fit its 16-bit field. The result counts
// the two length bytes plus the text.
size_t stringFieldSize(const std::string& text) {
    if (text.size() > kUint16Max) throw std::length_error("PH5/PH6 metadata string exceeds uint16 length field");
    return 2 + text.size();
}

void appendVersion(std::vector<uint8_t>& out, const SchemaVersion& v) {
    appendLittleEndian(out, v.major);
    appendLittleEndian(out, v.minor);
    appendLittleEndian(out, v.patch);
}

void appendString(std::vector<uint8_t>& out, const std::string& text) {
    // The cast keeps the exact length because serializeMetadata calls metadataBlockSize first, and
    // that call throws for any string over 65535 bytes.
    appendLittleEndian(out, static_cast<uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The three parts are read in the order they were written: major, minor, patch.
bool readVersion(ByteReader& in, SchemaVersion& v) { return in.read(v.major) && in.read(v.minor) && in.read(v.patch); }

bool readString(ByteReader& in, std::string& text) {
    uint16_t length = 0;
    return in.read(length) && in.readString(length, text);
}

}  // namespace

// Example: type "PH5", variant "witness" and the two fields "highdim_betti_top8" (18 bytes) and
// "highdim_lifetime_stats" (22 bytes). That gives 28 + 5 + 9 + 20 + 24 = 86 bytes.
size_t PH5PH6ArtifactMetadata::metadataBlockSize() const {
    // At most 65537 strings of at most 65537 bytes each: no overflow in size_t.
    size_t size = kFixedBlockBytes;
    size += stringFieldSize(artifact_type);
    size += stringFieldSize(algorithm_variant);
    // The count is checked before the loop, so an over-long list is refused without measuring each
    // string.
    if (extension_fields.size() > kUint16Max)
        throw std::length_error("PH5/PH6 metadata extension field count exceeds uint16");
    for (const auto& field : extension_fields) size += stringFieldSize(field);
    return size;
}

// Measuring first means every length error is thrown before any byte is written, and it makes the
// reservation exact. The field order here must match deserializeMetadata.
std::vector<uint8_t> PH5PH6ArtifactMetadata::serializeMetadata() const {
    const size_t size = metadataBlockSize();
    std::vector<uint8_t> out;
    guardedAllocation(size, "the metadata block", [&] { out.reserve(size); });
    appendVersion(out, schema_version);
    appendVersion(out, min_compatible_version);
    appendString(out, artifact_type);
    appendString(out, algorithm_variant);
    out.push_back(has_highdim_extension ? 1 : 0);
    // The dimension occupies a single byte.
    out.push_back(max_supported_dimension);
    appendLittleEndian(out, static_cast<uint16_t>(extension_fields.size()));
    for (const auto& field : extension_fields) appendString(out, field);
    return out;
}

// Fields are overwritten as they are read, so a failure can leave this object partly updated;
// parseArtifactHeader reads into a scratch copy for that reason. Bytes after the last extension
// field are not examined, which is what lets the zero padding of a full header pass.
bool PH5PH6ArtifactMetadata::deserializeMetadata(std::span<const uint8_t> data) {
    ByteReader in(data);
    if (!readVersion(in, schema_version) || !readVersion(in, min_compatible_version)) return false;
    if (!readString(in, artifact_type) || !readString(in, algorithm_variant)) return false;
    uint8_t flag = 0;
    if (!in.read(flag)) return false;
    // Any nonzero flag byte reads as true.
    has_highdim_extension = flag != 0;
    uint16_t count = 0;
    if (!in.read(max_supported_dimension) || !in.read(count)) return false;
    extension_fields.clear();
    // Grows one string at a time: a count is never trusted for a reservation.
    for (uint16_t i = 0; i < count; ++i) {
        std::string field;
        if (!readString(in, field)) return false;
        extension_fields.push_back(std::move(field));
    }
    return true;
}

// The text leaves out the minimum compatible version and the extension fields. The serializer uses
// this text as the schema description.
std::string PH5PH6ArtifactMetadata::toString() const {
    std::string out = "PH5PH6Artifact{version=" + schema_version.toString();
    out += ",type=" + artifact_type;
    out += ",variant=" + algorithm_variant;
    out += has_highdim_extension ? ",highdim=true" : ",highdim=false";
    out += ",max_dim=";
    text::appendUnsigned(out, max_supported_dimension);
    out += '}';
    return out;
}

}  // namespace kavil::serialization
