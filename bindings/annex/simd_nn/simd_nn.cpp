// kavil_annex.simd_nn: activations, batch normalisation and softmax, in place.
#include "annex/registrations.hpp"
#include "common/in_place.hpp"
#include "kavil/simd_nn/simd_nn.hpp"

namespace kavil::bindings {

// Each binding takes an ArrayArg<double>, so None is refused. A list or other non-ndarray is
// converted by NumPy into a new array once its size is checked, and the caller's list is left
// untouched.
void registerSimdNn(py::module_& m) {
    using namespace simd_nn;
    // A masked array with any masked entry arrives as a new copy with NaN at those entries, so the
    // in-place work lands in that copy and not in the caller's array.
    m.def(
        "relu", [](ArrayArg<double> data) { return applyInPlace(std::move(data), "data", simdRelu); }, py::arg("data"),
        "Apply ReLU in-place to a numpy array of doubles, return the array");
    m.def(
        "sigmoid", [](ArrayArg<double> data) { return applyInPlace(std::move(data), "data", simdSigmoid); },
        py::arg("data"), "Apply sigmoid in-place to a numpy array of doubles, return the array");
    m.def(
        "tanh", [](ArrayArg<double> data) { return applyInPlace(std::move(data), "data", simdTanh); }, py::arg("data"),
        "Apply tanh in-place to a numpy array of doubles, return the array");
    m.def(
        "batch_norm",
        [](ArrayArg<double> data, double mean, double std_inv) {
            // The two extra scalars are bound into a lambda with the same pointer-and-length shape
            // as the kernels passed directly above, so applyInPlace treats batch_norm like relu.
            // By the docstring's formula, mean 2 and std_inv 0.5 turn 4 into 1.
            return applyInPlace(std::move(data), "data",
                                [&](double* p, size_t n) { simdBatchNorm(p, n, mean, std_inv); });
        },
        py::arg("data"), py::arg("mean"), py::arg("std_inv"),
        "Apply batch normalization in-place: (x - mean) * std_inv");
    m.def(
        "softmax", [](ArrayArg<double> data) { return applyInPlace(std::move(data), "data", simdSoftmax); },
        py::arg("data"), "Apply softmax in-place to a 1D numpy array of doubles, return the array");
}

}  // namespace kavil::bindings
