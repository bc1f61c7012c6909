/*
 * Test PH5PH6SchemaRegistry and PH5PH6SchemaMigrator. A fresh registry holds PH5, PH6 and
 * CompactSummary in that order, each with a fixed record. Registration keeps insertion order by
 * name, and lookup, negotiation and support checks read that shared state, also from several
 * threads at once. The migrator's static calls turn a thrown length_error into a failed result
 * with a prefixed message. validateExtendedData compares a whole header against an expected
 * record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kavil/serialization/ph5ph6_schema_migrator.hpp"
#include "kavil/serialization/ph5ph6_schema_registry.hpp"

using namespace kavil::serialization;
using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

TEST(PH5PH6SchemaRegistry, KeepsTypesInRegistrationOrder) {
    PH5PH6SchemaRegistry registry;
    EXPECT_EQ(registry.getRegisteredArtifactTypes(), (Names{"PH5", "PH6", "CompactSummary"}));
    // Re-registering keeps the place; removing and adding again moves to the end.
    registry.registerArtifactType("PH5", PH5PH6ArtifactMetadata());
    EXPECT_EQ(registry.getRegisteredArtifactTypes(), (Names{"PH5", "PH6", "CompactSummary"}));
    registry.unregisterArtifactType("PH6");
    // Removing PH6 a second time changes nothing.
    registry.unregisterArtifactType("PH6");
    registry.registerArtifactType("A", PH5PH6ArtifactMetadata());
    registry.registerArtifactType("PH6", PH5PH6ArtifactMetadata());
    EXPECT_EQ(registry.getRegisteredArtifactTypes(), (Names{"PH5", "CompactSummary", "A", "PH6"}));
    registry.unregisterArtifactType("PH5");
    // Positions after a removal still find their records.
    PH5PH6ArtifactMetadata marked;
    marked.algorithm_variant = "marked";
    registry.registerArtifactType("A", marked);
    EXPECT_EQ(registry.getArtifactMetadata("A").algorithm_variant, "marked");
    // CompactSummary's pre-registered record has dimension 8, not the default 5.
    EXPECT_EQ(registry.getArtifactMetadata("CompactSummary").max_supported_dimension, 8);
    EXPECT_EQ(registry.getRegisteredArtifactTypes(), (Names{"CompactSummary", "A", "PH6"}));
}

// Byte sizes of the three pre-registered blocks; each stays under the 128-byte extended header.
TEST(PH5PH6SchemaRegistry, PreRegisteredBlocksHaveTheirKnownSizes) {
    const PH5PH6SchemaRegistry registry;
    EXPECT_EQ(registry.getArtifactMetadata("PH5").serializeMetadata().size(), 86u);
    EXPECT_EQ(registry.getArtifactMetadata("PH6").serializeMetadata().size(), 113u);
    EXPECT_EQ(registry.getArtifactMetadata("CompactSummary").serializeMetadata().size(), 123u);
}

TEST(PH5PH6SchemaRegistry, FactoriesHandOutWorkingSerializers) {
    const PH5PH6SchemaRegistry registry;
    const auto own = registry.createSerializer();
    const std::unique_ptr<Serializer> base = registry.createCompatibleSerializer();
    // createCompatibleSerializer hands back the base Serializer type, but the object is a
    // PH5PH6SchemaSerializer. What it writes from a default context is read back by
    // createSerializer's instance.
    ASSERT_NE(dynamic_cast<PH5PH6SchemaSerializer*>(base.get()), nullptr);
    const uint8_t data[] = {1, 2};
    const auto artifact = base->serialize(data, 2, SerializationContext());
    ASSERT_TRUE(artifact.isOk());
    EXPECT_EQ(own->deserialize(artifact.value(), SerializationContext()).value(), (Bytes{1, 2}));
}

// Writers and readers of one registry from several threads: every answer is
// one a single-threaded registry could give (run under ThreadSanitizer too).
TEST(PH5PH6SchemaRegistry, ConcurrentRegistrationAndNegotiation) {
    // Four threads run 300 rounds each, registering and removing their own names T0 to T3 while
    // reading. Throughout, PH5 must stay first, at least three names must be listed, PH5 from
    // 1.0.0 must negotiate to 1.1.0, and PH6 must be supported at 1.9.0.
    PH5PH6SchemaRegistry registry;
    // Set by any thread that sees a wrong answer; atomic because all four may write it.
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "T" + std::to_string(t);
            for (int i = 0; i < 300; ++i) {
                registry.registerArtifactType(name, PH5PH6ArtifactMetadata());
                const auto r = registry.negotiateVersion("PH5", SchemaVersion(1, 0, 0));
                if (!r.success || r.negotiated_version != SchemaVersion(1, 1, 0)) wrong = true;
                const auto names = registry.getRegisteredArtifactTypes();
                if (names.size() < 3 || names[0] != "PH5") wrong = true;
                if (!registry.isArtifactSupported("PH6", SchemaVersion(1, 9, 0))) wrong = true;
                registry.unregisterArtifactType(name);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wrong);
    // Each thread removes its name after every registration, so only the three pre-registered
    // types remain.
    EXPECT_EQ(registry.getRegisteredArtifactTypes(), (Names{"PH5", "PH6", "CompactSummary"}));
}

TEST(PH5PH6SchemaMigrator, ExceptionsBecomePrefixedMessagesWithNoData) {
    // Legacy magic with a one-byte payload.
    const Bytes legacy{0x31, 0x35, 0x48, 0x50, 1};
    SerializationContext context;
    // A 65536-byte variant makes the block unwritable, so migrateToExtended returns no bytes and
    // the block writer's text after the "Migration failed: " prefix.
    context.options["algorithm_variant"] = std::string(65536, 'v');
    MigrationResult r = PH5PH6SchemaMigrator::migrateToExtended(legacy, context);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.error_message, "Migration failed: PH5/PH6 metadata string exceeds uint16 length field");

    PH5PH6ArtifactMetadata meta;
    // 70000 extension fields exceed the 16-bit count; migrateWithExtension reports it under its
    // own prefix.
    meta.extension_fields.assign(70000, "");
    r = PH5PH6SchemaMigrator::migrateWithExtension(legacy, meta, SerializationContext());
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.error_message, "Extension migration failed: PH5/PH6 metadata extension field count exceeds uint16");
}

TEST(PH5PH6SchemaMigrator, ValidationOfAnExpectedRecordComparesTheWholeHeader) {
    PH5PH6ArtifactMetadata expected;
    expected.artifact_type = "X";
    // Length byte 40: the 33-byte block of type X plus seven zero bytes of padding.
    Bytes artifact{0x32, 0x35, 0x48, 0x50, 40};
    const Bytes block = expected.serializeMetadata();
    artifact.insert(artifact.end(), block.begin(), block.end());
    artifact.resize(5 + 40, 0);
    EXPECT_TRUE(PH5PH6SchemaMigrator::validateExtendedData(artifact, expected));
    artifact[5 + 39] = 1;  // padding is part of the comparison
    EXPECT_FALSE(PH5PH6SchemaMigrator::validateExtendedData(artifact, expected));
    artifact[5 + 39] = 0;
    artifact.pop_back();  // the header is no longer whole
    EXPECT_FALSE(PH5PH6SchemaMigrator::validateExtendedData(artifact, expected));
}
