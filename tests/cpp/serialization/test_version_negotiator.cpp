/*
 * Tests VersionNegotiator. getSupportedVersions lists one version per minor, from a schema's
 * minimum to its maximum compatible version, and must stop cleanly at the largest uint32 minor.
 * Under concurrent registering, unregistering and negotiating, every answer must match one of the
 * states a single thread could produce.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kavil/serialization/version_negotiator.hpp"

using namespace kavil::serialization;

namespace {

// Builds metadata whose version is current and whose compatible range runs from low to high.
SchemaMetadata schema(const std::string& name, SchemaVersion current, SchemaVersion low, SchemaVersion high) {
    SchemaMetadata meta;
    meta.schema_name = name;
    meta.version = current;
    meta.min_compatible_version = low;
    meta.max_compatible_version = high;
    return meta;
}

}  // namespace

TEST(VersionNegotiator, SupportedVersionsReachTheLargestMinor) {
    VersionNegotiator negotiator;
    const uint32_t top = 4294967295u;
    // Range 7.(top-3).9 to 7.top.5 gives four versions, each with patch 0. The walk must end at
    // minor top instead of wrapping past it.
    negotiator.registerSchema(schema("edge", {7, top, 0}, {7, top - 3, 9}, {7, top, 5}));
    const auto versions = negotiator.getSupportedVersions("edge");
    ASSERT_EQ(versions.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(versions[i], SchemaVersion(7, top - 3 + i, 0));

    // Registering the same name again replaces the earlier range. When min and max share a minor,
    // one version results.
    negotiator.registerSchema(schema("edge", {7, 0, 0}, {7, top, 0}, {7, top, 0}));
    EXPECT_EQ(negotiator.getSupportedVersions("edge"), std::vector<SchemaVersion>{SchemaVersion(7, top, 0)});
}

// Readers and writers of one negotiator from several threads: every answer is
// one a single-threaded negotiator could give (run under ThreadSanitizer too).
TEST(VersionNegotiator, ConcurrentRegistrationAndNegotiation) {
    VersionNegotiator negotiator;
    const auto narrow = schema("s", {1, 5, 0}, {1, 2, 0}, {1, 5, 0});
    const auto wide = schema("s", {1, 9, 0}, {1, 0, 0}, {1, 9, 0});
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // Odd iterations register narrow and even ones wide. Every seventh iteration removes
            // the schema, so readers also see it missing.
            negotiator.registerSchema(i % 2 ? narrow : wide);
            if (i % 7 == 0) negotiator.unregisterSchema("s");
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const auto r = negotiator.negotiateVersion("s", SchemaVersion(1, 1, 0));
                // In range of the wide schema, or reached through the narrow one's current version.
                const bool inRange = r.negotiated_version == SchemaVersion(1, 1, 0) && !r.requires_conversion;
                const bool upgraded = r.negotiated_version == SchemaVersion(1, 5, 0) && r.requires_conversion;
                // A failure is only acceptable when the schema is absent at that moment.
                const bool ok = r.success ? inRange || upgraded : r.error_message == "Schema not found: s";
                const auto versions = negotiator.getSupportedVersions("s");
                // Wide spans minors 0 to 9, giving 10 versions. Narrow spans 2 to 5, giving 4. An
                // unregistered schema gives none.
                const bool sized = versions.empty() || versions.size() == 4 || versions.size() == 10;
                if (!ok || !sized) ++unexpected;
            }
        });
    }
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(unexpected.load(), 0);
}
