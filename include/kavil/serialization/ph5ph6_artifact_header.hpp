#pragma once
// The two PH5/PH6 artifact layouts and the header rules every writer and
// reader shares.
//
// Extended artifact: magic "25HP" (32 35 48 50 hex), one header-length byte L
// (writers store 128), L header bytes holding the metadata block padded with
// zeros, then the payload to the end.  Legacy artifact: magic "15HP"
// (31 35 48 50 hex) followed directly by the payload, with no metadata.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "kavil/serialization/ph5ph6_artifact_metadata.hpp"

namespace kavil::serialization::artifact {

inline constexpr uint32_t kExtendedMagic = 0x50483532u;  // the bytes 32 35 48 50, little-endian
inline constexpr uint32_t kLegacyMagic = 0x50483531u;    // the bytes 31 35 48 50
inline constexpr size_t kMagicSize = 4;
inline constexpr size_t kHeaderOffset = 5;  // after the magic and the length byte
inline constexpr size_t kExtendedHeaderSize = 128;
// The smallest metadata block (two empty strings, no extension fields).
inline constexpr size_t kMinHeaderLength = 32;

// The one line the PH5/PH6 code writes to standard error when it goes on
// after a failure: "error: " followed by the exception's text.
void writeErrorLine(const std::exception& error) noexcept;

// The first four bytes as a little-endian word; nothing for shorter data.
std::optional<uint32_t> readMagic(std::span<const uint8_t> data) noexcept;

// The header length L of an extended artifact whose L header bytes are all
// there: the extended magic, then L from 32 to 128; nothing for anything else.
std::optional<size_t> wholeHeaderLength(std::span<const uint8_t> data) noexcept;

// May this record go into an extended header: both majors at least 1, a
// non-empty artifact type and a block of at most 128 bytes.  A block that
// cannot be written (an over-long string or list) writes "error: " and the
// exception's text to standard error and answers false.
bool fitsExtendedHeader(const PH5PH6ArtifactMetadata& metadata);

// The metadata block padded with zeros to exactly 128 bytes; a longer block
// throws std::length_error "PH5/PH6 metadata does not fit the extended header".
std::vector<uint8_t> buildExtendedHeader(const PH5PH6ArtifactMetadata& metadata);

// An extended artifact: the magic, the length byte 0x80, buildExtendedHeader's
// header (its errors come first), the payload, then the extension bytes.  The
// total is checked and guarded before anything is reserved.
std::vector<uint8_t> writeExtendedArtifact(const PH5PH6ArtifactMetadata& metadata, std::span<const uint8_t> payload,
                                           std::span<const uint8_t> extension = {});

// Reads the header of an extended artifact, the cursor standing at 5.  With
// fewer than 5 bytes, L below 32 or fewer than L bytes after the cursor it
// returns a default record and leaves the cursor alone; otherwise the cursor
// moves past the L header bytes and the record is the parsed block, or the
// default record when the block does not parse (never a partial parse).  A
// default record has an empty type, which fitsExtendedHeader refuses.
PH5PH6ArtifactMetadata parseArtifactHeader(std::span<const uint8_t> data, size_t& cursor);

}  // namespace kavil::serialization::artifact
