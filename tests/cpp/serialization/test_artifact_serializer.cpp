/*
 * Test PH5PH6SchemaSerializer. It writes raw payloads and CompactSummary records as artifacts with
 * five leading bytes and a 128-byte header, 133 bytes in all, before the payload, and reads them
 * or legacy artifacts back. serialize goes through the virtual serializeWithMetadata, and
 * deserialize and deserializeCompactSummary through deserializeWithMetadata, which the two
 * subclasses here override to show that routing. Failures checked here carry code 0x401 (1025),
 * often with an empty message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavil/serialization/ph5ph6_schema_serializer.hpp"

using namespace kavil::serialization;
using kavil::Result;
using kavil::summary::CompactSummary;
using Bytes = std::vector<uint8_t>;

namespace {

// Default-constructed context for tests that do not depend on the version or options.
const SerializationContext kContext;

// A summary with every part filled, extension included, so a byte-for-byte round trip covers each
// field. Entry 0 holds 200, and the totals hold 2^40, a value past 32 bits.
CompactSummary sampleSummary() {
    CompactSummary s;
    s.entry_count = 2;
    s.entries[0] = {1, 2, 200, 3};
    s.entries[1] = {4, 5, 6, 7};
    s.pair_count = 1;
    s.pairs[0] = {99, 65535};
    s.totals = {1ull << 40, 5};
    s.raw_value = 0x3F800000u;
    s.has_extension = true;
    s.extension.value_count = 3;
    s.extension.values = {10, 20, 30};
    s.extension.flag = true;
    s.extension.tail = {1, 2, 3, 4};
    return s;
}

// Records a call of the virtual serializeWithMetadata.
class TaggingSerializer : public PH5PH6SchemaSerializer {
public:
    // mutable because the override is const; set to the schema name of each call before delegating
    // to the base class.
    mutable std::string seenSchema;
    Result<Bytes> serializeWithMetadata(const uint8_t* data, size_t size, const SchemaMetadata& metadata,
                                        const SerializationContext& context) const override {
        seenSchema = metadata.schema_name;
        return PH5PH6SchemaSerializer::serializeWithMetadata(data, size, metadata, context);
    }
};

// Answers every read with a fixed legacy payload, whatever the bytes.
class FixedReader : public PH5PH6SchemaSerializer {
public:
    // Returned as the legacy payload of every read, together with schema name "Reader" and version
    // 1.4.2.
    Bytes payload;
    Result<std::pair<Bytes, SchemaMetadata>> deserializeWithMetadata(const Bytes&,
                                                                     const SerializationContext&) const override {
        SchemaMetadata meta;
        meta.schema_name = "Reader";
        meta.version = SchemaVersion(1, 4, 2);
        return Result<std::pair<Bytes, SchemaMetadata>>::success({payload, meta});
    }
};

}  // namespace

TEST(PH5PH6SchemaSerializer, CompactSummaryRoundTripsAsAPh6Artifact) {
    const PH5PH6SchemaSerializer serializer;
    PH5PH6ArtifactMetadata meta;
    meta.algorithm_variant = "witness";
    meta.max_supported_dimension = 3;
    const auto written = serializer.serializeCompactSummary(sampleSummary(), meta, kContext);
    ASSERT_TRUE(written.isOk());
    const Bytes& artifact = written.value();
    const Bytes encoded = sampleSummary().serialize();
    // 133 bytes precede the encoded summary: five leading bytes and the 128-byte padded header.
    ASSERT_EQ(artifact.size(), 133 + encoded.size());
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), artifact.begin() + 133));

    const auto read = serializer.deserializeCompactSummary(artifact, kContext);
    ASSERT_TRUE(read.isOk());
    const auto& [summary, readMeta] = read.value();
    EXPECT_EQ(summary.serialize(), encoded);
    EXPECT_EQ(summary.entries[0].code, 200);
    // Built from the schema metadata read: version and type, variant
    // "deserialized", everything else default whatever the header said.
    EXPECT_EQ(readMeta.artifact_type, "PH6");
    EXPECT_EQ(readMeta.schema_version, SchemaVersion(1, 1, 0));
    EXPECT_EQ(readMeta.algorithm_variant, "deserialized");
    // Dimension 5, although 3 was written: the header's own values are not carried into the
    // returned record.
    EXPECT_EQ(readMeta.max_supported_dimension, 5);
    EXPECT_FALSE(readMeta.has_highdim_extension);
}

TEST(PH5PH6SchemaSerializer, SummaryWithACountAboveCapacityIsStatus1025) {
    CompactSummary summary;
    // pair_count 11 is above what the summary can hold, so writing fails with 0x401 (1025) and no
    // message.
    summary.pair_count = 11;
    const auto written = PH5PH6SchemaSerializer().serializeCompactSummary(summary, {}, kContext);
    EXPECT_EQ(written.code(), 0x401);
    EXPECT_TRUE(written.message().empty());
}

TEST(PH5PH6SchemaSerializer, LegacySummaryReadsWithLegacyMetadata) {
    // Legacy magic followed directly by the encoded summary, with no length byte or header; the
    // metadata comes back as type PH5PH6 at 1.0.0.
    Bytes legacy{0x31, 0x35, 0x48, 0x50};
    const Bytes encoded = CompactSummary().serialize();
    legacy.insert(legacy.end(), encoded.begin(), encoded.end());
    const auto read = PH5PH6SchemaSerializer().deserializeCompactSummary(legacy, kContext);
    ASSERT_TRUE(read.isOk());
    EXPECT_EQ(read.value().second.artifact_type, "PH5PH6");
    EXPECT_EQ(read.value().second.schema_version, SchemaVersion(1, 0, 0));
}

TEST(PH5PH6SchemaSerializer, UndecodableSummaryIsStatus1025AndReadFailuresPassTheirCode) {
    const PH5PH6SchemaSerializer serializer;
    const Bytes bad{0x31, 0x35, 0x48, 0x50, 11};  // entry count 11
    // An undecodable entry count fails like an oversized one on writing: 0x401.
    EXPECT_EQ(serializer.deserializeCompactSummary(bad, kContext).code(), 0x401);
    // Three bytes with no known magic: the read failure's code comes through as 0x401 and its text
    // is dropped.
    const auto unreadable = serializer.deserializeCompactSummary(Bytes{1, 2, 3}, kContext);
    EXPECT_EQ(unreadable.code(), 0x401);
    EXPECT_TRUE(unreadable.message().empty());
}

TEST(PH5PH6SchemaSerializer, SerializeAndReadsGoThroughTheVirtualCalls) {
    TaggingSerializer tagging;
    const uint8_t data[] = {1};
    ASSERT_TRUE(tagging.serialize(data, 1, kContext).isOk());
    // serialize reaches the override with the schema name PH5PH6.
    EXPECT_EQ(tagging.seenSchema, "PH5PH6");

    FixedReader reader;
    reader.payload = CompactSummary().serialize();
    // Empty input still succeeds because the override never looks at the bytes; the returned
    // record takes its type and version from the override's schema metadata.
    const auto summary = reader.deserializeCompactSummary(Bytes{}, kContext);
    ASSERT_TRUE(summary.isOk());
    EXPECT_EQ(summary.value().second.artifact_type, "Reader");
    EXPECT_EQ(summary.value().second.schema_version, SchemaVersion(1, 4, 2));
    const auto payload = reader.deserialize(Bytes{}, kContext);
    ASSERT_TRUE(payload.isOk());
    EXPECT_EQ(payload.value(), reader.payload);
}

TEST(PH5PH6SchemaSerializer, MetadataReadBackDescribesTheHeader) {
    const PH5PH6SchemaSerializer serializer;
    SchemaMetadata schema;
    schema.schema_name = "diagrams";
    schema.version = SchemaVersion(1, 3, 0);
    SerializationContext context(SerializationFormat::FLATBUFFERS, SchemaVersion(1, 2, 0));
    // The options turn on the high-dimension flag and set dimension 6; the context version 1.2.0
    // becomes the minimum compatible version.
    context.options = {{"has_highdim_extension", "yes"}, {"max_supported_dimension", "6"}};
    const uint8_t data[] = {9, 8};
    const auto written = serializer.serializeWithMetadata(data, 2, schema, context);
    ASSERT_TRUE(written.isOk());
    const auto read = serializer.deserializeWithMetadata(written.value(), context);
    ASSERT_TRUE(read.isOk());
    const auto& [payload, meta] = read.value();
    EXPECT_EQ(payload, (Bytes{9, 8}));
    EXPECT_EQ(meta.schema_name, "diagrams");
    EXPECT_EQ(meta.version, SchemaVersion(1, 3, 0));
    EXPECT_EQ(meta.min_compatible_version, SchemaVersion(1, 2, 0));
    // The maximum reads back as 1.1.0, the same value getSchemaVersion returns, not the written
    // 1.3.0.
    EXPECT_EQ(meta.max_compatible_version, SchemaVersion(1, 1, 0));
    // The description takes version and type from the schema. The variant is "default" because
    // none was given, and the flag and dimension come from the options.
    EXPECT_EQ(meta.description, "PH5PH6Artifact{version=1.3.0,type=diagrams,variant=default,highdim=true,max_dim=6}");
}

TEST(PH5PH6SchemaSerializer, NullDataWithASizeIsRefused) {
    const PH5PH6SchemaSerializer serializer;
    // A null pointer with a nonzero size fails with 0x401 on both write paths.
    EXPECT_EQ(serializer.serialize(nullptr, 1, kContext).code(), 0x401);
    PH5PH6ArtifactMetadata meta;
    EXPECT_EQ(serializer.serializePh5Artifact(nullptr, 3, meta, kContext).code(), 0x401);
    const auto empty = serializer.serialize(nullptr, 0, kContext);
    ASSERT_TRUE(empty.isOk());
    // Null with size 0 writes the 133 header bytes and nothing after them.
    EXPECT_EQ(empty.value().size(), 133u);
}

TEST(PH5PH6SchemaSerializer, FormatAndVersionsAreFixed) {
    // Two instances and a base reference give the same answers, so name, format and versions do
    // not depend on the object.
    const PH5PH6SchemaSerializer a, b;
    const Serializer& base = a;
    EXPECT_EQ(base.getFormatName(), "PH5PH6SchemaSerializer");
    EXPECT_EQ(b.getFormatName(), "PH5PH6SchemaSerializer");
    EXPECT_EQ(base.getFormat(), SerializationFormat::FLATBUFFERS);
    EXPECT_EQ(PH5PH6SchemaSerializer::getSchemaVersion(), SchemaVersion(1, 1, 0));
    EXPECT_EQ(PH5PH6SchemaSerializer::getMinCompatibleVersion(), SchemaVersion(1, 0, 0));
}
