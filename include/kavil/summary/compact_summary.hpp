#pragma once
// A fixed-size summary record of bounded arrays and scalars with an optional
// extension block, and its little-endian codec: only the used slots of each
// array are written, and the extension only when present.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kavil::summary {

// The 4-byte raw fields (raw_value, raw, slot_raw_values, raw_scalar) are held
// as their bit patterns: the codec copies them and nothing computes with
// them, so no floating-point conversion can alter them.
struct CompactSummaryExtension {
    static constexpr uint8_t kValueCapacity = 8;
    static constexpr size_t kRecordCount = 8;
    static constexpr size_t kSlotCount = 8;

    struct Record {
        uint32_t first = 0;
        uint32_t second = 0;
        uint32_t third = 0;
        uint32_t raw = 0;
    };

    std::array<uint16_t, kValueCapacity> values{};
    uint8_t value_count = 0;
    std::array<Record, kRecordCount> records{};  // all eight always written
    std::array<uint32_t, kSlotCount> slot_counts{};
    std::array<uint32_t, kSlotCount> slot_raw_values{};
    bool flag = false;
    uint8_t byte_value = 0;
    uint32_t raw_scalar = 0;
    std::array<uint32_t, 4> tail{};

    // 215 + 2 * value_count bytes.  A value_count above its capacity throws
    // std::length_error "CompactSummary count exceeds capacity".
    std::vector<uint8_t> serialize() const;
    // False at the first shortfall or at a value count above 8 (not stored);
    // fields read before a failure keep their new values.  Bytes after the
    // last field are ignored.
    bool deserialize(std::span<const uint8_t> data);
};

struct CompactSummary {
    static constexpr uint8_t kEntryCapacity = 10;
    static constexpr uint8_t kShortValueCapacity = 5;
    static constexpr uint8_t kPairCapacity = 10;

    struct Entry {
        uint32_t first = 0;
        uint32_t second = 0;
        uint8_t code = 0;
        uint32_t value = 0;
    };

    struct Pair {
        uint32_t key = 0;
        uint16_t value = 0;
    };

    std::array<Entry, kEntryCapacity> entries{};
    uint8_t entry_count = 0;
    std::array<uint16_t, kShortValueCapacity> short_values{};
    uint8_t short_value_count = 0;
    std::array<Pair, kPairCapacity> pairs{};
    uint8_t pair_count = 0;
    std::array<uint32_t, 3> counters{};
    std::array<uint64_t, 2> totals{};
    uint32_t raw_value = 0;
    uint16_t short_value = 0;
    uint32_t last_counter = 0;
    bool has_extension = false;
    CompactSummaryExtension extension;  // meaningful only when has_extension

    // 42 + 16 E + 2 S + 8 P bytes, plus the extension stream when present.
    // A count above its array's capacity throws std::length_error
    // "CompactSummary count exceeds capacity" rather than read past the array.
    std::vector<uint8_t> serialize() const;
    // False at the first shortfall or at a count above its capacity, which is
    // refused before it or any element is stored; fields read before a
    // failure keep their new values.  Bytes after a zero extension byte or
    // after a complete extension are ignored.
    bool deserialize(std::span<const uint8_t> data);
};

}  // namespace kavil::summary
