// Distance group (DistanceMatrixComputerF, then D) and pairwise_distances.
// Results are written straight into the NumPy array that is returned.
#include <cstdint>
#include <string>

#include "common/constructed_class.hpp"
#include "common/point_matrix.hpp"
#include "common/result_array.hpp"
#include "common/signal_hook.hpp"
#include "geom/groups.hpp"
#include "kavil/algorithms/distance_matrix.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::bindings {

namespace {

template <typename T>
using Computer = algorithms::DistanceMatrixComputer<T>;

// Byte count of a rows × cols matrix of T. Saturation makes an overflowing shape price as the
// largest value instead of wrapping to a small one. For example, 1000 × 1000 floats gives
// 4,000,000 bytes.
template <typename T>
uint64_t matrixBytes(uint64_t rows, uint64_t cols) {
    return saturatingMul(saturatingMul(rows, cols), sizeof(T));
}

// Computes the full n_points × n_points matrix. The result's byte count is handed to
// takePointMatrix together with the stated shape.
template <typename T>
py::array_t<T> computeMatrix(const Computer<T>& computer, ArrayArg<T> points, uint64_t n_points, uint64_t dim) {
    const auto view = takePointMatrix<T>(std::move(points), "points", kStatedPointChecks, {{n_points, dim}},
                                         {matrixBytes<T>(n_points, n_points)});
    // Each attempt makes its own array: one a handler's rerun kept from the
    // first would be held twice over.
    return answeringSignals([&] {
        // A fresh, empty array on each attempt, which newMatrix fills in only when the computer
        // asks for its output.
        py::array_t<T> out;
        // The computer calls the lambda for its output buffer and ignores the size_t it passes.
        // The array is therefore allocated inside computeInto, and the distances are written
        // straight into it.
        computer.computeInto(view.span(), n_points, dim, [&](size_t) { return newMatrix(out, n_points, n_points); });
        return out;
    });
}

// Computes the n_a × n_b matrix of distances between the two sets, writing it straight into a new
// array.
template <typename T>
py::array_t<T> computePairwise(const Computer<T>& computer, ArrayArg<T> set_a, uint64_t n_a, ArrayArg<T> set_b,
                               uint64_t n_b, uint64_t dim) {
    // The result's size is counted for both takes below.
    const uint64_t result = matrixBytes<T>(n_a, n_b);
    // set_b is read through withSecondMatrix here, while it is still whole. It is moved only on
    // the next line, so these two takes must stay in this order.
    const auto a = takePointMatrix<T>(std::move(set_a), "set_a", kStatedPointChecks, {{n_a, dim}},
                                      withSecondMatrix(set_b, "set_b", kStatedPointChecks, {n_b, dim}, result));
    // The second take passes only the result's byte count again.
    const auto b = takePointMatrix<T>(std::move(set_b), "set_b", kStatedPointChecks, {{n_b, dim}}, {result});
    return answeringSignals([&] {
        py::array_t<T> out;
        // As in computeMatrix, the output array is made only when the computer asks for it, with
        // shape n_a × n_b.
        computer.computePairwiseInto(a.span(), n_a, b.span(), n_b, dim,
                                     [&](size_t) { return newMatrix(out, n_a, n_b); });
        return out;
    });
}

// Registers one element type's metric enum, config class and computer class. Each is named after
// `name`, so "DistanceMatrixComputerF" gives the metric enum
// "DistanceMetricDistanceMatrixComputerF".
template <typename T>
void bindDistanceMatrixComputer(py::module_& m, const std::string& name) {
    using C = Computer<T>;
    using Config = typename C::Config;
    using Metric = typename Config::Metric;
    py::enum_<Metric>(m, ("DistanceMetric" + name).c_str())
        .value("EUCLIDEAN", Metric::EUCLIDEAN)
        .value("MANHATTAN", Metric::MANHATTAN)
        .value("COSINE", Metric::COSINE)
        .value("CHEBYSHEV", Metric::CHEBYSHEV);
    const std::string configName = "DistanceConfig" + name;
    constructedClass<Config>(m, configName.c_str())
        .def(py::init<>())
        .def_readwrite("metric", &Config::metric)
        .def_readwrite("use_simd", &Config::use_simd)
        .def_readwrite("use_openmp", &Config::use_openmp)
        .def_readwrite("block_size", &Config::block_size);
    constructedClass<C>(m, name.c_str())
        .def(py::init<const Config&>(), py::arg_v("config", Config(), (configName + "()").c_str()))
        .def("compute", &computeMatrix<T>, py::arg("points"), py::arg("n_points"), py::arg("dim"),
             "Compute full distance matrix")
        .def("compute_pairwise", &computePairwise<T>, py::arg("set_a"), py::arg("n_a"), py::arg("set_b"),
             py::arg("n_b"), py::arg("dim"));
}

}  // namespace

// Registers the float types before the double types.
void bindDistanceGroups(py::module_& m) {
    bindDistanceMatrixComputer<float>(m, "DistanceMatrixComputerF");
    bindDistanceMatrixComputer<double>(m, "DistanceMatrixComputerD");
}

void definePairwiseDistances(py::module_& m) {
    m.def(
        "pairwise_distances",
        [](ArrayArg<float> points, uint64_t n_points, uint64_t dim) {
            // Always uses a default-configured float computer, so the metric and other settings
            // cannot be chosen through this function.
            return computeMatrix<float>(Computer<float>(), std::move(points), n_points, dim);
        },
        py::arg("points"), py::arg("n_points"), py::arg("dim"),
        "Compute pairwise distance matrix (convenience function)");
}

}  // namespace kavil::bindings
