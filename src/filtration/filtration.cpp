#include "kavil/filtration/filtration.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace kavil::filtration {

void filterBelowThreshold(double* values, size_t n, double threshold) {
    for (size_t i = 0; i < n; ++i)
        if (values[i] < threshold) values[i] = 0.0;
}

void sortPairsByBirth(double* pairs, size_t rows) {
    std::vector<std::pair<double, double>> list(rows);
    for (size_t i = 0; i < rows; ++i) list[i] = {pairs[2 * i], pairs[2 * i + 1]};
    // `<` alone is no strict weak order once a NaN is present; placing NaN
    // births after every number makes it one, so the sort stays in bounds.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (!std::isnan(a.first) && std::isnan(b.first));
    });
    for (size_t i = 0; i < rows; ++i) {
        pairs[2 * i] = list[i].first;
        pairs[2 * i + 1] = list[i].second;
    }
}

}  // namespace kavil::filtration
