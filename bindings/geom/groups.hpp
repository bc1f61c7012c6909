#pragma once
// Registration groups of kavil_geom, called by the module body in a fixed order.
#include <pybind11/pybind11.h>

namespace kavil::bindings {

namespace py = pybind11;

void bindDistanceGroups(py::module_& m);     // DistanceMatrixComputerF, then D
void bindKnnGroups(py::module_& m);          // KNNComputerF, then D
void bindMapperGroups(py::module_& m);       // MapperAlgorithmF, then D
void bindDiagramConvGroups(py::module_& m);  // DiagramConv1DF, then D
void definePairwiseDistances(py::module_& m);
void defineKnn(py::module_& m);

}  // namespace kavil::bindings
