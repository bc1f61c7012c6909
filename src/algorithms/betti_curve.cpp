// Betti curves: a sweep over the sorted birth and death events.  The sort
// answers Ctrl-C; the sweep, one pass, is short beside it.
#include "kavil/algorithms/betti_curve.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "kavil/algorithms/persistence_diagram.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/merge_sort.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/core/total_order.hpp"

namespace kavil::algorithms {

namespace {

constexpr uint64_t kPollEvents = uint64_t{1} << 20;  // events sorted between two asks for signals

struct Event {
    double value;
    int32_t delta;
};

// Value in the NaN-last order, then deaths before births: a strict weak order
// whatever the diagram holds.
bool eventBefore(const Event& a, const Event& b) {
    if (nanLastLess(a.value, b.value)) return true;
    if (nanLastLess(b.value, a.value)) return false;
    return a.delta < b.delta;
}

}  // namespace

template <typename T>
BettiCurve computeBettiCurve(std::span<const T> diagram, size_t n_pairs, int32_t /*max_dim*/) {
    const std::span<const T> values = diagramValues(diagram, n_pairs);
    // Counts lie within [-N, N]; beyond int32 they could not be reported.
    if (n_pairs > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::overflow_error("Betti count overflowed");
    // Up to 2N events, and as many entries, each a (float, int) tuple in Python.
    const uint64_t entries = 2 * static_cast<uint64_t>(n_pairs);
    const uint64_t bytes = pricedBytes(entries, sizeof(Event) + sizeof(BettiCurve::value_type), 2 * entries, entries);
    return guardedAllocation(bytes, "the Betti curve", [&] {
        std::vector<Event> events;
        events.reserve(2 * n_pairs);
        for (size_t i = 0; i < n_pairs; ++i) {
            const T birth = values[2 * i], death = values[2 * i + 1];
            events.push_back({static_cast<double>(birth), +1});
            if (hasFiniteDeath(death)) events.push_back({static_cast<double>(death), -1});
        }
        BettiCurve curve;
        if (events.empty()) return curve;
        SignalPoll poll(kPollEvents);
        mergeSort(events, eventBefore, poll);

        double prev = events.front().value;
        int32_t count = 0;
        for (const Event& e : events) {
            // NaN compares false with everything: the first NaN event opens a
            // step of its own instead of joining the last number's.
            if (e.value > prev + 1e-10 || (std::isnan(e.value) && !std::isnan(prev))) curve.emplace_back(prev, count);
            count += e.delta;
            prev = e.value;
        }
        curve.emplace_back(prev, count);
        return curve;
    });
}

template BettiCurve computeBettiCurve<float>(std::span<const float>, size_t, int32_t);
template BettiCurve computeBettiCurve<double>(std::span<const double>, size_t, int32_t);

}  // namespace kavil::algorithms
