// The five point-cloud entry points of kavil_persist; each takes points and
// options through the same binding body and differs only in the engine run.
#include "kavil/persistence/api.hpp"
#include "persist/conversions.hpp"
#include "persist/registrations.hpp"

namespace kavil::bindings {

namespace {

template <PointCloudCompute Compute>
void defineCompute(py::module_& m, const char* name, const py::object& defaultOptions) {
    m.def(
        name,
        [](const py::object& points, const persistence::PersistenceOptions& options) {
            return computeBindingBody(points, options, Compute);
        },
        py::arg("points"), py::arg_v("options", defaultOptions, "PersistenceOptions()"));
}

}  // namespace

void registerComputeFunctions(py::module_& m, const py::object& defaultOptions) {
    using namespace kavil::persistence;
    defineCompute<&computePersistence>(m, "compute_persistence", defaultOptions);
    defineCompute<&computePersistencePh4>(m, "compute_persistence_ph4", defaultOptions);
    defineCompute<&computePersistencePh5>(m, "compute_persistence_ph5", defaultOptions);
    defineCompute<&computePersistencePh6>(m, "compute_persistence_ph6", defaultOptions);
    defineCompute<&computePersistenceCohomology>(m, "compute_persistence_cohomology", defaultOptions);
}

}  // namespace kavil::bindings
