#pragma once
// Reader steps shared by the in-memory and the file reader.
#include <cstdint>

#include "kavil/io/npy.hpp"

namespace kavil::io {

inline constexpr uint64_t kNpyPreambleSize = 10;

// Checks magic and header length against `total` bytes of input, of which the
// first `available` are at `bytes`; returns the header length.
uint16_t checkNpyPreamble(const uint8_t* bytes, uint64_t available, uint64_t total);
// Parses the `length` header bytes, which must hold a newline.
NpyHeader parseNpyHeaderBytes(const uint8_t* text, uint16_t length);
// Byte count of the data, refused when it does not fit in `total` bytes.
uint64_t checkNpyDataFits(const NpyHeader& header, uint16_t length, uint64_t total);

}  // namespace kavil::io
