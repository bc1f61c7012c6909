// The PH5PH6 engine: configuration, features, error log, digests and reproducibility checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/memory_limit_override.hpp"
#include "kavil/persistence/engine/ph5ph6_engine.hpp"

using namespace kavil::persistence;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Engine = PH5PH6EngineF64;
using Rows = std::vector<std::vector<double>>;

// Stand-in computations, so the engine's own behaviour is tested apart from
// the Vietoris-Rips code.
PersistenceOptions g_seen;
// Filled by fixedPairs so that tests can check what the engine passed in; g_calls is shared by
// several of the computations and tests reset it before counting.
std::vector<double> g_seenPoints;
uint64_t g_seenDim = 0;
int g_calls = 0;

Result<PersistenceResult> fixedPairs(std::span<const double> points, uint64_t dim, const PersistenceOptions& o) {
    g_seen = o;
    g_seenPoints.assign(points.begin(), points.end());
    g_seenDim = dim;
    ++g_calls;
    PersistenceResult r;
    // The four pairs cover an ordinary pair, an infinite death, a death before its birth, and a
    // NaN death with dimension -1.
    r.pairs = {{0.0, 0.5, 0}, {0.25, kInf, 0}, {1.0, 0.75, 1}, {0.5, kNaN, -1}};
    r.operations = r.pairs.size();
    r.pair_count = r.pairs.size();
    // Reported as the peak memory in the engine's metrics.
    r.memory_bytes = 624;
    return Result<PersistenceResult>::success(std::move(r));
}

Result<PersistenceResult> noPairs(std::span<const double>, uint64_t, const PersistenceOptions&) {
    return Result<PersistenceResult>::success(PersistenceResult{});
}

Result<PersistenceResult> refused(std::span<const double>, uint64_t, const PersistenceOptions&) {
    ++g_calls;
    // An invalid-input failure from the computation itself, as opposed to one found by the
    // engine's own input checks.
    return Result<PersistenceResult>::failure(PH_INVALID_INPUT, "coordinates too large");
}

Result<PersistenceResult> outOfMemory(std::span<const double>, uint64_t, const PersistenceOptions&) {
    return Result<PersistenceResult>::failure(PH_ABORT,
                                              "the radius graph needs 9.6 GB, more than the 6.4 GB available");
}

// Each call gives a slightly different death.
Result<PersistenceResult> drifting(std::span<const double>, uint64_t, const PersistenceOptions&) {
    ++g_calls;
    PersistenceResult r;
    // The first death moves by 1e-9 on every call, so repeated runs differ by exactly that much.
    r.pairs = {{0.0, 0.5 + 1e-9 * g_calls, 0}, {0.0, kInf, 0}};
    r.operations = 2;
    return Result<PersistenceResult>::success(std::move(r));
}

// Fails from the third call on.
Result<PersistenceResult> failsLater(std::span<const double> p, uint64_t d, const PersistenceOptions& o) {
    // g_calls counts earlier calls, so calls 0 and 1 succeed and every later one fails.
    if (g_calls >= 2) return refused(p, d, o);
    return fixedPairs(p, d, o);
}

TEST(PH5PH6Config, DefaultsAndValidation) {
    Engine::Config c;
    EXPECT_EQ(c.numerical_tolerance, 1e-12);
    EXPECT_EQ(c.max_iterations, 10000u);
    EXPECT_TRUE(c.validate_results);
    EXPECT_EQ(c.determinism_level, 1);
    EXPECT_FALSE(c.require_bitwise_reproducibility);
    EXPECT_TRUE(c.enable_checksum_validation);
    EXPECT_EQ(c.computation_id, "");
    EXPECT_EQ(c.seeds, (std::array<uint64_t, 8>{42, 43, 44, 45, 46, 47, 48, 49}));

    // Negative, NaN and infinite tolerances are each refused with the same message.
    for (double bad : {-1.0, kNaN, kInf}) {
        Engine::Config b;
        b.numerical_tolerance = bad;
        try {
            makeEngine(b);
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "PH5PH6Config numerical_tolerance must be finite and non-negative");
        }
    }
    Engine::Config b;
    b.max_iterations = 0;
    b.numerical_tolerance = -1.0;  // the tolerance is checked first
    EXPECT_THROW(makeEngine(b), std::invalid_argument);
    b.numerical_tolerance = 0.0;
    // The constructor checks the config just as makeEngine does.
    try {
        Engine e(b);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "PH5PH6Config max_iterations must be positive");
    }
}

