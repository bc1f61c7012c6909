/*
 * Checks that CompactSummary's serialize and deserialize follow a fixed little-endian byte layout,
 * by comparing their output with expectedStream, a writer built field by field on put. The layout
 * is a 42-byte fixed part whose three count bytes decide how many entries, short values and pairs
 * follow, plus an optional extension behind a one-byte flag. Tests fill records with fullSummary
 * and fullExtension, serialize them, and either compare the bytes or read them back into a fresh
 * record and compare again through expectedStream. Rejections cover short or truncated input and
 * counts above capacity, on read and on write; the padding, flag and trailing-byte tests show what
 * the reader tolerates.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/summary/compact_summary.hpp"

using kavil::summary::CompactSummary;
using kavil::summary::CompactSummaryExtension;
using Bytes = std::vector<uint8_t>;

namespace {

// Independent little-endian writer for the expected streams.
void put(Bytes& out, uint64_t value, int width) {
    // Byte i is value shifted right by 8*i, so put(out, 0x0102, 2) appends 0x02 then 0x01; widths
    // up to 8 keep the shift within 64 bits.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Fills every slot to capacity: 10 entries, 5 short values and 10 pairs. has_extension keeps its
// default, which the 42-byte default stream shows is off. Codes are i*20, so entries[3].code is
// 60, and the counters and totals include all-ones values to exercise the full widths.
CompactSummary fullSummary() {
    CompactSummary s;
    s.entry_count = 10;
    for (uint32_t i = 0; i < 10; ++i) s.entries[i] = {100 + i, 200 + i, static_cast<uint8_t>(i * 20), 0xA0000000u + i};
    s.short_value_count = 5;
    for (uint16_t i = 0; i < 5; ++i) s.short_values[i] = static_cast<uint16_t>(0xBEEF + i);
    s.pair_count = 10;
    for (uint32_t i = 0; i < 10; ++i) s.pairs[i] = {0xC0000000u + i, static_cast<uint16_t>(i * 1000)};
    s.counters = {1, 2, 0xFFFFFFFFu};
    s.totals = {0x0102030405060708ull, 0xFFFFFFFFFFFFFFFFull};
    s.raw_value = 0x3F800000u;
    s.short_value = 0xABCD;
    s.last_counter = 77;
    return s;
}

// Fills all 8 values, so a serialized extension is 231 bytes. The raw fields hold NaN and
// negative-infinity bit patterns, which must come back bit for bit because they travel as
// integers.
CompactSummaryExtension fullExtension() {
    CompactSummaryExtension e;
    e.value_count = 8;
    for (uint16_t i = 0; i < 8; ++i) e.values[i] = static_cast<uint16_t>(i + 1);
    for (uint32_t i = 0; i < 8; ++i) {
        e.records[i] = {i, i * 2, i * 3, 0x7FC00000u + i};  // a NaN bit pattern survives as bits
        e.slot_counts[i] = 1000 + i;
        e.slot_raw_values[i] = 0xFF800000u + i;
    }
    e.flag = true;
    e.byte_value = 0xEE;
    e.raw_scalar = 0x80000001u;
    e.tail = {9, 8, 7, 6};
    return e;
}

// The stream written field by field from the layout, for comparison.
Bytes expectedStream(const CompactSummary& s) {
    Bytes out;
    put(out, s.entry_count, 1);
    for (int i = 0; i < s.entry_count; ++i) {
        put(out, s.entries[i].first, 4);
        put(out, s.entries[i].second, 4);
        put(out, s.entries[i].code, 1);
        // Three zero padding bytes after code make each entry 16 bytes: 4 + 4 + 1 + 3 + 4.
        put(out, 0, 3);
        put(out, s.entries[i].value, 4);
    }
    put(out, s.short_value_count, 1);
    for (int i = 0; i < s.short_value_count; ++i) put(out, s.short_values[i], 2);
    put(out, s.pair_count, 1);
    for (int i = 0; i < s.pair_count; ++i) {
        put(out, s.pairs[i].key, 4);
        put(out, s.pairs[i].value, 2);
        // Two zero padding bytes make each pair 8 bytes: a 4-byte key and a 2-byte value.
        put(out, 0, 2);
    }
    for (auto c : s.counters) put(out, c, 4);
    for (auto t : s.totals) put(out, t, 8);
    put(out, s.raw_value, 4);
    put(out, s.short_value, 2);
    put(out, s.last_counter, 4);
    // With empty arrays the fixed part is 3 count bytes + 12 counters + 16 totals + 4 + 2 + 4 +
    // this flag = 42 bytes, and the extension starts only after it.
    put(out, s.has_extension ? 1 : 0, 1);
    if (!s.has_extension) return out;
    const auto& e = s.extension;
    put(out, e.value_count, 1);
    for (int i = 0; i < e.value_count; ++i) put(out, e.values[i], 2);
    // Records and slots have no count: all 8 of each are always written, 128 and 64 bytes, and
    // only the values array depends on value_count.
    for (const auto& r : e.records) {
        put(out, r.first, 4);
        put(out, r.second, 4);
        put(out, r.third, 4);
        put(out, r.raw, 4);
    }
    for (int i = 0; i < 8; ++i) {
        put(out, e.slot_counts[i], 4);
        put(out, e.slot_raw_values[i], 4);
    }
    put(out, e.flag ? 1 : 0, 1);
    put(out, e.byte_value, 1);
    put(out, e.raw_scalar, 4);
    for (auto t : e.tail) put(out, t, 4);
    return out;
}

// Compares through expectedStream, so only slots within the counts, the fixed fields and the
// extension when flagged take part; slots beyond a count are ignored.
void expectSameFields(const CompactSummary& a, const CompactSummary& b) {
    EXPECT_EQ(expectedStream(a), expectedStream(b));
}

}  // namespace

TEST(CompactSummary, DefaultRecordIsFortyTwoZeroBytes) {
    const CompactSummary s;
    EXPECT_EQ(s.serialize(), Bytes(42, 0));
    // Starting from a full summary shows that reading zeros resets every count and fixed field
    // instead of leaving old values behind.
    CompactSummary back = fullSummary();
    ASSERT_TRUE(back.deserialize(Bytes(42, 0)));
    expectSameFields(back, s);
    // One byte short of the fixed part, or no input at all, must fail.
    EXPECT_FALSE(CompactSummary().deserialize(Bytes(41, 0)));
    EXPECT_FALSE(CompactSummary().deserialize(Bytes()));
}

TEST(CompactSummary, ZeroExtensionAddsTwoHundredFifteenBytes) {
    CompactSummary s;
    s.has_extension = true;
    const Bytes out = s.serialize();
    // 42 + 215: the zero extension is 1 count byte + 128 record bytes + 64 slot bytes + flag +
    // byte_value + 4 raw bytes + 16 tail bytes; out[41] is the has_extension byte.
    ASSERT_EQ(out.size(), 257u);
    EXPECT_EQ(out[41], 1);
    EXPECT_EQ(out, expectedStream(s));
}

TEST(CompactSummary, FullArraysMatchTheLayoutAndRoundTrip) {
    CompactSummary s = fullSummary();
    // 42 + 10*16 + 5*2 + 10*8 = 292; adding the full 231-byte extension gives 523.
    EXPECT_EQ(s.serialize().size(), 292u);
    EXPECT_EQ(s.serialize(), expectedStream(s));
    s.has_extension = true;
    s.extension = fullExtension();
    const Bytes out = s.serialize();
    EXPECT_EQ(out.size(), 523u);
    EXPECT_EQ(out, expectedStream(s));

    CompactSummary back;
    ASSERT_TRUE(back.deserialize(out));
    expectSameFields(back, s);
    EXPECT_EQ(back.entries[3].code, 60);
    EXPECT_EQ(back.extension.records[2].raw, 0x7FC00002u);
}

TEST(CompactSummary, OnlyUsedSlotsAreWrittenAndRead) {
    CompactSummary s = fullSummary();
    s.entry_count = 2;
    s.short_value_count = 1;
    s.pair_count = 3;
    const Bytes out = s.serialize();
    // 42 fixed bytes + 2 entries of 16 + 1 short value of 2 + 3 pairs of 8 = 100.
    EXPECT_EQ(out.size(), 42u + 32 + 2 + 24);
    EXPECT_EQ(out, expectedStream(s));

    CompactSummary back;
    back.entries[5].first = 12345;  // beyond the count: the reader never writes it
    ASSERT_TRUE(back.deserialize(out));
    EXPECT_EQ(back.entries[5].first, 12345u);
    EXPECT_EQ(back.entries[1].second, 201u);
}

TEST(CompactSummary, RawBitsAreWrittenLeastSignificantFirst) {
    CompactSummary s;
    s.raw_value = 0x3F800000u;
    const Bytes out = s.serialize();
    // The fixed tail starts at offset 3 with empty arrays; raw_value follows
    // 12 bytes of counters and 16 of totals.
    EXPECT_EQ(Bytes(out.begin() + 31, out.begin() + 35), (Bytes{0x00, 0x00, 0x80, 0x3F}));
}

TEST(CompactSummary, PaddingIsIgnoredOnReadAndZeroOnWrite) {
    CompactSummary s = fullSummary();
    s.entry_count = 1;
    s.pair_count = 1;
    Bytes out = s.serialize();
    // Byte 0 is entry_count and the entry spans 1..16 with code at 9, so bytes 10..12 are its
    // padding.
    out[10] = out[11] = out[12] = 0xFF;  // entry padding
    // entry_count, one entry, short_value_count, five 2-byte short values, pair_count, then key
    // and value of the one pair: the pair's padding starts at byte 35.
    const size_t pairPad = 1 + 16 + 1 + 10 + 1 + 6;
    out[pairPad] = out[pairPad + 1] = 0xFF;
    CompactSummary back;
    ASSERT_TRUE(back.deserialize(out));
    // Equal re-serialization shows the 0xFF padding was not kept and is written back as zeros.
    EXPECT_EQ(back.serialize(), s.serialize());
}

TEST(CompactSummary, NonZeroFlagBytesReadAsTrueAndRewriteAsOne) {
    CompactSummary s;
    s.has_extension = true;
    Bytes out = s.serialize();
    out[41] = 2;
    // 42 fixed bytes + value_count (0, so no values) + 128 record bytes + 64 slot bytes puts the
    // extension's flag at 235.
    out[42 + 1 + 128 + 64] = 2;  // the extension's flag
    CompactSummary back;
    ASSERT_TRUE(back.deserialize(out));
    EXPECT_TRUE(back.has_extension);
    EXPECT_TRUE(back.extension.flag);
    const Bytes again = back.serialize();
    EXPECT_EQ(again[41], 1);
    EXPECT_EQ(again[42 + 1 + 128 + 64], 1);
}

TEST(CompactSummary, TrailingBytesAreIgnored) {
    CompactSummary s = fullSummary();
    Bytes out = s.serialize();
    out.insert(out.end(), {1, 2, 3});
    CompactSummary back;
    EXPECT_TRUE(back.deserialize(out));
    s.has_extension = true;
    out = s.serialize();
    // Trailing bytes after an extension are skipped too, and the fields read back still equal the
    // source.
    out.insert(out.end(), 50, 0xAB);
    EXPECT_TRUE(back.deserialize(out));
    expectSameFields(back, s);
}

struct CountCase {
    // Offsets 0, 1 and 2 are entry_count, short_value_count and pair_count; with has_extension
    // set, offset 42 is the extension's value_count.
    size_t offset;  // of the count byte in a stream with empty arrays and a zero extension
    uint8_t value;
};

class CountAboveCapacity : public ::testing::TestWithParam<CountCase> {};

// A count above capacity fails the read and is not stored.
TEST_P(CountAboveCapacity, IsRefusedBeforeItIsStored) {
    CompactSummary s;
    s.has_extension = true;
    Bytes out = s.serialize();
    // Extra zeros let a count just above capacity fail for its size and not only for running out
    // of bytes.
    out.resize(out.size() + 64, 0);  // enough bytes for any count
    out[GetParam().offset] = GetParam().value;
    CompactSummary back;
    EXPECT_FALSE(back.deserialize(out));
    // All counts must still be zero after the failed read, so an over-capacity count is never
    // stored.
    EXPECT_EQ(back.entry_count, 0);
    EXPECT_EQ(back.short_value_count, 0);
    EXPECT_EQ(back.pair_count, 0);
    EXPECT_EQ(back.extension.value_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, CountAboveCapacity,
                         ::testing::Values(CountCase{0, 11}, CountCase{0, 255}, CountCase{1, 6}, CountCase{2, 11},
                                           CountCase{42, 9}, CountCase{42, 200}));

TEST(CompactSummary, EveryPrefixOfAStreamFails) {
    CompactSummary s = fullSummary();
    s.has_extension = true;
    s.extension = fullExtension();
    const Bytes out = s.serialize();
    // Each strict prefix, down to empty, must fail; the next line shows the whole stream reads.
    for (size_t n = 0; n < out.size(); ++n) {
        CompactSummary back;
        EXPECT_FALSE(back.deserialize(std::span<const uint8_t>(out.data(), n))) << n;
    }
    EXPECT_TRUE(CompactSummary().deserialize(out));
}

TEST(CompactSummary, EncoderRefusesCountsAboveCapacity) {
    // True only when serialize throws std::length_error with exactly this message; returning
    // normally gives false, and any other exception escapes and fails the test.
    const auto refuses = [](const CompactSummary& s) {
        try {
            s.serialize();
        } catch (const std::length_error& e) {
            return std::string(e.what()) == "CompactSummary count exceeds capacity";
        }
        return false;
    };
    // Each mutator pushes one count past capacity; the extension's count needs has_extension set
    // to be written at all.
    const std::vector<void (*)(CompactSummary&)> overfull{
        [](CompactSummary& s) { s.entry_count = 11; },
        [](CompactSummary& s) { s.short_value_count = 6; },
        [](CompactSummary& s) { s.pair_count = 255; },
        [](CompactSummary& s) {
            s.has_extension = true;
            s.extension.value_count = 9;
        },
    };
    for (size_t i = 0; i < overfull.size(); ++i) {
        CompactSummary s;
        overfull[i](s);
        EXPECT_TRUE(refuses(s)) << i;
    }
    // An extension that is not written is not looked at.
    CompactSummary s;
    // Over capacity, but has_extension is off, so the extension is skipped and the default 42-byte
    // stream comes out.
    s.extension.value_count = 9;
    EXPECT_EQ(s.serialize().size(), 42u);
}

TEST(CompactSummaryExtension, EmptyInputFailsAndTheStreamReadsAlone) {
    EXPECT_FALSE(CompactSummaryExtension().deserialize(Bytes()));
    const CompactSummaryExtension e = fullExtension();
    const Bytes out = e.serialize();
    // 215 bytes of fixed extension fields plus 8 values of 2 bytes each.
    EXPECT_EQ(out.size(), 215u + 16);
    CompactSummaryExtension back;
    ASSERT_TRUE(back.deserialize(out));
    EXPECT_EQ(back.serialize(), out);
}
