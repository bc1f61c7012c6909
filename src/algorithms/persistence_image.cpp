// Persistence images.  Each pair touches only the pixels within three sigma
// of its position; its Gaussian factors separately into a column factor and a
// row factor, and the row factors come from the kernel table's exponential.
// The painting answers Ctrl-C between pairs.
#include "kavil/algorithms/persistence_image.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kavil/algorithms/persistence_diagram.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/core/text_format.hpp"
#include "kavil/vector_ops/vector_ops.hpp"

namespace kavil::algorithms {

namespace {

constexpr const char* kImageName = "the persistence image";

// Pixels painted between two asks for signals (a pair counts one more).
constexpr uint64_t kPollPixels = uint64_t{1} << 22;

// A selected pair as the image places it: birth and persistence widened.
struct Placed {
    double birth;
    double persistence;
};

// Pixel indices [first, last] of one axis within radius of coordinate c,
// truncated toward zero and clipped to the image.  Computed in double and
// range-tested before any conversion, so a NaN or huge coordinate gives an
// empty window instead of an undefined cast.
struct Window {
    size_t first = 1;
    size_t last = 0;  // empty when first > last

    Window(double c, double radius, int32_t resolution) {
        const double lo = std::trunc(c - radius), hi = std::trunc(c + radius);
        if (std::isnan(lo) || std::isnan(hi)) return;
        const double from = std::max(0.0, lo), to = std::min(hi, static_cast<double>(resolution) - 1.0);
        if (from > to) return;
        first = static_cast<size_t>(from);
        last = static_cast<size_t>(to);
    }
    bool empty() const { return first > last; }
    size_t size() const { return last - first + 1; }
};

// A range that is not greater than 0 (or is NaN) maps every pair to pixel 0.
double usableRange(double range) { return range > 0 ? range : 1.0; }

// The Gaussian's exponent c x d^2 at distance d.  Below a sigma of about
// 5.2e-155 the coefficient overflows to -inf, the limit of a vanishing
// sigma: a pixel at distance 0 still gets exp(0) = 1 (not exp(-inf x 0),
// NaN) and any other pixel exp(-inf) = 0.
double exponent(double coefficient, double distance) {
    const double squared = distance * distance;
    return squared == 0.0 ? 0.0 : coefficient * squared;
}

// pixel[i] += factor[i] x scale for each of the count pixels of a window's
// row.  Every pixel gets its own product and sum, so the lanes of a vector
// give the bits of the scalar loop.
void addScaled(double* __restrict pixel, const double* __restrict factor, double scale, size_t count) {
#pragma omp simd
    for (size_t i = 0; i < count; ++i) pixel[i] += factor[i] * scale;
}

// Where the pairs lie on the image and how wide their Gaussians are.
struct Frame {
    double birthMin, birthRange, persistenceMin, persistenceRange;
    double scale;        // resolution - 1: the largest birth or persistence lands there
    double coefficient;  // -1 / (2 sigma^2)
    double radius;       // 3 sigma
    int32_t resolution;
};

// Adds each pair's Gaussian to the pixels within its windows, pair by pair.
// Rows outer, columns inner: each row of the window is one contiguous
// stretch.  Every pixel still gets one product per pair, in pair order.
void paintPairs(const std::vector<Placed>& placed, const Frame& f, std::vector<std::vector<double>>& image,
                double* rowFactor, double* columnFactor) {
    const vector_ops::VectorOps& ops = vector_ops::getVectorOps();
    SignalPoll poll(kPollPixels);
    for (const Placed& p : placed) {
        const double column = (p.birth - f.birthMin) / f.birthRange * f.scale;
        const double row = (p.persistence - f.persistenceMin) / f.persistenceRange * f.scale;
        const Window cols(column, f.radius, f.resolution), rows(row, f.radius, f.resolution);
        poll.step(cols.size() * rows.size() + 1);
        if (cols.empty() || rows.empty()) continue;
        for (size_t i = 0; i < cols.size(); ++i) {
            const double di = static_cast<double>(cols.first + i) - column;
            columnFactor[i] = std::exp(exponent(f.coefficient, di));
        }
        for (size_t k = 0; k < rows.size(); ++k) {
            const double dk = static_cast<double>(rows.first + k) - row;
            rowFactor[k] = exponent(f.coefficient, dk);
        }
        ops.expF64(rowFactor, rows.size());
        for (size_t k = 0; k < rows.size(); ++k)
            addScaled(image[rows.first + k].data() + cols.first, columnFactor, rowFactor[k], cols.size());
    }
}

}  // namespace

template <typename T>
PersistenceImage computePersistenceImage(std::span<const T> diagram, size_t n_pairs, int32_t resolution, double sigma) {
    const std::span<const T> values = diagramValues(diagram, n_pairs);
    if (!(sigma > 0) || !std::isfinite(sigma)) throw std::invalid_argument("sigma must be positive and finite");
    if (resolution < 0) throw std::length_error("vector too long");
    PersistenceImage result;
    result.resolution = resolution;
    result.sigma = sigma;
    const auto side = static_cast<size_t>(resolution);
    const uint64_t pixels = static_cast<uint64_t>(side) * side;
    // The image, the factors of a pair's window, and the lists Python gets.
    const uint64_t bytes = pricedBytes(pixels + 2 * static_cast<uint64_t>(side), sizeof(double), pixels, side);
    guardAllocation(bytes, kImageName);

    std::vector<Placed> placed;
    T birthMin = std::numeric_limits<T>::max(), birthMax = std::numeric_limits<T>::lowest();
    T persMin = std::numeric_limits<T>::max(), persMax = std::numeric_limits<T>::lowest();
    for (size_t i = 0; i < n_pairs; ++i) {
        const T birth = values[2 * i], death = values[2 * i + 1];
        if (!isSelectedPair(birth, death)) continue;
        const T persistence = death - birth;  // in T: float diagrams round here
        birthMin = std::min(birthMin, birth);
        birthMax = std::max(birthMax, birth);
        persMin = std::min(persMin, persistence);
        persMax = std::max(persMax, persistence);
        placed.push_back({static_cast<double>(birth), static_cast<double>(persistence)});
    }
    std::vector<double> rowFactor, columnFactor;
    allocatingFor(kImageName, bytes, [&] {
        result.image.assign(side, std::vector<double>(side, 0.0));
        rowFactor.resize(side);
        columnFactor.resize(side);
    });
    if (placed.empty()) return result;

    result.birth_min = birthMin;
    result.birth_max = birthMax;
    result.persistence_min = persMin;
    result.persistence_max = persMax;
    const Frame frame{result.birth_min,
                      usableRange(result.birth_max - result.birth_min),
                      result.persistence_min,
                      usableRange(result.persistence_max - result.persistence_min),
                      static_cast<double>(resolution) - 1.0,
                      -1.0 / ((sigma + sigma) * sigma),
                      3.0 * sigma,
                      resolution};
    paintPairs(placed, frame, result.image, rowFactor.data(), columnFactor.data());
    return result;
}

std::string formatPersistenceImage(const PersistenceImage& image) {
    std::string out = "PersistenceImage(res=";
    text::appendSigned(out, image.resolution);
    out += ", sigma=";
    text::appendFixed(out, image.sigma);
    out += ")";
    return out;
}

template PersistenceImage computePersistenceImage<float>(std::span<const float>, size_t, int32_t, double);
template PersistenceImage computePersistenceImage<double>(std::span<const double>, size_t, int32_t, double);

}  // namespace kavil::algorithms
