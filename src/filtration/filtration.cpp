#include "kavil/filtration/filtration.hpp"

#include <utility>
#include <vector>

#include "kavil/core/total_order.hpp"

namespace kavil::filtration {

void filterBelowThreshold(double* values, size_t n, double threshold) {
    for (size_t i = 0; i < n; ++i)
        if (values[i] < threshold) values[i] = 0.0;
}

void sortPairsByBirth(double* pairs, size_t rows) {
    std::vector<std::pair<double, double>> list(rows);
    for (size_t i = 0; i < rows; ++i) list[i] = {pairs[2 * i], pairs[2 * i + 1]};
    // NaN births go after every number.
    mergeSort(list, [](const auto& a, const auto& b) { return nanLastLess(a.first, b.first); });
    for (size_t i = 0; i < rows; ++i) {
        pairs[2 * i] = list[i].first;
        pairs[2 * i + 1] = list[i].second;
    }
}

}  // namespace kavil::filtration
