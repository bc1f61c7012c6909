#pragma once
// Little-endian byte streams for the library's own binary formats: appending
// unsigned integers to a byte vector, and a reader that checks every length
// against the bytes really there before it reads (any byte string is safe
// input; nothing is reserved from a length field).
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kavil/core/signal_check.hpp"

namespace kavil::bytes {

template <std::unsigned_integral T>
void appendLittleEndian(std::vector<uint8_t>& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void appendZeros(std::vector<uint8_t>& out, size_t count) { out.insert(out.end(), count, uint8_t{0}); }

inline void appendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
    out.insert(out.end(), data.begin(), data.end());
}

// appendBytes in blocks of kPollCopyBytes, asking the signal hook before
// each; room for all of them is best reserved first.  Interrupted leaves
// some blocks appended.
inline void appendBytesCheckingSignals(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
    inBlocksCheckingSignals(data.size(), [&](uint64_t at, uint64_t n) { appendBytes(out, data.subspan(at, n)); });
}

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> data, size_t position = 0)
        : data_(data), position_(std::min(position, data.size())) {}

    size_t remaining() const noexcept { return data_.size() - position_; }
    std::span<const uint8_t> rest() const noexcept { return data_.subspan(position_); }

    // False, with nothing consumed, when fewer than sizeof(T) bytes remain.
    template <std::unsigned_integral T>
    bool read(T& value) noexcept {
        if (remaining() < sizeof(T)) return false;
        T result = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            result |= static_cast<T>(static_cast<T>(data_[position_ + i]) << (8 * i));
        position_ += sizeof(T);
        value = result;
        return true;
    }

    bool skip(size_t count) noexcept {
        if (remaining() < count) return false;
        position_ += count;
        return true;
    }

    // The next count bytes as a string (raw bytes, no terminator expected).
    bool readString(size_t count, std::string& out) {
        if (remaining() < count) return false;
        out.assign(reinterpret_cast<const char*>(data_.data() + position_), count);
        position_ += count;
        return true;
    }

private:
    std::span<const uint8_t> data_;
    size_t position_;
};

}  // namespace kavil::bytes
