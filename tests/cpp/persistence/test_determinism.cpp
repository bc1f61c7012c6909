// The determinism contract: defaults, seed bytes, the violations a machine
// reports, and the per-thread seed slot.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kavil/persistence/determinism.hpp"
#include "persistence/concurrency_override.hpp"

using namespace kavil::persistence;
using kavil::persistence::testing::ConcurrencyOverride;
using kavil::persistence::testing::eightThreads;
using kavil::persistence::testing::oneThread;
using kavil::persistence::testing::unknownThreads;

namespace {

TEST(DeterminismContract, DefaultAndMadeContracts) {
    const auto d = defaultDeterminismContract();
    EXPECT_EQ(d.level, 1);
    EXPECT_TRUE(d.checksum_validation);
    EXPECT_FALSE(d.deterministic_threading);
    EXPECT_TRUE(d.deterministic_random);
    EXPECT_TRUE(d.seed_provided);
    EXPECT_EQ(d.seed, (std::array<uint8_t, 16>{}));
    EXPECT_FALSE(d.input_digest_present);
    EXPECT_EQ(d.computation_id, "");
    EXPECT_EQ(d.component, "default");

    const auto two = makeDeterminismContract(2, "X");
    EXPECT_EQ(two.level, 2);
    EXPECT_TRUE(two.deterministic_threading);
    EXPECT_EQ(two.component, "X");
    EXPECT_FALSE(makeDeterminismContract(3, "Y").deterministic_threading);
    EXPECT_FALSE(makeDeterminismContract(0, "Z").deterministic_threading);
}

// The 64-bit seed is written lowest byte first: 0x...01 lands in seed[0] and 0x08 in seed[7], and
// bytes 8 to 15 stay zero.
TEST(DeterminismContract, SeedBytesAreLittleEndianThenZero) {
    auto c = defaultDeterminismContract();
    // Cleared first so the check below shows that setContractSeed itself marks the seed as
    // provided.
    c.seed_provided = false;
    setContractSeed(c, 0x0807060504030201ULL);
    EXPECT_TRUE(c.seed_provided);
    EXPECT_EQ(c.seed, (std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
}

struct ContractCase {
    uint8_t level;
    bool seeded;
    // The hardware concurrency query installed while the case runs, which decides whether
    // threading and bitwise violations appear.
    detail::HardwareConcurrencyQuery threads;
    std::vector<std::string> expected;
};

class ContractTable : public ::testing::TestWithParam<ContractCase> {};

TEST_P(ContractTable, ViolationsInOrder) {
    const auto& c = GetParam();
    // Installs the case's query for this scope only, so contractViolations sees that thread count.
    ConcurrencyOverride override(c.threads);
    auto contract = makeDeterminismContract(c.level, "t");
    // Set after making the contract so that it overrides whatever seed flag the made contract
    // carried.
    contract.seed_provided = c.seeded;
    // The vectors are compared element by element, so the order of the messages is part of the
    // contract.
    EXPECT_EQ(contractViolations(contract), c.expected);
    EXPECT_EQ(contractSatisfied(contract), c.expected.empty());
}

// These must match the library's messages exactly.
const std::string kThreading = "Deterministic threading required but not supported";
const std::string kBitwise = "Bitwise reproducibility required but not supported";
const std::string kNoSeed = "Deterministic random required but no seed provided";
const std::string kStrict = "Strict determinism requires careful floating-point handling";

// At level 2 with eight threads, both threading and bitwise are reported, while one or unknown
// threads drop both. Level 3 reports bitwise but never threading. The missing seed sits before the
// strict note, and levels 0 and 1 report only the seed.
INSTANTIATE_TEST_SUITE_P(
    Table, ContractTable,
    ::testing::Values(ContractCase{0, true, &eightThreads, {}}, ContractCase{1, true, &eightThreads, {}},
                      ContractCase{1, true, &oneThread, {}}, ContractCase{1, false, &eightThreads, {kNoSeed}},
                      ContractCase{0, false, &oneThread, {kNoSeed}},
                      ContractCase{2, true, &eightThreads, {kThreading, kBitwise, kStrict}},
                      ContractCase{2, false, &eightThreads, {kThreading, kBitwise, kNoSeed, kStrict}},
                      ContractCase{2, true, &oneThread, {kStrict}}, ContractCase{2, true, &unknownThreads, {kStrict}},
                      ContractCase{3, true, &eightThreads, {kBitwise, kStrict}},
                      ContractCase{3, true, &oneThread, {kStrict}}));

TEST(DeterminismContract, SeamRestoresTheStandardQuery) {
    const unsigned real = detail::hardwareConcurrency();
    {
        ConcurrencyOverride override(&oneThread);
        EXPECT_EQ(detail::hardwareConcurrency(), 1u);
    }
    EXPECT_EQ(detail::hardwareConcurrency(), real);
    // Passing null returns the installed query, which is non-null, and makes hardwareConcurrency
    // answer with the standard value again.
    auto previous = detail::setHardwareConcurrencyQuery(nullptr);
    EXPECT_NE(previous, nullptr);
    EXPECT_EQ(detail::hardwareConcurrency(), real);
}

TEST(DeterminismSeed, IsPerThreadAndStartsAtZero) {
    setDeterminismSeed(5);
    EXPECT_EQ(determinismSeed(), 5u);
    uint64_t seen = 99;
    // A fresh thread reads its own slot, so it sees 0 rather than 5.
    std::thread([&] { seen = determinismSeed(); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(determinismSeed(), 5u);
    // Resets this thread's slot so later tests on it start from zero.
    setDeterminismSeed(0);
}

}  // namespace
