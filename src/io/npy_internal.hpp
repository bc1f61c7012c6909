#pragma once
// Reader steps shared by the in-memory and the file reader.
#include <cstdint>
#include <string_view>

#include "kavil/io/npy.hpp"

namespace kavil::io {

inline constexpr uint64_t kNpyPreambleSize = 10;

// Checks magic, version and header length against `total` bytes of input, of
// which the first `available` are at `bytes`; returns the header length.
uint16_t checkNpyPreamble(const uint8_t* bytes, uint64_t available, uint64_t total);
// Reads the `length` header bytes into `header` and checks that the data they
// describe fit in `total` bytes of input; returns the data's byte count.
uint64_t readNpyHeader(const uint8_t* text, uint16_t length, uint64_t total, NpyHeader& header);
// The header bytes, newline included, as the dictionary NumPy writes, or
// std::runtime_error naming what differs.
NpyHeader readNpyHeaderDict(std::string_view text);
// The reader's earlier, loose reading: each key searched anywhere in `text`, the first
// occurrence of a fitting form winning, an absent key left at its default, a
// dimension read as stoull reads it (sign and trailing characters taken).
NpyHeader readNpyHeaderLoosely(std::string_view text);

}  // namespace kavil::io
