// KNN group (KNNComputerF, then D) and the knn function.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/constructed_class.hpp"
#include "common/point_matrix.hpp"
#include "common/result_array.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "geom/groups.hpp"
#include "kavil/algorithms/knn.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::bindings {

namespace {

template <typename T>
using Computer = algorithms::KNNComputer<T>;

// (distances, indices), both of shape (n_points, k).
template <typename T>
py::tuple resultArrays(const typename Computer<T>::Result& r) {
    // The indices array is made first, but the tuple below puts the distances first.
    py::array indices = vectorToNdarray<uint64_t>(r.indices.data(), r.indices.size(), {r.n_points, r.k});
    py::array distances = vectorToNdarray<T>(r.distances.data(), r.distances.size(), {r.n_points, r.k});
    return py::make_tuple(distances, indices);
}

// The result's distances and indices for `rows` rows of `k` neighbours, held
// `copies` times at once (the knn function also copies them into arrays).
template <typename T>
uint64_t resultBytes(uint64_t rows, uint64_t k, uint64_t copies) {
    // Bytes for rows × k distances and indices, times `copies`. For example, 100 rows with k 5,
    // float and 2 copies gives 500 × 2 × (4 + 8) = 12,000 bytes. The row product saturates; the
    // per-pair factor is a small constant.
    return saturatingMul(saturatingMul(rows, k), copies * (sizeof(T) + sizeof(uint64_t)));
}

// Copies is 1 for the compute method and 2 for the knn function, whose result and NumPy arrays
// exist at the same time.
template <typename T, uint64_t Copies = 1>
typename Computer<T>::Result computeAll(const Computer<T>& computer, ArrayArg<T> points, uint64_t n_points,
                                        uint64_t dim) {
    // k for pricing is the configured k clamped to n_points - 1, so k 5 with 3 points prices 2
    // neighbours. Zero points price zero and avoid the unsigned underflow of 0 - 1.
    const uint64_t k = n_points == 0 ? 0 : std::min<uint64_t>(computer.config().k, n_points - 1);
    const auto view = takePointMatrix<T>(std::move(points), "points", kStatedPointChecks, {{n_points, dim}},
                                         {resultBytes<T>(n_points, k, Copies)});
    // A handler that returns makes the whole computation run again.
    return answeringSignals([&] { return computer.compute(view.span(), n_points, dim); });
}

template <typename T>
typename Computer<T>::Result computeQuery(const Computer<T>& computer, ArrayArg<T> reference, uint64_t n_ref,
                                          ArrayArg<T> queries, uint64_t n_query, uint64_t dim) {
    // For queries, k is clamped to n_ref rather than n_ref - 1: k 5 against 3 reference points
    // prices 3 neighbours per query.
    const uint64_t result = resultBytes<T>(n_query, std::min<uint64_t>(computer.config().k, n_ref), 1);
    // As in computePairwise, queries is read through withSecondMatrix before the next line moves
    // it, so the order must stay as it is.
    const auto ref =
        takePointMatrix<T>(std::move(reference), "reference", kStatedPointChecks, {{n_ref, dim}},
                           withSecondMatrix(queries, "queries", kStatedPointChecks, {n_query, dim}, result));
    const auto qry = takePointMatrix<T>(std::move(queries), "queries", kStatedPointChecks, {{n_query, dim}}, {result});
    return answeringSignals([&] { return computer.computeQuery(ref.span(), n_ref, qry.span(), n_query, dim); });
}

template <typename T>
void bindKNNComputer(py::module_& m, const std::string& name) {
    using C = Computer<T>;
    using Config = typename C::Config;
    using Result = typename C::Result;
    using Algorithm = typename Config::Algorithm;
    using Metric = typename Config::Metric;

    // BRUTE_FORCE is the only algorithm value registered.
    py::enum_<Algorithm>(m, ("KNNAlgorithm" + name).c_str()).value("BRUTE_FORCE", Algorithm::BRUTE_FORCE);
    // Three metrics are registered here, one fewer than the distance group registers.
    py::enum_<Metric>(m, ("KNNMetric" + name).c_str())
        .value("EUCLIDEAN", Metric::EUCLIDEAN)
        .value("MANHATTAN", Metric::MANHATTAN)
        .value("COSINE", Metric::COSINE);

    const std::string configName = "KNNConfig" + name;
    constructedClass<Config>(m, configName.c_str())
        .def(py::init<>())
        .def_readwrite("k", &Config::k)
        .def_readwrite("algorithm", &Config::algorithm)
        .def_readwrite("metric", &Config::metric)
        .def_readwrite("use_openmp", &Config::use_openmp);

    // The vectors are handed out as new lists on every read.
    auto result = constructedClass<Result>(m, ("KNNResult" + name).c_str());
    // Each read of distances or indices builds a new list through pricedReader. n_points and k are
    // read-only plain values.
    result.def_property_readonly("distances", pricedReader(result, "distances", &Result::distances))
        .def_property_readonly("indices", pricedReader(result, "indices", &Result::indices))
        .def_readonly("n_points", &Result::n_points)
        .def_readonly("k", &Result::k)
        .def("to_numpy", &resultArrays<T>);

    // Neither method prices the two NumPy arrays that to_numpy may make later.
    constructedClass<C>(m, name.c_str())
        .def(py::init<const Config&>(), py::arg_v("config", Config(), (configName + "()").c_str()))
        .def("compute", &computeAll<T>, py::arg("points"), py::arg("n_points"), py::arg("dim"),
             "Compute k-NN for all points")
        .def("compute_query", &computeQuery<T>, py::arg("reference"), py::arg("n_ref"), py::arg("queries"),
             py::arg("n_query"), py::arg("dim"));
}

}  // namespace

void bindKnnGroups(py::module_& m) {
    bindKNNComputer<float>(m, "KNNComputerF");
    bindKNNComputer<double>(m, "KNNComputerD");
}

// Knn always uses float and the default brute-force configuration, with only k set by the caller.
void defineKnn(py::module_& m) {
    m.def(
        "knn",
        [](ArrayArg<float> points, uint64_t n_points, uint64_t dim, uint64_t k) {
            Computer<float>::Config config;
            config.k = k;
            // Copies 2 prices the result and the arrays that resultArrays copies it into, both
            // held until the tuple is returned.
            return resultArrays<float>(computeAll<float, 2>(Computer<float>(config), std::move(points), n_points, dim));
        },
        py::arg("points"), py::arg("n_points"), py::arg("dim"), py::arg("k") = 5,
        "Compute k-nearest neighbors (convenience function)");
}

}  // namespace kavil::bindings
