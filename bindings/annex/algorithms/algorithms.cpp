// kavil_annex.algorithms: euclidean distances and KNN through the C status
// layer, and the diagram vectorizations (Betti curves, landscapes, images).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "annex/registrations.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/point_matrix.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "kavil/algorithms/betti_curve.hpp"
#include "kavil/algorithms/c_status_interface.hpp"
#include "kavil/algorithms/persistence_image.hpp"
#include "kavil/algorithms/persistence_landscape.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::bindings {

namespace {

using algorithms::CApiStatus;
using algorithms::PersistenceImage;
using algorithms::PersistenceLandscape;

// Either extent may be 0; the values are not checked here.
constexpr MatrixChecks kPointChecks{.rank = " must be a 2D array (n, dim)"};
constexpr MatrixChecks kDiagramChecks{.rank = " must be shape (N, 2)", .columns = 2};

// `resultBytes` is priced with the copy of the points, before either exists.
template <typename T>
PointMatrix<T> viewPoints(ArrayArg<T> points, uint64_t resultBytes) {
    return takePointMatrix(std::move(points), "points", kPointChecks, std::nullopt, {resultBytes});
}

template <typename T>
PointMatrix<T> viewDiagram(ArrayArg<T> diagram) {
    return takePointMatrix(std::move(diagram), "diagram", kDiagramChecks);
}

template <typename T>
const char* suffixed(const char* f32, const char* f64) {
    return std::is_same_v<T, float> ? f32 : f64;
}

// The bytes of `count` values of `valueBytes` each, or 0 when the count
// overflowed: such a call is refused after the intake, in its own words.
inline uint64_t pricedUnlessOverflowed(bool overflowed, uint64_t count, uint64_t valueBytes) {
    return overflowed ? 0 : saturatingMul(count, valueBytes);
}

// "<function> failed", followed by the reason in kavil_geom's words.
[[noreturn]] void throwFailed(const char* failed, const std::string& reason) {
    throw std::runtime_error(reason.empty() ? std::string(failed) : std::string(failed) + ": " + reason);
}

// The entry point's status once it has run; Ctrl-C, which stopped it, is
// answered as every long computation answers it (answeringSignals).
template <typename Entry>
CApiStatus statusAnsweringSignals(Entry&& entry) {
    return answeringSignals([&] {
        const CApiStatus status = entry();
        if (status == CApiStatus::INTERRUPTED) throw Interrupted{};
        return status;
    });
}

// The matrix is written by the entry point straight into the returned array.
template <typename T>
py::array_t<T> pairwiseDistances(ArrayArg<T> points) {
    const char* failed = suffixed<T>("pairwise_distances_f32 failed", "pairwise_distances_f64 failed");
    const uint64_t rows = points.extent(0);
    uint64_t count;
    const bool overflowed = mulOverflows(rows, rows, &count);
    const PointMatrix<T> p = viewPoints(std::move(points), pricedUnlessOverflowed(overflowed, count, sizeof(T)));
    if (overflowed) throwFailed(failed, "distance matrix size overflows size_t");
    py::array_t<T> out({static_cast<py::ssize_t>(p.rows), static_cast<py::ssize_t>(p.rows)});
    const CApiStatus status = statusAnsweringSignals([&] {
        if constexpr (std::is_same_v<T, float>)
            return algorithms::cPairwiseDistancesF32(p.data, p.rows, p.cols, out.mutable_data());
        else
            return algorithms::cPairwiseDistancesF64(p.data, p.rows, p.cols, out.mutable_data());
    });
    if (status != CApiStatus::SUCCESS) throwFailed(failed, algorithms::lastFailureReason());
    return out;
}

template <typename T>
py::tuple knn(ArrayArg<T> points, uint64_t k) {
    const char* failed = suffixed<T>("knn_f32 failed", "knn_f64 failed");
    const uint64_t rows = points.extent(0);
    const uint64_t neighbours = algorithms::knnNeighbourCount(rows, k);
    uint64_t count;
    const bool overflowed = mulOverflows(rows, neighbours, &count);
    // The two arrays returned and the search's own result of the same size.
    const PointMatrix<T> p =
        viewPoints(std::move(points), pricedUnlessOverflowed(overflowed, count, 2 * (sizeof(T) + sizeof(uint64_t))));
    if (overflowed) throwFailed(failed, "KNN result size overflows size_t");
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(p.rows), static_cast<py::ssize_t>(neighbours)};
    py::array_t<T> distances(shape);
    py::array_t<uint64_t> indices(shape);
    const CApiStatus status = statusAnsweringSignals([&] {
        if constexpr (std::is_same_v<T, float>)
            return algorithms::cKnnF32(p.data, p.rows, p.cols, k, distances.mutable_data(), indices.mutable_data());
        else
            return algorithms::cKnnF64(p.data, p.rows, p.cols, k, distances.mutable_data(), indices.mutable_data());
    });
    if (status != CApiStatus::SUCCESS) throwFailed(failed, algorithms::lastFailureReason());
    return py::make_tuple(distances, indices);
}