TEST(PH5PH6Engine, ContractFromConfiguration) {
    Engine::Config c;
    c.enable_checksum_validation = false;
    c.computation_id = "run-7";
    c.seeds[0] = 0x0102;
    c.determinism_level = 3;
    Engine e(c);
    const auto& k = e.contract();
    EXPECT_EQ(k.component, "PH5PH6");
    EXPECT_EQ(k.level, 3);
    EXPECT_FALSE(k.checksum_validation);
    EXPECT_EQ(k.computation_id, "run-7");
    EXPECT_TRUE(k.seed_provided);
    // Seed words are stored as little-endian bytes: 0x0102 gives byte 0 = 0x02 and byte 1 = 0x01.
    EXPECT_EQ(k.seed[0], 0x02);
    EXPECT_EQ(k.seed[1], 0x01);
    // No input digest exists until a computation has run.
    EXPECT_FALSE(k.input_digest_present);
    EXPECT_FALSE(e.hasErrors());
    EXPECT_EQ(e.getLastError(), "No errors recorded");
}

TEST(PH5PH6Engine, FeaturesFollowThePairOrder) {
    Engine::Config c;
    c.numerical_tolerance = 1e-6;
    Engine e(c);
    auto features = e.compute({{0.0, 1.0}, {2.0, 3.0}, {4.0, 5.0}}, 3, &fixedPairs);
    ASSERT_TRUE(features.has_value());
    ASSERT_EQ(features->size(), 4u);
    // A feature's indices are its dimension and then its position in the pair list: the first
    // pair, dimension 0, gives {0, 0}; the third, dimension 1, gives {1, 2}.
    EXPECT_EQ((*features)[0].indices, (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ((*features)[0].persistence, 0.5);
    EXPECT_EQ((*features)[1].indices, (std::vector<uint64_t>{0, 1}));
    // Birth 0.25 with an infinite death gives infinite persistence.
    EXPECT_EQ((*features)[1].persistence, kInf);
    EXPECT_EQ((*features)[2].indices, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ((*features)[2].persistence, 0.0);                        // negative lifetimes clamp to 0
    EXPECT_EQ((*features)[3].indices, (std::vector<uint64_t>{0, 3}));  // negative dimension clamps to 0
    EXPECT_EQ((*features)[3].persistence, kInf);                       // NaN death counts as essential

    // Fixed options, whatever the engine's configuration.
    EXPECT_EQ(g_seen.mode, PersistenceMode::EXACT);
    EXPECT_EQ(g_seen.backend, PersistenceBackend::CPU_EXACT);
    // max_dim is the max_dimension argument (3); the radius is fixed at 1.0 and the thread count
    // at 0, while the error tolerance comes from the config (1e-6).
    EXPECT_EQ(g_seen.max_dim, 3u);
    EXPECT_EQ(g_seen.max_radius, 1.0);
    EXPECT_EQ(g_seen.threads, 0u);
    EXPECT_EQ(g_seen.error_tolerance, 1e-6);
    // The rows are flattened row by row, and the row length (2) is passed as the dimension.
    EXPECT_EQ(g_seenPoints, (std::vector<double>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(g_seenDim, 2u);

    const auto m = e.getComputationMetrics();
    EXPECT_GE(m.computation_time_ms, 0.0);
    EXPECT_EQ(m.peak_memory_bytes, 624u);
    // Both simplex counts are the computation's operation count, 4, so the compression ratio is 1.
    EXPECT_EQ(m.original_simplices, 4u);
    EXPECT_EQ(m.final_simplices, 4u);
    EXPECT_EQ(m.compression_ratio, 1.0);
    EXPECT_EQ(m.quality_score, 1.0);
    EXPECT_TRUE(m.passed_stability_checks);
    EXPECT_EQ(m.numerical_errors, 0u);
    EXPECT_TRUE(m.checksum_validation_passed);
    EXPECT_EQ(m.seed_bytes, e.contract().seed);
    EXPECT_EQ(m.determinism_level, 1);
    EXPECT_EQ(m.output_checksum, outputChecksum(*features));
    EXPECT_EQ(m.input_checksum, e.lastInputDigest());
    EXPECT_FALSE(e.hasErrors());
}

TEST(PH5PH6Engine, CompressionRatioWithoutOperationsIsOne) {
    Engine e(Engine::Config{});
    auto features = e.compute({{0.0}}, 1, &noPairs);
    ASSERT_TRUE(features.has_value());
    EXPECT_TRUE(features->empty());
    EXPECT_EQ(e.getComputationMetrics().compression_ratio, 1.0);
    // With no features, the output checksum is just the digest start values.
    EXPECT_EQ(e.getComputationMetrics().output_checksum, DigestBuilder::kStartValues);
}

struct RowsFailure {
    Rows rows;
    uint64_t max_dimension;
    const char* message;
};

class EngineInputFailures : public ::testing::TestWithParam<RowsFailure> {};

TEST_P(EngineInputFailures, LoggedWithInvalidInputCode) {
    Engine e(Engine::Config{});
    g_calls = 0;
    // Input errors are found before the computation, which is never called (g_calls stays 0).
    EXPECT_FALSE(e.compute(GetParam().rows, GetParam().max_dimension, &fixedPairs).has_value());
    EXPECT_EQ(g_calls, 0);
    ASSERT_TRUE(e.hasErrors());
    EXPECT_EQ(e.getLastError(), GetParam().message);
    ASSERT_EQ(e.errorLog().size(), 1u);
    EXPECT_EQ(e.errorLog()[0].code, PH_INVALID_INPUT);
    // Metrics keep their reset values, and no input digest was taken.
    const auto m = e.getComputationMetrics();
    EXPECT_EQ(m.final_simplices, 0u);
    // The checksum stays all zero because the digest is only taken after the input checks pass.
    EXPECT_EQ(m.input_checksum, Digest{});
    EXPECT_FALSE(e.contract().input_digest_present);
}

// The checks run in a fixed order: max_dimension first, even for an empty set, then emptiness,
// then a row length of zero.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineInputFailures,
    ::testing::Values(RowsFailure{{{0.0}}, 0, "max_dimension must be > 0"},
                      RowsFailure{{}, 0, "max_dimension must be > 0"}, RowsFailure{{}, 1, "Empty input point set"},
                      RowsFailure{{{}, {}}, 1, "Point dimension cannot be zero"},
                      RowsFailure{{{0.0, 1.0}, {2.0}}, 1, "Inconsistent point dimensions"},
                      RowsFailure{{{0.0, 1.0}, {kNaN, 1.0}}, 1, "Point coordinates must be finite"},
                      // Row by row: the shape error of row 2 comes before the NaN of row 3.
                      RowsFailure{{{0.0}, {1.0, 2.0}, {kNaN}}, 1, "Inconsistent point dimensions"},
                      RowsFailure{{{0.0}, {kInf}, {1.0, 2.0}}, 1, "Point coordinates must be finite"}));

// An aborted computation (out of memory) is logged with what it needed.
TEST(PH5PH6Engine, AbortedComputationKeepsItsMessage) {
    Engine e(Engine::Config{});
    // An abort from the computation keeps its own message and code, unlike other computation
    // failures.
    EXPECT_FALSE(e.compute({{0.0}, {1.0}}, 1, &outOfMemory).has_value());
    ASSERT_EQ(e.errorLog().size(), 1u);
    EXPECT_EQ(e.errorLog()[0].code, PH_ABORT);
    EXPECT_EQ(e.getLastError(), "the radius graph needs 9.6 GB, more than the 6.4 GB available");
}

// The engine's flat copy of the points is priced before it is made: 100 rows
// of 2 coordinates need 1.6 kB, refused like a computation out of memory,
// before the computation is called.
TEST(PH5PH6Engine, CopyOfThePointsThatCannotFitIsAnAbortedComputation) {
    const Rows rows(100, std::vector<double>{0.5, 0.25});
    {
        // The 1000-byte limit, shown as 1.0 kB, lasts until the end of this scope and is below the
        // 100 x 2 x 8 = 1600 bytes of the copy.
        const kavil::ScopedMemoryLimit limit(1000);
        const auto flat = flattenPointRows(rows);
        EXPECT_EQ(flat.code(), PH_ABORT);
        Engine e(Engine::Config{});
        g_calls = 0;
        EXPECT_FALSE(e.compute(rows, 1, &fixedPairs).has_value());
        EXPECT_EQ(g_calls, 0);
        ASSERT_EQ(e.errorLog().size(), 1u);
        EXPECT_EQ(e.errorLog()[0].code, PH_ABORT);
        EXPECT_EQ(e.getLastError(), "the engine's copy of the points needs 1.6 kB, more than the 1.0 kB available");
    }
    // Once the limit is lifted the same rows flatten into all 200 coordinates.
    EXPECT_EQ(flattenPointRows(rows).value().coordinates.size(), 200u);
}

TEST(PH5PH6Engine, ComputationFailureIsLoggedAfterTheInputDigest) {
    Engine e(Engine::Config{});
    ASSERT_TRUE(e.compute({{0.0}}, 1, &fixedPairs).has_value());
    EXPECT_FALSE(e.compute({{1.0, 2.0}}, 2, &refused).has_value());
    // The computation's own message and PH_INVALID_INPUT are replaced by the engine's generic
    // failure message and PH_ABORT.
    EXPECT_EQ(e.getLastError(), "Canonical persistence engine failed");
    // The log holds one entry: the earlier successful run left it empty.
    ASSERT_EQ(e.errorLog().size(), 1u);
    EXPECT_EQ(e.errorLog()[0].code, PH_ABORT);
    const auto m = e.getComputationMetrics();
    EXPECT_NE(m.input_checksum, Digest{});
    EXPECT_EQ(m.input_checksum, e.lastInputDigest());
    // The output checksum is all zero because no output was produced, while the input digest from
    // before the call is kept.
    EXPECT_EQ(m.output_checksum, Digest{});
    EXPECT_EQ(m.final_simplices, 0u);
    EXPECT_TRUE(e.contract().input_digest_present);

    // The next successful run clears the log.
    ASSERT_TRUE(e.compute({{0.0}}, 1, &fixedPairs).has_value());
    EXPECT_FALSE(e.hasErrors());
    EXPECT_EQ(e.getLastError(), "No errors recorded");
}

TEST(PH5PH6Engine, ErrorLogKeepsTheNewest128) {
    Engine e(Engine::Config{});
    // Each message carries its index as its code, which shows which entries are kept.
    for (int i = 0; i < 300; ++i) e.recordError("error " + std::to_string(i), i);
    ASSERT_EQ(e.errorLog().size(), 128u);
    // 300 entries minus the 128 kept drops the first 172, so the oldest left is number 172.
    EXPECT_EQ(e.errorLog().front().message, "error 172");
    EXPECT_EQ(e.errorLog().front().code, 172);
    EXPECT_EQ(e.errorLog().back().message, "error 299");
    EXPECT_EQ(e.getLastError(), "error 299");
}

TEST(PH5PH6Engine, InputDigestCoversRowsDimensionAndSeeds) {
    Engine e(Engine::Config{});
    // The digest is read back through lastInputDigest after inputChecksum fills it.
    auto digestOf = [](Engine& engine, const Rows& rows, uint64_t dim) {
        engine.inputChecksum(rows, dim);
        return engine.lastInputDigest();
    };
    const Digest base = digestOf(e, {{0.0, 1.0}}, 1);
    EXPECT_EQ(digestOf(e, {{0.0, 1.0}}, 1), base);
    EXPECT_NE(digestOf(e, {{0.0, 1.0}}, 2), base);
    EXPECT_NE(digestOf(e, {{0.0, -1.0}}, 1), base);
    EXPECT_NE(digestOf(e, {{0.0}, {1.0}}, 1), base);  // same values, other shape
    // -0.0 compares equal to 0.0 but has a different bit pattern, so the digest changes.
    EXPECT_NE(digestOf(e, {{-0.0, 1.0}}, 1), base);   // bit patterns, not values
    Engine::Config other;
    other.seeds[7] = 0;
    Engine f(other);
    // Seeds from the config are part of the digest, so the same rows under another seed give
    // another digest.
    EXPECT_NE(digestOf(f, {{0.0, 1.0}}, 1), base);

    // The contract holds the same four words, little-endian.
    digestOf(e, {{0.0, 1.0}}, 1);
    for (size_t i = 0; i < 4; ++i)
        for (size_t b = 0; b < 8; ++b)
            EXPECT_EQ(e.contract().input_digest[8 * i + b], static_cast<uint8_t>(base[i] >> (8 * b)));
}

TEST(Digest, FnvPassesOverLittleEndianWords) {
    // Independent single-pass FNV-1a over the bytes of the value 1 (01 00 ... 00).
    DigestBuilder d;
    d.add(uint64_t{1});
    for (size_t pass = 0; pass < 4; ++pass) {
        uint64_t h = DigestBuilder::kStartValues[pass];
        const unsigned char bytes[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        // 0x100000001b3 is the 64-bit FNV prime; each pass xors in a byte, then multiplies.
        for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ULL;
        EXPECT_EQ(d.digest()[pass], h);
    }
    // The start values are distinct and fixed.
    const auto& s = DigestBuilder::kStartValues;
    // The first start value is the standard 64-bit FNV-1a offset basis.
    EXPECT_EQ(s[0], 0xcbf29ce484222325ULL);
    EXPECT_TRUE(s[0] != s[1] && s[1] != s[2] && s[2] != s[3] && s[0] != s[3]);
    EXPECT_EQ(outputChecksum({}), s);
    // The feature layout: count of indices, indices, persistence.
    DigestBuilder manual;
    manual.add(uint64_t{2});
    manual.add(uint64_t{1});
    manual.add(uint64_t{5});
    manual.add(0.5);
    // A feature with indices {1, 5} and persistence 0.5 is added as its index count 2, then 1 and
    // 5, then 0.5.
    EXPECT_EQ(outputChecksum({{{1, 5}, 0.5}}), manual.digest());
}

TEST(PH5PH6Engine, ReproducibilityChecks) {
    Engine::Config c;
    Engine e(c);
    const Rows rows = {{0.0, 0.0}, {0.5, 0.0}};
    EXPECT_TRUE(e.validateDeterministicResult(rows, 1, &fixedPairs));
    EXPECT_TRUE(e.runStabilityTest(rows, 1, 1, &fixedPairs));
    EXPECT_TRUE(e.runStabilityTest(rows, 1, 5, &fixedPairs));
    // Zero runs, max_dimension 0 and an empty point set all count as failed checks.
    EXPECT_FALSE(e.runStabilityTest(rows, 1, 0, &fixedPairs));
    EXPECT_FALSE(e.validateDeterministicResult(rows, 0, &fixedPairs));
    EXPECT_FALSE(e.runStabilityTest({}, 1, 3, &fixedPairs));

    // Drift of 1e-9: beyond the default tolerance, within a looser one; the
    // stability test wants exact equality.
    EXPECT_FALSE(e.validateDeterministicResult(rows, 1, &drifting));
    c.numerical_tolerance = 1e-6;
    Engine loose(c);
    EXPECT_TRUE(loose.validateDeterministicResult(rows, 1, &drifting));
    // The stability test compares runs exactly, so even the looser tolerance does not let the
    // drift pass.
    EXPECT_FALSE(loose.runStabilityTest(rows, 1, 3, &drifting));

    // A refused cloud is not valid input: both checks say false and the log says why.
    g_calls = 0;
    EXPECT_FALSE(e.validateDeterministicResult(rows, 1, &refused));
    // The deterministic check stops after the first failed run, so only one call is made.
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(e.getLastError(), "Canonical persistence engine failed");
    EXPECT_FALSE(e.runStabilityTest(rows, 1, 4, &refused));
    g_calls = 0;
    EXPECT_FALSE(e.runStabilityTest(rows, 1, 4, &failsLater));
    // The first two runs succeed and the third fails; the fourth run is never made.
    EXPECT_EQ(g_calls, 3);
    EXPECT_TRUE(e.hasErrors());
}

}  // namespace

namespace {

// Known answers of the real computations that hold in dimension 0.
struct KnownCloud {
    const char* name;
    Rows rows;
    std::vector<std::pair<std::vector<uint64_t>, double>> features;
};

// Names each case in test output by its cloud name rather than by a dump of its bytes.
void PrintTo(const KnownCloud& c, std::ostream* os) { *os << c.name; }

class EngineKnownAnswers : public ::testing::TestWithParam<KnownCloud> {};

TEST_P(EngineKnownAnswers, BothVariantsAgree) {
    Engine e(Engine::Config{});
    // The same engine runs both variants through a pointer to a member function, so metrics and
    // the log are checked after each.
    for (auto run : {&Engine::computePersistence, &Engine::computePersistenceCohomology}) {
        auto features = (e.*run)(GetParam().rows, 1);
        ASSERT_TRUE(features.has_value()) << e.getLastError();
        ASSERT_EQ(features->size(), GetParam().features.size());
        for (size_t i = 0; i < features->size(); ++i) {
            EXPECT_EQ((*features)[i].indices, GetParam().features[i].first);
            EXPECT_DOUBLE_EQ((*features)[i].persistence, GetParam().features[i].second);
        }
        const auto m = e.getComputationMetrics();
        EXPECT_EQ(m.original_simplices, m.final_simplices);
        EXPECT_EQ(m.compression_ratio, 1.0);
        EXPECT_FALSE(e.hasErrors());
    }
    // The same cloud passes the deterministic check and a three-run stability test through the
    // real computations.
    EXPECT_TRUE(e.validateDeterministicResult(GetParam().rows, 1));
    EXPECT_TRUE(e.runStabilityTest(GetParam().rows, 1, 3));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineKnownAnswers,
    ::testing::Values(KnownCloud{"one_point", {{0.0, 0.0}}, {{{0, 0}, kInf}}},
                      KnownCloud{"half_apart", {{0.0, 0.0}, {0.5, 0.0}}, {{{0, 0}, 0.5}, {{0, 1}, kInf}}},
                      // Beyond the engine's fixed radius of 1.0: never joined.
                      KnownCloud{"two_apart", {{0.0, 0.0}, {2.0, 0.0}}, {{{0, 0}, kInf}, {{0, 1}, kInf}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PH5PH6Engine, RefusedCloudFailsBothChecks) {
    Engine e(Engine::Config{});
    // The real computation refuses this cloud, and the engine reports the refusal as its generic
    // PH_ABORT failure.
    const Rows huge = {{0.0}, {4e153}};
    EXPECT_FALSE(e.computePersistence(huge, 1).has_value());
    EXPECT_EQ(e.getLastError(), "Canonical persistence engine failed");
    EXPECT_EQ(e.errorLog().back().code, PH_ABORT);
    EXPECT_FALSE(e.validateDeterministicResult(huge, 1));
    // A refused cloud fails both checks and leaves its error in the log.
    EXPECT_FALSE(e.runStabilityTest(huge, 1, 2));
    EXPECT_TRUE(e.hasErrors());
}

}  // namespace
