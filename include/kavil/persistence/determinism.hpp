#pragma once
// Determinism contract: the reproducibility requirements a component states,
// and which of them this machine cannot honour.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kavil::persistence {

struct DeterminismContract {
    uint8_t level = 1;
    bool checksum_validation = true;
    bool deterministic_threading = false;
    bool deterministic_random = true;
    std::array<uint8_t, 16> seed{};  // 64-bit seed little-endian, then 8 zero bytes
    bool seed_provided = true;
    std::array<uint8_t, 32> input_digest{};
    bool input_digest_present = false;
    std::string computation_id;
    std::string component = "default";
};

DeterminismContract defaultDeterminismContract();
// Level 2 also demands deterministic threading.
DeterminismContract makeDeterminismContract(uint8_t level, std::string component);
void setContractSeed(DeterminismContract& contract, uint64_t seed);

// Violated requirements, in a fixed order; empty when the contract holds.
std::vector<std::string> contractViolations(const DeterminismContract& contract);
bool contractSatisfied(const DeterminismContract& contract);

// Per-thread seed slot behind `determinism_seed`; starts at 0 in every thread.
void setDeterminismSeed(uint64_t seed) noexcept;
uint64_t determinismSeed() noexcept;

namespace detail {
// The hardware-thread count the contract checks against.  Tests swap the
// query to model machines other than the one they run on.
using HardwareConcurrencyQuery = unsigned (*)();
unsigned hardwareConcurrency();
// Installs a query (nullptr restores the standard one) and returns the previous one.
HardwareConcurrencyQuery setHardwareConcurrencyQuery(HardwareConcurrencyQuery query) noexcept;
}  // namespace detail

}  // namespace kavil::persistence
