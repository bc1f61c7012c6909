// The CompactSummary decoder on any bytes.  A stream it accepts is written
// back as the complete stream the input starts with, its padding bytes zeroed
// and its flag bytes (any non-zero value reads as set) written as 1.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "kavil/summary/compact_summary.hpp"

using kavil::summary::CompactSummary;

namespace {

// The complete stream at the start of the input as the encoder writes it,
// found by walking the layout: counts, 16-byte entries (3 padding bytes after
// the code), 2-byte short values, 8-byte pairs (2 padding bytes at the end),
// the 38-byte fixed part, the extension byte, then the extension's value
// count, values, 192 bytes of records and slots, its flag and 21 more bytes.
// Nothing when the input ends first.
std::optional<std::vector<uint8_t>> canonical(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(data, data + size);
    size_t at = 0;
    auto has = [&](size_t n) { return at <= out.size() && out.size() - at >= n; };
    if (!has(1)) return std::nullopt;
    const size_t entries = out[at++];
    if (!has(16 * entries + 1)) return std::nullopt;
    for (size_t i = 0; i < entries; ++i, at += 16) out[at + 9] = out[at + 10] = out[at + 11] = 0;
    at += 1 + 2 * size_t{out[at]};
    if (!has(1)) return std::nullopt;
    const size_t pairs = out[at++];
    if (!has(8 * pairs + 39)) return std::nullopt;
    for (size_t i = 0; i < pairs; ++i, at += 8) out[at + 6] = out[at + 7] = 0;
    at += 38;
    const bool extension = out[at] != 0;
    out[at++] = extension;
    if (extension) {
        if (!has(1)) return std::nullopt;
        at += 1 + 2 * size_t{out[at]} + 128 + 64;
        if (!has(22)) return std::nullopt;
        out[at] = out[at] != 0;
        at += 22;
    }
    out.resize(at);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CompactSummary summary;
    if (!summary.deserialize(std::span<const uint8_t>(data, size))) return 0;
    const std::vector<uint8_t> encoded = summary.serialize();
    FUZZ_CHECK(encoded == canonical(data, size));
    CompactSummary again;
    FUZZ_CHECK(again.deserialize(encoded) && again.serialize() == encoded);
    return 0;
}
