// Bench-only module: Vietoris-Rips persistence on the standard path with the
// filtered edge collapse as the caller says (ripsReduction's EdgeCollapse),
// and whether the automatic rule would collapse, so that bench/persistence.py
// can show the rule never costs time.  Built with the C++ tests beside the
// modules in build/py, never installed.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "kavil/persistence/rips/rips.hpp"
#include "persist/conversions.hpp"

namespace py = pybind11;
using namespace kavil::persistence;

namespace {

EdgeCollapse collapseMode(const std::string& name) {
    if (name == "auto") return EdgeCollapse::AUTO;
    if (name == "always") return EdgeCollapse::ALWAYS;
    if (name == "never") return EdgeCollapse::NEVER;
    throw std::invalid_argument("collapse must be 'auto', 'always' or 'never'");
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
    m.def("persistence",
          [](const py::handle& points, uint64_t max_dim, double max_radius, const std::string& collapse) {
              const EdgeCollapse mode = collapseMode(collapse);
              RadiusGraph graph = graphOf(points, max_radius, max_dim);
              const auto reduced = ripsReduction(std::move(graph), static_cast<int32_t>(max_dim), max_radius, mode);
              py::list pairs;
              for (const PersistencePair& p : finishPairs(reduced.pairs, max_dim))
                  pairs.append(py::make_tuple(p.birth, p.death, p.dimension));
              return pairs;
          });
    // Whether "auto" collapses: the rule ripsReduction applies to the same graph.
    m.def("collapses", [](const py::handle& points, uint64_t max_dim, double max_radius) {
        RadiusGraph graph = graphOf(points, max_radius, max_dim);
        dropEdgesAbove(graph, max_radius);
        return collapseRuns(graph, enclosingRadius(graph), static_cast<int32_t>(max_dim), EdgeCollapse::AUTO);
    });
}
