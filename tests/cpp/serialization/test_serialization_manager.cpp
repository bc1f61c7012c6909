/*
 * Exercises the process-wide SerializationManager: how registering and replacing serializers
 * orders them, the order of checks in serialize and deserialize with their codes and messages, the
 * file operations, version negotiation, testRoundTripCompatibility, migrateSchema within one major
 * version, and use from several threads. The tests share one singleton, so each uses its own
 * schema names and the fixture rebuilds the serializer list afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavil/serialization/frame_serializers.hpp"
#include "kavil/serialization/schema_migration.hpp"
#include "kavil/serialization/serialization_manager.hpp"

using namespace kavil::serialization;

namespace {

using F = SerializationFormat;

// Builds a schema whose current version is the top of its compatible range, low to high.
SchemaMetadata schema(const std::string& name, SchemaVersion low, SchemaVersion high) {
    SchemaMetadata meta;
    meta.schema_name = name;
    meta.version = high;
    meta.min_compatible_version = low;
    meta.max_compatible_version = high;
    return meta;
}

// A version of {} is the default SchemaVersion, 1.0.0.
SerializationContext context(F format, SchemaVersion version = {}) { return SerializationContext(format, version); }

template <typename T>
std::pair<int32_t, std::string> failureOf(const kavil::Result<T>& r) {
    return {r.code(), r.message()};
}

const Bytes kData = {'t', 'd', 'a'};

// The manager is process-wide: each test starts from and restores the initial
// serializers (BINARY, then FLATBUFFERS) and registers schemas under its own names.
class Manager : public ::testing::Test {
protected:
    SerializationManager& manager = SerializationManager::instance();

    // Removing everything and re-registering rebuilds the initial order, since a format registered
    // again goes last.
    static void restore() {
        auto& m = SerializationManager::instance();
        for (F format : m.getSupportedFormats()) m.unregisterSerializer(format);
        m.registerSerializer(makeBinaryPassthroughSerializer());
        m.registerSerializer(std::make_unique<FlatBuffersSerializer>());
    }
    // Only serializers are reset; schemas are never unregistered, which is why each test uses
    // distinct names.
    void TearDown() override { restore(); }
};

}  // namespace

TEST_F(Manager, InitialSerializersAndTheirOrder) {
    EXPECT_EQ(&manager, &SerializationManager::instance());
    EXPECT_EQ(manager.getSupportedFormats(), (std::vector<F>{F::BINARY, F::FLATBUFFERS}));
    // A cast 9 has no serializer either.
    for (F f : {F::ARROW, F::JSON, F::PROTOBUF, static_cast<F>(9)}) EXPECT_FALSE(manager.isFormatSupported(f));

    // Replacing keeps the place; unregistering and registering again goes last.
    manager.registerSerializer(std::make_unique<ArrowSerializer>());
    // BINARY is already registered, so this replaces it in place.
    manager.registerSerializer(makeBinaryPassthroughSerializer());
    EXPECT_EQ(manager.getSupportedFormats(), (std::vector<F>{F::BINARY, F::FLATBUFFERS, F::ARROW}));
    manager.unregisterSerializer(F::BINARY);
    // Removing a format that is already gone is accepted.
    manager.unregisterSerializer(F::BINARY);
    manager.registerSerializer(makeBinaryPassthroughSerializer());
    EXPECT_EQ(manager.getSupportedFormats(), (std::vector<F>{F::FLATBUFFERS, F::ARROW, F::BINARY}));
    EXPECT_THROW(manager.registerSerializer(nullptr), std::invalid_argument);
}

TEST_F(Manager, ChecksFormatThenSchemaThenVersion) {
    manager.registerSchema(schema("mgr.range", {1, 0, 0}, {1, 2, 0}));
    const auto serialize = [&](const std::string& name, const SerializationContext& c) {
        return manager.serialize(name, kData.data(), kData.size(), c);
    };
    // ARROW is not registered, so the format check fails before the unknown schema is looked up.
    EXPECT_EQ(failureOf(serialize("mgr.never", context(F::ARROW))),
              std::make_pair(0x501, std::string("Unsupported serialization format")));
    EXPECT_EQ(failureOf(serialize("mgr.never", context(F::BINARY))),
              std::make_pair(0x501, std::string("Schema not found: mgr.never")));
    // deserialize gives one message for both a missing schema and an out-of-range version.
    EXPECT_EQ(failureOf(manager.deserialize("mgr.never", kData, context(F::BINARY))),
              std::make_pair(0x501, std::string("Schema not found or incompatible: mgr.never")));
    // 1.3.0 lies above the range 1.0.0 to 1.2.0.
    EXPECT_EQ(failureOf(serialize("mgr.range", context(F::BINARY, {1, 3, 0}))),
              std::make_pair(0x401, std::string("Schema version not compatible: mgr.range")));
    EXPECT_EQ(failureOf(manager.deserialize("mgr.range", kData, context(F::BINARY, {1, 3, 0}))),
              std::make_pair(0x501, std::string("Schema not found or incompatible: mgr.range")));

    // The binary passthrough returns the input bytes unchanged.
    EXPECT_EQ(serialize("mgr.range", context(F::BINARY, {1, 2, 0})).value(), kData);
    EXPECT_EQ(manager.deserialize("mgr.range", kData, context(F::BINARY, {1, 2, 0})).value(), kData);
    const Bytes frame = serialize("mgr.range", context(F::FLATBUFFERS, {1, 1, 0})).value();
    // The manager's output equals the serializer's own, so it adds nothing to the frame.
    EXPECT_EQ(frame, FlatBuffersSerializer().serialize(kData.data(), 3, context(F::FLATBUFFERS, {1, 1, 0})).value());
    // A frame written at 1.1.0 reads back under the default 1.0.0 context.
    EXPECT_EQ(manager.deserialize("mgr.range", frame, context(F::FLATBUFFERS)).value(), kData);
    // In range for the schema, but newer than the frame: the frame's own failure.
    EXPECT_EQ(failureOf(manager.deserialize("mgr.range", frame, context(F::FLATBUFFERS, {1, 2, 0}))),
              std::make_pair(0x401, std::string("Schema version mismatch: expected 1.2.0, got 1.1.0")));
}

// An unregistered schema called "default" is not mistaken for the default
// record getSchemaMetadata hands out for unknown names.
TEST_F(Manager, UnregisteredDefaultNameIsNotFound) {
    // An unknown name still gets a record named default, so a record with that name does not prove
    // registration.
    EXPECT_EQ(manager.getSchemaMetadata("default").schema_name, "default");
    EXPECT_EQ(failureOf(manager.serialize("default", kData.data(), 3, context(F::BINARY))),
              std::make_pair(0x501, std::string("Schema not found: default")));
    // The round trip also refuses the unregistered name.
    EXPECT_EQ(testRoundTripCompatibility("default", kData.data(), 3, {}, F::BINARY).code(), 0x501);
}

TEST_F(Manager, FileOperationsEndInTheMappingError) {
    manager.registerSchema(schema("mgr.files", {1, 0, 0}, {1, 0, 0}));
    manager.registerSchema(schema("mgr.files.newer", {1, 1, 0}, {1, 2, 0}));
    // The file is never created, and the fopen check below depends on that.
    const std::string path = ::testing::TempDir() + "kavil_never_written.bin";
    // Returns the runtime_error message, or "returned" when the call ends normally, so a call that
    // does not throw fails the comparison.
    const auto mappingError = [](auto&& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("returned");
    };
    EXPECT_EQ(mappingError([&] { manager.loadFromFile(path, "mgr.files", F::BINARY); }),
              "mmap not supported on this platform");
    EXPECT_EQ(mappingError([&] { manager.saveToFile(path, "mgr.files", kData.data(), 3, F::FLATBUFFERS); }),
              "mmap not supported on this platform");
    // Neither failing call left a file behind.
    EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
    // A failing serialization comes back as a result, message kept.
    EXPECT_EQ(failureOf(manager.saveToFile(path, "mgr.files.newer", kData.data(), 3, F::BINARY)),
              std::make_pair(0x401, std::string("Schema version not compatible: mgr.files.newer")));
    EXPECT_EQ(failureOf(manager.saveToFile(path, "mgr.files", kData.data(), 3, F::ARROW)),
              std::make_pair(0x501, std::string("Unsupported serialization format")));
}

TEST_F(Manager, NegotiationNeedsASerializerForTheFormat) {
    manager.registerSchema(schema("mgr.negotiate", {1, 2, 0}, {1, 5, 0}));
    // 1.3.0 is within 1.2.0 to 1.5.0, yet negotiation fails without an ARROW serializer.
    const auto refused = manager.negotiateVersion("mgr.negotiate", {1, 3, 0}, F::ARROW);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error_message, "Unsupported serialization format");
    // Even 1.1.0, below the minimum, negotiates to the schema's maximum, 1.5.0.
    const auto upgraded = manager.negotiateVersion("mgr.negotiate", {1, 1, 0}, F::BINARY);
    EXPECT_TRUE(upgraded.success);
    EXPECT_EQ(upgraded.negotiated_version, SchemaVersion(1, 5, 0));
    EXPECT_EQ(upgraded.conversion_strategy, "use_latest_compatible");
}

TEST_F(Manager, RoundTripPassesStatusCodesOn) {
    manager.registerSchema(schema("mgr.round", {1, 0, 0}, {1, 0, 0}));
    for (F format : {F::BINARY, F::FLATBUFFERS}) {
        EXPECT_TRUE(testRoundTripCompatibility("mgr.round", kData.data(), 3, {}, format).value());
        // Empty input, a null pointer with length 0, also round-trips.
        EXPECT_TRUE(testRoundTripCompatibility("mgr.round", nullptr, 0, {}, format).value());
    }
    // Failures keep the code but carry an empty message: unsupported format, unknown schema, and
    // 1.1.0 above the range 1.0.0 to 1.0.0.
    for (const auto& [name, version, format, code] :
         {std::tuple{"mgr.round", SchemaVersion(), F::ARROW, 0x501},
          std::tuple{"mgr.round.never", SchemaVersion(), F::BINARY, 0x501},
          std::tuple{"mgr.round", SchemaVersion(1, 1, 0), F::FLATBUFFERS, 0x401}}) {
        const auto r = testRoundTripCompatibility(name, kData.data(), 3, version, format);
        EXPECT_EQ(failureOf(r), std::make_pair(code, std::string()));
    }
}

// A serializer whose reading drops the last byte: the comparison catches it.
TEST_F(Manager, RoundTripDetectsChangedBytes) {
    // Takes the JSON slot, which the initial list leaves free, and TearDown removes it again;
    // reading drops the last byte unless the input is empty.
    class Truncating final : public Serializer {
    public:
        kavil::Result<Bytes> serialize(const uint8_t* d, size_t n, const SerializationContext&) const override {
            return kavil::Result<Bytes>::success(Bytes(d, d + n));
        }
        kavil::Result<Bytes> serializeWithMetadata(const uint8_t* d, size_t n, const SchemaMetadata&,
                                                   const SerializationContext& c) const override {
            return serialize(d, n, c);
        }
        kavil::Result<Bytes> deserialize(const Bytes& d, const SerializationContext&) const override {
            return kavil::Result<Bytes>::success(Bytes(d.begin(), d.end() - (d.empty() ? 0 : 1)));
        }
        kavil::Result<std::pair<Bytes, SchemaMetadata>> deserializeWithMetadata(
            const Bytes&, const SerializationContext&) const override {
            // This path never reaches it, or the round trip would fail with the message unused
            // instead of a mismatch.
            return kavil::Result<std::pair<Bytes, SchemaMetadata>>::failure(0x101, "unused");
        }
        std::string getFormatName() const override { return "Truncating"; }
        SerializationFormat getFormat() const override { return F::JSON; }
    };
    manager.registerSchema(schema("mgr.truncating", {1, 0, 0}, {1, 0, 0}));
    manager.registerSerializer(std::make_unique<Truncating>());
    // Three bytes come back as two, so the comparison reports a mismatch.
    EXPECT_EQ(failureOf(testRoundTripCompatibility("mgr.truncating", kData.data(), 3, {}, F::JSON)),
              std::make_pair(0x101, std::string("Round-trip data mismatch")));
    // Empty input stays empty after reading, so this round trip passes.
    EXPECT_TRUE(testRoundTripCompatibility("mgr.truncating", nullptr, 0, {}, F::JSON).value());
}

// Within one major, migration returns the bytes unchanged whether it moves up, down or stays put;
// across majors it fails, with the given name at the end of the message.
TEST(SchemaMigration, WithinAMajorOnly) {
    for (const auto& [from, to] : {std::pair{SchemaVersion(1, 0, 0), SchemaVersion(1, 9, 3)},
                                   std::pair{SchemaVersion(1, 5, 0), SchemaVersion(1, 0, 0)},
                                   std::pair{SchemaVersion(3, 2, 1), SchemaVersion(3, 2, 1)}}) {
        EXPECT_EQ(migrateSchema(kData, from, to, "m").value(), kData);
        EXPECT_TRUE(migrateSchema({}, from, to, "m").value().empty());
    }
    EXPECT_EQ(failureOf(migrateSchema(kData, {1, 0, 0}, {2, 0, 0}, "diagrams")),
              std::make_pair(0x401, std::string("Schema migration across major versions is unsupported for diagrams")));
}

// Serializations, schema registrations and serializer swaps from several
// threads at once: every answer is one a single thread could get (also run
// under ThreadSanitizer).
TEST_F(Manager, ConcurrentUse) {
    // Thread 0 adds and removes ARROW, thread 1 registers five schema names again and again, and
    // threads 2 and 3 round-trip through FLATBUFFERS and ARROW.
    manager.registerSchema(schema("mgr.threads", {1, 0, 0}, {1, 0, 0}));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if (t == 0) {
                    manager.registerSerializer(std::make_unique<ArrowSerializer>());
                    manager.unregisterSerializer(F::ARROW);
                } else if (t == 1) {
                    manager.registerSchema(schema("mgr.threads." + std::to_string(i % 5), {1, 0, 0}, {1, 1, 0}));
                } else {
                    const F format = t == 2 ? F::FLATBUFFERS : F::ARROW;
                    auto r = testRoundTripCompatibility("mgr.threads", kData.data(), 3, {}, format);
                    // ARROW may be present or absent at any moment, so its round trip may also
                    // fail with the unsupported-format code.
                    if (!(r.isOk() || (format == F::ARROW && r.code() == 0x501))) ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Thread 0 ends each pass by removing ARROW, so only the initial list remains.
    EXPECT_EQ(manager.getSupportedFormats(), (std::vector<F>{F::BINARY, F::FLATBUFFERS}));
}
