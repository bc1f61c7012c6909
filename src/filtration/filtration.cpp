#include "kavil/filtration/filtration.hpp"

#include <utility>
#include <vector>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/merge_sort.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/core/total_order.hpp"

namespace kavil::filtration {

namespace {
constexpr uint64_t kPollRows = uint64_t{1} << 20;  // rows sorted between two asks for signals
}

void filterBelowThreshold(double* values, size_t n, double threshold) {
    for (size_t i = 0; i < n; ++i)
        if (values[i] < threshold) values[i] = 0.0;
}

void sortPairsByBirth(double* pairs, size_t rows) {
    using Pair = std::pair<double, double>;
    // The rows and the merge sort's scratch.
    guardedAllocation(pricedBytes(rows, 2 * sizeof(Pair), 0, 0), "sorting the pairs", [&] {
        std::vector<Pair> list(rows);
        for (size_t i = 0; i < rows; ++i) list[i] = {pairs[2 * i], pairs[2 * i + 1]};
        // NaN births go after every number.  The sort answers Ctrl-C before
        // a row is written back.
        SignalPoll poll(kPollRows);
        mergeSort(list, [](const Pair& a, const Pair& b) { return nanLastLess(a.first, b.first); }, poll);
        for (size_t i = 0; i < rows; ++i) {
            pairs[2 * i] = list[i].first;
            pairs[2 * i + 1] = list[i].second;
        }
    });
}

}  // namespace kavil::filtration
