// kavil_annex.filtration: threshold filter and birth sort, in place.
#include <cstdint>
#include <stdexcept>

#include "annex/registrations.hpp"
#include "common/in_place.hpp"
#include "common/signal_hook.hpp"
#include "kavil/filtration/filtration.hpp"

namespace kavil::bindings {

// Both functions pass the array and its argument name to applyInPlace with a callback that works
// on the raw data pointer and element count.
void registerFiltration(py::module_& m) {
    using namespace filtration;
    // start_dim and end_dim are accepted for compatibility and do not affect the result.
    m.def(
        "batch_filter_values",
        [](ArrayArg<double> values, uint64_t start_dim, uint64_t end_dim, double threshold) {
            return applyInPlace(std::move(values), "values",
                                [&](double* p, size_t n) { filterBelowThreshold(p, n, threshold); });
        },
        py::arg("values"), py::arg("start_dim"), py::arg("end_dim"), py::arg("threshold"),
        "Filter values below threshold to zero (SIMD-accelerated, in-place)");
    m.def(
        "sort_pairs_by_birth",
        [](ArrayArg<double> pairs) {
            // The shape is checked before any data is touched, so a 1D or (N, 3) array raises
            // ValueError; an empty (0, 2) array passes.
            if (pairs.array().ndim() != 2 || pairs.array().shape(1) != 2)
                throw std::invalid_argument("pairs must be a 2D array with shape (N, 2): [birth, death]");
            // n / 2 turns the element count into a pair count: a (3, 2) array gives n = 6 and
            // three [birth, death] pairs.
            return applyInPlace(std::move(pairs), "pairs",
                                [](double* p, size_t n) { answeringSignals([&] { sortPairsByBirth(p, n / 2); }); });
        },
        py::arg("pairs"), "Sort persistence pairs in-place by birth time (accepts Nx2 numpy array)");
}

}  // namespace kavil::bindings