template <typename T>
PersistenceLandscape landscape(ArrayArg<T> diagram, int32_t num_levels, double resolution) {
    const PointMatrix<T> d = viewDiagram(std::move(diagram));
    return answeringSignals(
        [&] { return algorithms::computePersistenceLandscape<T>(d.span(), d.rows, num_levels, resolution); });
}

template <typename T>
PersistenceImage image(ArrayArg<T> diagram, int32_t resolution, double sigma) {
    const PointMatrix<T> d = viewDiagram(std::move(diagram));
    return answeringSignals(
        [&] { return algorithms::computePersistenceImage<T>(d.span(), d.rows, resolution, sigma); });
}

constexpr uint64_t kAnswerEveryItems = uint64_t{1} << 16;  // tuples built between two asks for signals

// The curve as a list of (value, count) tuples.  Millions of them take
// seconds to build, so Ctrl-C is answered on the way, as Python answers it
// between bytecodes; the list is whole at every step, whatever the handler sees.
// The library priced the list with the curve.
py::typing::List<algorithms::BettiCurve::value_type> bettiList(const algorithms::BettiCurve& curve) {
    return convertingFor("the Betti curve", result_lists::pythonBytes(curve), [&] {
        py::typing::List<algorithms::BettiCurve::value_type> out;
        PythonSignalPoll poll(kAnswerEveryItems);
        for (const auto& [value, count] : curve) {
            poll.step();
            out.append(py::make_tuple(value, count));
        }
        return out;
    });
}

template <typename T>
py::typing::List<algorithms::BettiCurve::value_type> bettiCurve(ArrayArg<T> diagram, int32_t max_dim) {
    const PointMatrix<T> d = viewDiagram(std::move(diagram));
    return bettiList(answeringSignals([&] { return algorithms::computeBettiCurve<T>(d.span(), d.rows, max_dim); }));
}

}  // namespace

void registerAlgorithms(py::module_& m) {
    m.def("pairwise_distances_f32", &pairwiseDistances<float>, py::arg("points"),
          "Compute pairwise Euclidean distance matrix (float32)");
    m.def("pairwise_distances_f64", &pairwiseDistances<double>, py::arg("points"),
          "Compute pairwise Euclidean distance matrix (float64)");
    m.def("knn_f32", &knn<float>, py::arg("points"), py::arg("k"),
          "Compute k-nearest neighbors (float32). Returns (distances, indices)");
    m.def("knn_f64", &knn<double>, py::arg("points"), py::arg("k"),
          "Compute k-nearest neighbors (float64). Returns (distances, indices)");

    auto landscapeRecord = constructedClass<PersistenceLandscape>(m, "PersistenceLandscape");
    landscapeRecord.def(py::init<>());
    defNumberField(landscapeRecord, "landscape_levels", &PersistenceLandscape::landscape_levels)
        .def_readwrite("x_min", &PersistenceLandscape::x_min)
        .def_readwrite("x_max", &PersistenceLandscape::x_max)
        .def_readwrite("num_levels", &PersistenceLandscape::num_levels)
        .def("__repr__", &algorithms::formatPersistenceLandscape);

    auto imageRecord = constructedClass<PersistenceImage>(m, "PersistenceImage");
    imageRecord.def(py::init<>());
    defNumberField(imageRecord, "image", &PersistenceImage::image)
        .def_readwrite("resolution", &PersistenceImage::resolution)
        .def_readwrite("sigma", &PersistenceImage::sigma)
        .def_readwrite("birth_min", &PersistenceImage::birth_min)
        .def_readwrite("birth_max", &PersistenceImage::birth_max)
        .def_readwrite("persistence_min", &PersistenceImage::persistence_min)
        .def_readwrite("persistence_max", &PersistenceImage::persistence_max)
        .def("__repr__", &algorithms::formatPersistenceImage);

    m.def("compute_landscape_f32", &landscape<float>, py::arg("diagram"), py::arg("num_levels") = 5,
          py::arg("resolution") = 0.01, "Compute persistence landscape from a float32 diagram (Nx2 array)");
    m.def("compute_landscape_f64", &landscape<double>, py::arg("diagram"), py::arg("num_levels") = 5,
          py::arg("resolution") = 0.01, "Compute persistence landscape from a float64 diagram (Nx2 array)");
    m.def("compute_persistence_image_f32", &image<float>, py::arg("diagram"), py::arg("resolution") = 64,
          py::arg("sigma") = 0.1, "Compute persistence image from a float32 diagram (Nx2 array)");
    m.def("compute_persistence_image_f64", &image<double>, py::arg("diagram"), py::arg("resolution") = 64,
          py::arg("sigma") = 0.1, "Compute persistence image from a float64 diagram (Nx2 array)");
    m.def("compute_betti_curve_f32", &bettiCurve<float>, py::arg("diagram"), py::arg("max_dim") = -1,
          "Compute Betti curve from a float32 diagram (Nx2 array)");
    m.def("compute_betti_curve_f64", &bettiCurve<double>, py::arg("diagram"), py::arg("max_dim") = -1,
          "Compute Betti curve from a float64 diagram (Nx2 array)");
}

}  // namespace kavil::bindings
