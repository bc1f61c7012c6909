// Determinism contract: its defaults, seed bytes, violations and the per-thread seed slot.
#include "kavil/persistence/determinism.hpp"

#include <atomic>
#include <thread>
#include <utility>

namespace kavil::persistence {

namespace detail {
namespace {
// The default query, also restored when a null query is set.
unsigned standardHardwareConcurrency() { return std::thread::hardware_concurrency(); }
// An atomic function pointer lets the query be replaced while other threads read it.
std::atomic<HardwareConcurrencyQuery> g_query{&standardHardwareConcurrency};
}  // namespace

// The acquire load pairs with the release half of the exchange in setHardwareConcurrencyQuery.
unsigned hardwareConcurrency() { return g_query.load(std::memory_order_acquire)(); }

// Returns the previous query, so a caller can put it back later. Passing null reinstalls the
// standard query rather than storing null.
HardwareConcurrencyQuery setHardwareConcurrencyQuery(HardwareConcurrencyQuery query) noexcept {
    if (query == nullptr) query = &standardHardwareConcurrency;
    return g_query.exchange(query, std::memory_order_acq_rel);
}
}  // namespace detail

DeterminismContract defaultDeterminismContract() { return DeterminismContract{}; }

DeterminismContract makeDeterminismContract(uint8_t level, std::string component) {
    DeterminismContract contract;
    contract.level = level;
    contract.component = std::move(component);
    // Only level 2 turns deterministic threading on; other levels keep the default.
    if (level == 2) contract.deterministic_threading = true;
    return contract;
}

void setContractSeed(DeterminismContract& contract, uint64_t seed) {
    contract.seed.fill(0);
    // The seed is stored little-endian in the first 8 bytes, and fill zeroes the rest. Example:
    // seed 0x0102 gives seed[0] = 0x02 and seed[1] = 0x01.
    for (int i = 0; i < 8; ++i) contract.seed[i] = static_cast<uint8_t>(seed >> (8 * i));
    contract.seed_provided = true;
}

std::vector<std::string> contractViolations(const DeterminismContract& contract) {
    std::vector<std::string> out;
    // A query result of 0 or 1 counts as single-threaded, so the threading checks stay silent.
    const bool multithreaded = detail::hardwareConcurrency() > 1;
    if (contract.deterministic_threading && multithreaded)
        out.emplace_back("Deterministic threading required but not supported");
    if (contract.level > 1 && multithreaded) out.emplace_back("Bitwise reproducibility required but not supported");
    if (contract.deterministic_random && !contract.seed_provided)
        out.emplace_back("Deterministic random required but no seed provided");
    // This is added whenever level is 2 or more, so contractSatisfied is false at those levels.
    if (contract.level >= 2) out.emplace_back("Strict determinism requires careful floating-point handling");
    return out;
}

bool contractSatisfied(const DeterminismContract& contract) { return contractViolations(contract).empty(); }

namespace {
// Each thread starts at 0, and a value set in one thread is not seen by others.
thread_local uint64_t t_determinismSeed = 0;
}

void setDeterminismSeed(uint64_t seed) noexcept { t_determinismSeed = seed; }
uint64_t determinismSeed() noexcept { return t_determinismSeed; }

}  // namespace kavil::persistence
