// spectral submodule: configuration records, Laplacian and Dirac operators.
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include "annex/registrations.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "kavil/spectral/dirac_operator.hpp"
#include "kavil/spectral/laplacian.hpp"
#include "kavil/spectral/spectral_config.hpp"

namespace kavil::bindings {

using spectral::DiracOperator;
using spectral::Laplacian;
using spectral::LaplacianConfig;
using spectral::SpectralConfig;

// Fills the spectral module. pybind11/complex.h is included so that any std::complex in an
// argument or result converts to a Python complex number.
void registerSpectral(py::module_& m) {
    // A plain read-write record with a no-argument constructor; no binding in this function takes
    // it as an argument.
    constructedClass<LaplacianConfig>(m, "LaplacianConfig")
        .def(py::init<>())
        .def_readwrite("enable_gpu", &LaplacianConfig::enable_gpu)
        .def_readwrite("threshold", &LaplacianConfig::threshold)
        .def_readwrite("prefer_tiled_kernels", &LaplacianConfig::prefer_tiled_kernels)
        .def_readwrite("max_gpu_memory_mb", &LaplacianConfig::max_gpu_memory_mb);

    // Another plain read-write record with a no-argument constructor; like LaplacianConfig, no
    // method bound below takes it as an argument.
    constructedClass<SpectralConfig>(m, "SpectralConfig")
        .def(py::init<>())
        .def_readwrite("num_eigenpairs", &SpectralConfig::num_eigenpairs)
        .def_readwrite("convergence_tolerance", &SpectralConfig::convergence_tolerance)
        .def_readwrite("max_iterations", &SpectralConfig::max_iterations)
        .def_readwrite("spectral_shift", &SpectralConfig::spectral_shift);

    // Every method except size and max_dimension goes through pricedResult, each with a name
    // string of the form Laplacian.method. k defaults to 0 for eigenvalues and eigenvectors, and
    // target_dim defaults to 2 for both embeddings. compute_diffusion_map and
    // compute_cheeger_constants take no dimension. heat_flow is the one lambda: it unwraps the
    // NumberList<double>, so heatFlow receives the plain vector, with the arguments in the order
    // initial, dimension, t.
    constructedClass<Laplacian>(m, "Laplacian")
        .def(py::init<>(), "Create an empty Laplacian")
        .def("size", &Laplacian::size, "Return the size of the Laplacian matrix")
        .def("max_dimension", &Laplacian::maxDimension, "Return the maximum simplex dimension")
        .def("get_laplacian", pricedResult(&Laplacian::getLaplacian, "Laplacian.get_laplacian"), py::arg("dimension"),
             "Return the full Laplacian matrix for a given dimension")
        .def("get_up_laplacian", pricedResult(&Laplacian::getUpLaplacian, "Laplacian.get_up_laplacian"),
             py::arg("dimension"), "Return the up Laplacian for a given dimension")
        .def("get_down_laplacian", pricedResult(&Laplacian::getDownLaplacian, "Laplacian.get_down_laplacian"),
             py::arg("dimension"), "Return the down Laplacian for a given dimension")
        .def("get_hodge_laplacian", pricedResult(&Laplacian::getHodgeLaplacian, "Laplacian.get_hodge_laplacian"),
             py::arg("dimension"), "Return the Hodge Laplacian for a given dimension")
        .def("eigenvalues", pricedResult(&Laplacian::eigenvalues, "Laplacian.eigenvalues"), py::arg("dimension"),
             py::arg("k") = 0, "Compute eigenvalues for a given dimension")
        .def("eigenvectors", pricedResult(&Laplacian::eigenvectors, "Laplacian.eigenvectors"), py::arg("dimension"),
             py::arg("k") = 0, "Compute eigenvectors for a given dimension")
        .def("spectrum", pricedResult(&Laplacian::spectrum, "Laplacian.spectrum"), py::arg("dimension"),
             "Return the full spectrum for a given dimension")
        .def("compute_embedding", pricedResult(&Laplacian::computeEmbedding, "Laplacian.compute_embedding"),
             py::arg("dimension"), py::arg("target_dim") = 2, "Compute a spectral embedding for a given dimension")
        .def("compute_diffusion_map", pricedResult(&Laplacian::computeDiffusionMap, "Laplacian.compute_diffusion_map"),
             py::arg("target_dim") = 2, "Compute a diffusion map embedding")
        .def("heat_kernel", pricedResult(&Laplacian::heatKernel, "Laplacian.heat_kernel"), py::arg("dimension"),
             py::arg("t"), "Compute the heat kernel for a given dimension and time")
        .def("heat_flow",
             pricedResult([](const Laplacian& self, const NumberList<double>& initial, int32_t dimension,
                             double t) { return self.heatFlow(initial.values, dimension, t); },
                          "Laplacian.heat_flow"),
             py::arg("initial"), py::arg("dimension"), py::arg("t"), "Compute the heat flow of an initial state")
        .def("compute_spectral_gap", pricedResult(&Laplacian::computeSpectralGap, "Laplacian.compute_spectral_gap"),
             py::arg("dimension"), "Compute the spectral gap for a given dimension")
        .def("compute_cheeger_constants",
             pricedResult(&Laplacian::computeCheegerConstants, "Laplacian.compute_cheeger_constants"),
             "Compute Cheeger constants for all dimensions")
        .def("compute_morse_index", pricedResult(&Laplacian::computeMorseIndex, "Laplacian.compute_morse_index"),
             py::arg("dimension"), "Compute the Morse index for a given dimension");

    // Every method except compute_atiyah_singer_index goes through pricedResult; that one is bound
    // as a bare member pointer, so its value goes straight to pybind11, unlike the analytical and
    // topological index methods beside it. k defaults to 0 for eigenvalues and eigenvectors, and
    // the other methods take no arguments.
    constructedClass<DiracOperator>(m, "DiracOperator")
        .def(py::init<>(), "Create an empty Dirac operator")
        .def("get_dirac", pricedResult(&DiracOperator::getDirac, "DiracOperator.get_dirac"), "Return the Dirac matrix")
        .def("get_dirac_squared", pricedResult(&DiracOperator::getDiracSquared, "DiracOperator.get_dirac_squared"),
             "Return the squared Dirac matrix")
        .def("eigenvalues", pricedResult(&DiracOperator::eigenvalues, "DiracOperator.eigenvalues"), py::arg("k") = 0,
             "Compute eigenvalues of the Dirac operator")
        .def("eigenvectors", pricedResult(&DiracOperator::eigenvectors, "DiracOperator.eigenvectors"), py::arg("k") = 0,
             "Compute eigenvectors of the Dirac operator")
        .def("get_spinor_laplacian",
             pricedResult(&DiracOperator::getSpinorLaplacian, "DiracOperator.get_spinor_laplacian"),
             "Return the spinor Laplacian")
        .def("get_chirality_operator",
             pricedResult(&DiracOperator::getChiralityOperator, "DiracOperator.get_chirality_operator"),
             "Return the chirality operator")
        .def("compute_atiyah_singer_index", &DiracOperator::computeAtiyahSingerIndex, "Compute the Atiyah-Singer index")
        .def("compute_analytical_index",
             pricedResult(&DiracOperator::computeAnalyticalIndex, "DiracOperator.compute_analytical_index"),
             "Compute the analytical index")
        .def("compute_topological_index",
             pricedResult(&DiracOperator::computeTopologicalIndex, "DiracOperator.compute_topological_index"),
             "Compute the topological index");
}

}  // namespace kavil::bindings
