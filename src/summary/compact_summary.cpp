// Byte stream of CompactSummary and its extension block.
#include "kavil/summary/compact_summary.hpp"

#include <stdexcept>

#include "kavil/core/byte_stream.hpp"

namespace kavil::summary {

namespace {

using bytes::appendLittleEndian;
using bytes::appendZeros;
using bytes::ByteReader;

// Serialization throws here, while reading refuses an oversized count by returning false.
void requireWithinCapacity(uint8_t count, uint8_t capacity) {
    if (count > capacity) throw std::length_error("CompactSummary count exceeds capacity");
}

// A count byte, refused (and left unstored) when above capacity.
bool readCount(ByteReader& in, uint8_t capacity, uint8_t& count) {
    uint8_t value = 0;
    // On a short read or an oversized value, count keeps its old value.
    if (!in.read(value) || value > capacity) return false;
    count = value;
    return true;
}

// Any nonzero byte reads as true, but serialize writes 1, so a re-serialized stream can differ
// from the bytes that were read.
bool readFlag(ByteReader& in, bool& flag) {
    uint8_t value = 0;
    if (!in.read(value)) return false;
    flag = value != 0;
    return true;
}

}  // namespace

// Writes the count byte and then the first value_count values only, followed by every record,
// every slot pair, the flag, the byte, the raw scalar and the tail. deserialize reads in this same
// order.
std::vector<uint8_t> CompactSummaryExtension::serialize() const {
    requireWithinCapacity(value_count, kValueCapacity);
    std::vector<uint8_t> out;
    out.reserve(256);
    out.push_back(value_count);
    for (size_t i = 0; i < value_count; ++i) appendLittleEndian(out, values[i]);
    for (const Record& r : records) {
        appendLittleEndian(out, r.first);
        appendLittleEndian(out, r.second);
        appendLittleEndian(out, r.third);
        appendLittleEndian(out, r.raw);
    }
    for (size_t i = 0; i < kSlotCount; ++i) {
        appendLittleEndian(out, slot_counts[i]);
        appendLittleEndian(out, slot_raw_values[i]);
    }
    out.push_back(flag ? 1 : 0);
    out.push_back(byte_value);
    appendLittleEndian(out, raw_scalar);
    for (const uint32_t t : tail) appendLittleEndian(out, t);
    return out;
}

// Returns false at the first short read; fields read before that point stay overwritten. Bytes
// after the tail are not examined.
bool CompactSummaryExtension::deserialize(std::span<const uint8_t> data) {
    ByteReader in(data);
    // The count is bounded by kValueCapacity before it indexes values.
    if (!readCount(in, kValueCapacity, value_count)) return false;
    for (size_t i = 0; i < value_count; ++i)
        if (!in.read(values[i])) return false;
    for (Record& r : records)
        if (!in.read(r.first) || !in.read(r.second) || !in.read(r.third) || !in.read(r.raw)) return false;
    for (size_t i = 0; i < kSlotCount; ++i)
        if (!in.read(slot_counts[i]) || !in.read(slot_raw_values[i])) return false;
    if (!readFlag(in, flag) || !in.read(byte_value) || !in.read(raw_scalar)) return false;
    for (uint32_t& t : tail)
        if (!in.read(t)) return false;
    return true;
}

// All three counts are checked before anything is appended, so a throw produces no partial output.
std::vector<uint8_t> CompactSummary::serialize() const {
    requireWithinCapacity(entry_count, kEntryCapacity);
    requireWithinCapacity(short_value_count, kShortValueCapacity);
    requireWithinCapacity(pair_count, kPairCapacity);
    std::vector<uint8_t> out;
    out.reserve(512);
    out.push_back(entry_count);
    for (size_t i = 0; i < entry_count; ++i) {
        appendLittleEndian(out, entries[i].first);
        appendLittleEndian(out, entries[i].second);
        out.push_back(entries[i].code);
        // Three zero padding bytes follow code, and each pair gets two; deserialize requires them
        // to be present but skips their values.
        appendZeros(out, 3);
        appendLittleEndian(out, entries[i].value);
    }
    out.push_back(short_value_count);
    for (size_t i = 0; i < short_value_count; ++i) appendLittleEndian(out, short_values[i]);
    out.push_back(pair_count);
    for (size_t i = 0; i < pair_count; ++i) {
        appendLittleEndian(out, pairs[i].key);
        appendLittleEndian(out, pairs[i].value);
        appendZeros(out, 2);
    }
    for (const uint32_t c : counters) appendLittleEndian(out, c);
    for (const uint64_t t : totals) appendLittleEndian(out, t);
    appendLittleEndian(out, raw_value);
    appendLittleEndian(out, short_value);
    appendLittleEndian(out, last_counter);
    out.push_back(has_extension ? 1 : 0);
    // The extension has no length prefix; it is simply the last bytes of the stream.
    if (has_extension) bytes::appendBytes(out, extension.serialize());
    return out;
}

bool CompactSummary::deserialize(std::span<const uint8_t> data) {
    ByteReader in(data);
    if (!readCount(in, kEntryCapacity, entry_count)) return false;
    for (size_t i = 0; i < entry_count; ++i) {
        Entry& e = entries[i];
        // The three bytes after code must be there; their values do not matter.
        if (!in.read(e.first) || !in.read(e.second) || !in.read(e.code) || !in.skip(3) || !in.read(e.value))
            return false;
    }
    if (!readCount(in, kShortValueCapacity, short_value_count)) return false;
    for (size_t i = 0; i < short_value_count; ++i)
        if (!in.read(short_values[i])) return false;
    if (!readCount(in, kPairCapacity, pair_count)) return false;
    for (size_t i = 0; i < pair_count; ++i)
        if (!in.read(pairs[i].key) || !in.read(pairs[i].value) || !in.skip(2)) return false;
    for (uint32_t& c : counters)
        if (!in.read(c)) return false;
    for (uint64_t& t : totals)
        if (!in.read(t)) return false;
    if (!in.read(raw_value) || !in.read(short_value) || !in.read(last_counter)) return false;
    if (!readFlag(in, has_extension)) return false;
    // Without the flag, any remaining bytes are ignored and extension keeps its previous contents.
    if (!has_extension) return true;
    // The extension parses whatever bytes remain after the flag.
    return extension.deserialize(in.rest());
}

}  // namespace kavil::summary
