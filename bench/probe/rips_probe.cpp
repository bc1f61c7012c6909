// Bench-only module: Vietoris-Rips persistence on the standard path with the
// filtered edge collapse and the reduction's rows as the caller says
// (ripsReduction's EdgeCollapse and RowForm), whether the automatic rule
// would collapse and which rows it would take, so that bench/persistence.py
// can show the rules never cost time.  Built with the C++ tests beside the
// modules in build/py, never installed.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "kavil/persistence/rips/rips.hpp"
#include "persist/conversions.hpp"
#include "persistence/rips/rips_internal.hpp"

namespace py = pybind11;
using namespace kavil::persistence;

namespace {

EdgeCollapse collapseMode(const std::string& name) {
    if (name == "auto") return EdgeCollapse::AUTO;
    if (name == "always") return EdgeCollapse::ALWAYS;
    if (name == "never") return EdgeCollapse::NEVER;
    throw std::invalid_argument("collapse must be 'auto', 'always' or 'never'");
}

std::optional<RowForm> rowForm(const std::string& name) {
    if (name == "auto") return std::nullopt;
    if (name == "bits") return RowForm::BITS;
    if (name == "sorted") return RowForm::SORTED;
    throw std::invalid_argument("rows must be 'auto', 'bits' or 'sorted'");
}

RadiusGraph graphOf(const py::handle& points, double max_radius, uint64_t max_dim) {
    const auto view = kavil::bindings::toPointsArray(points);
    PersistenceComputeConfig config;
    config.max_dim = max_dim;
    config.max_radius = max_radius;
    if (const char* cause = inputGuardFailure(view.span(), view.cols, config)) throw std::invalid_argument(cause);
    return radiusNeighbourGraph(view.data, view.cols, static_cast<int32_t>(view.rows), max_radius);
}

}  // namespace

PYBIND11_MODULE(kavil_rips_probe, m) {
    // The pairs compute_persistence returns for clouds of more than 200 points.
    m.def(
        "persistence",
        [](const py::handle& points, uint64_t max_dim, double max_radius, const std::string& collapse,
           const std::string& rows) {
            const EdgeCollapse mode = collapseMode(collapse);
            const std::optional<RowForm> form = rowForm(rows);
            RadiusGraph graph = graphOf(points, max_radius, max_dim);
            const auto reduced = ripsReduction(std::move(graph), static_cast<int32_t>(max_dim), max_radius, mode, form);
            py::list pairs;
            for (const PersistencePair& p : finishPairs(reduced.pairs, max_dim))
                pairs.append(py::make_tuple(p.birth, p.death, p.dimension));
            return pairs;
        },
        py::arg("points"), py::arg("max_dim"), py::arg("max_radius"), py::arg("collapse"), py::arg("rows") = "auto");
    // Whether "auto" collapses: the rule ripsReduction applies to the same graph.
    m.def("collapses", [](const py::handle& points, uint64_t max_dim, double max_radius) {
        RadiusGraph graph = graphOf(points, max_radius, max_dim);
        dropEdgesAbove(graph, max_radius);
        return collapseRuns(graph, enclosingRadius(graph), static_cast<int32_t>(max_dim), EdgeCollapse::AUTO);
    });
    // The rows "auto" weighs the whole graph on: "bits" or "sorted".
    m.def("row_form", [](const py::handle& points, uint64_t max_dim, double max_radius) {
        RadiusGraph graph = graphOf(points, max_radius, max_dim);
        dropEdgesAbove(graph, max_radius);
        const int32_t top = static_cast<int32_t>(std::min<uint64_t>(max_dim, graph.n < 2 ? 0 : graph.n - 2));
        return detail::reductionRowForm(graph, enclosingRadius(graph), top) == RowForm::BITS ? "bits" : "sorted";
    });
}
