// Persistence of a stream of add and remove events, replayed on an empty
// complex; the replay and the reduction answer Ctrl-C.
#include "kavil/persistence/events/events.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "kavil/core/signal_check.hpp"
#include "kavil/persistence/api.hpp"
#include "kavil/persistence/events/exact_persistence.hpp"

namespace kavil::persistence {

namespace {
constexpr uint64_t kPollVertices = uint64_t{1} << 18;  // event vertices replayed between two asks for signals

enum class ApplyOutcome { APPLIED, MISSING_FACET };

ApplyOutcome applyEvent(DeterministicSimplicialComplex& complex, const PersistenceEvent& event) {
    if (event.type != PersistenceEventType::ADD) {
        complex.removeSimplex(event.simplex, defaultDeterminismContract());
        return ApplyOutcome::APPLIED;
    }
    if (event.simplex.size() >= 2) {
        // Facets are produced one at a time and looked up in the complex's
        // map, so a huge simplex fails at its first missing facet.
        const bool closed = forEachFacet(event.simplex, [&](const Simplex& facet) { return complex.contains(facet); });
        if (!closed) return ApplyOutcome::MISSING_FACET;
    }
    complex.addSimplex(event.simplex, defaultDeterminismContract());
    return ApplyOutcome::APPLIED;
}
}  // namespace

Result<PersistenceResult> updatePersistence(const std::vector<PersistenceEvent>& events,
                                            const PersistenceOptions& options) {
    auto valid = validateOptions(options);
    if (!valid.isOk()) return valid;

    const auto start = std::chrono::steady_clock::now();
    DeterministicSimplicialComplex complex;
    SignalPoll poll(kPollVertices);
    for (const PersistenceEvent& event : events) {
        poll.step(event.simplex.size());
        const bool malformed = event.simplex.empty() ||
                               std::any_of(event.simplex.begin(), event.simplex.end(), [](int32_t v) { return v < 0; });
        if (malformed)
            return Result<PersistenceResult>::failure(PH_INVALID_INPUT,
                                                      "persistence event simplex must be non-empty and non-negative");
        try {
            if (applyEvent(complex, event) == ApplyOutcome::MISSING_FACET)
                return Result<PersistenceResult>::failure(
                    PH_INVALID_INPUT, "persistence event stream must add simplex faces before cofaces");
        } catch (const std::exception& e) {
            return Result<PersistenceResult>::failure(PH_ABORT, e.what());
        }
    }

    // The reduction's own errors of input propagate; a refusal of memory is
    // a failure as the events' are.
    ReductionResult reduced;
    try {
        reduced = exactPersistence(complex, options.max_dim);
    } catch (const std::bad_alloc& e) {
        return Result<PersistenceResult>::failure(PH_ABORT, e.what());
    }
    std::vector<PersistencePair> pairs = std::move(reduced.pairs);
    if (options.mode == PersistenceMode::APPROX) {
        std::erase_if(pairs, [&](const PersistencePair& p) {
            return p.death != std::numeric_limits<double>::infinity() &&
                   std::fabs(p.death - p.birth) < options.error_tolerance;
        });
    }

    PersistenceResult result;
    result.betti_numbers = bettiNumbers(pairs);
    result.pair_count = pairs.size();
    result.operations = reduced.operations;
    result.memory_bytes = 32 * (static_cast<uint64_t>(events.size()) + pairs.size());
    result.backend = 0;
    result.mode = static_cast<int32_t>(options.mode);
    result.approximation_applied = options.mode == PersistenceMode::APPROX;
    result.approximation_tolerance = options.error_tolerance;
    result.pairs = std::move(pairs);
    const auto end = std::chrono::steady_clock::now();
    result.elapsed_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
    return Result<PersistenceResult>::success(std::move(result));
}

}  // namespace kavil::persistence
