#pragma once
// Groups of the sheaf submodule and of its three nested submodules, which
// registerSheaf creates and fills in this order.
#include "annex/registrations.hpp"

namespace kavil::bindings {

void registerSheafEngine(py::module_& m);    // sheaf: SheafConfig ... SheafEngine
void registerSheafParallel(py::module_& m);  // sheaf.parallel
void registerSheafGpu(py::module_& m);       // sheaf.gpu
void registerSheafMorphism(py::module_& m);  // sheaf.morphism

}  // namespace kavil::bindings
