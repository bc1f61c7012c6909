// Landmark selection by max-min, seeded permutation, grid cells and density.
#include "kavil/persistence/strategies/landmarks.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "kavil/core/mersenne_draws.hpp"
#include "kavil/core/omp_exception.hpp"
#include "kavil/core/omp_team.hpp"

namespace kavil::persistence {

namespace {

// Used for points not yet reached and for distances that overflow.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Fixed seed, so max-min, random and density selection give the same landmarks for the same input
// on every run.
constexpr uint32_t kSeed = 42;
// Number of nearest neighbours whose farthest distance sets a point's density weight.
constexpr size_t kDensityNeighbours = 10;

// Cell coordinate of a quotient: NaN counts as 0 and values past the 64-bit
// range as the largest cell, so no conversion is undefined.
uint64_t cellCoordinate(double q) {
    if (!(q > 0.0)) return 0;
    if (q >= 0x1p64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(q);
}

// The uniform doubles are J * 2^-53 for J in [0, 2^53).  Smallest such value
// above a, or 1.0 when there is none.
double firstDrawAbove(double a) {
    // Example: a = 0.25 gives 0.25 + 2^-53; any negative a gives 0.0, the smallest draw.
    if (a < 0.0) return 0.0;
    if (a >= 1.0) return 1.0;
    return (std::floor(a * 0x1p53) + 1.0) * 0x1p-53;
}

}  // namespace

// Euclidean distance that returns infinity rather than overflowing: each squared difference is
// checked against the room left below DBL_MAX before it is added. A coordinate difference of 1e200
// squares to infinity, so the result is infinity. dim 0 gives 0.
double guardedDistance(const double* a, const double* b, uint64_t dim) {
    double sum = 0.0;
    for (uint64_t c = 0; c < dim; ++c) {
        const double diff = a[c] - b[c];
        const double sq = diff * diff;
        if (!std::isfinite(sq) || sq > DBL_MAX - sum) return kInf;
        sum += sq;
    }
    const double d = std::sqrt(sum);
    return std::isfinite(d) ? d : kInf;
}

// Returns nothing when dim, n or count is 0; throws when dim*n overflows, differs from the buffer
// size or any coordinate is not finite; otherwise asks for min(n, count) landmarks, so count 50 on
// 20 points yields 20. Any method other than random, grid or density, MAXMIN included, goes to
// max-min selection.
std::vector<uint64_t> selectLandmarks(std::span<const double> points, uint64_t dim, uint64_t n, uint64_t count,
                                      LandmarkMethod method) {
    if (dim == 0 || n == 0 || count == 0) return {};
    uint64_t len = 0;
    if (__builtin_mul_overflow(dim, n, &len)) throw std::length_error("landmark point buffer size overflows");
    if (len != points.size())
        throw std::invalid_argument("landmark point buffer size does not match point count");
    for (const double v : points)
        if (!std::isfinite(v)) throw std::invalid_argument("landmark points must contain only finite coordinates");
    const uint64_t m = std::min(n, count);
    switch (method) {
        case LandmarkMethod::RANDOM: return randomLandmarks(n, m);
        case LandmarkMethod::GRID: return gridLandmarks(points, dim, n, m);
        case LandmarkMethod::DENSITY: return densityLandmarks(points, dim, n, m);
        default: return maxMinLandmarks(points, dim, n, m);
    }
}

// Farthest-point selection: the first landmark is a seeded random index, then each round picks the
// point whose distance to its nearest chosen landmark is largest. nearest is updated only against
// the newest landmark, so each round costs n distances and the whole run about n*m. Ties go to the
// lowest index. Needs m <= n, as selectLandmarks ensures.
std::vector<uint64_t> maxMinLandmarks(std::span<const double> points, uint64_t dim, uint64_t n, uint64_t m) {
    std::vector<uint64_t> chosen;
    if (n == 0 || m == 0) return chosen;
    chosen.reserve(m);
    std::mt19937 gen(kSeed);
    std::vector<double> nearest(n, kInf);  // distance to the chosen set
    std::vector<char> taken(n, 0);         // marks replace a search of the chosen list
    chosen.push_back(mtUniformIndex(gen, n));
    taken[chosen.back()] = 1;
    const double* x = points.data();
    while (chosen.size() < m) {
        const uint64_t last = chosen.back();
        // A chosen point gets -infinity so it cannot win while an untaken point remains; taken
        // stops its value from being lowered again.
        nearest[last] = -kInf;
        uint64_t best = 0;
        double best_d = -kInf;
        for (uint64_t j = 0; j < n; ++j) {
            if (!taken[j]) nearest[j] = std::min(nearest[j], guardedDistance(x + last * dim, x + j * dim, dim));
            // j == 0 seeds the search, so best always names a real point before any comparison.
            if (j == 0 || nearest[j] > best_d) {
                best = j;
                best_d = nearest[j];
            }
        }
        chosen.push_back(best);
        taken[best] = 1;
    }
    return chosen;
}

// Seeded shuffle of 0..n-1 truncated to m, so landmarks are distinct and the same n always gives
// the same order.
std::vector<uint64_t> randomLandmarks(uint64_t n, uint64_t m) {
    std::vector<uint64_t> order(n);
    for (uint64_t i = 0; i < n; ++i) order[i] = i;
    std::mt19937 gen(kSeed);
    mtShuffle(gen, order);
    order.resize(std::min(n, m));
    return order;
}

// Splits the bounding box into cells about sqrt(m) per axis and takes the middle point of each
// cell, in order of first appearance, until m are chosen; a shortfall is filled from a seeded
// shuffle of the unchosen points. m must not exceed n, as selectLandmarks ensures, for the fill to
// find enough points.
std::vector<uint64_t> gridLandmarks(std::span<const double> points, uint64_t dim, uint64_t n, uint64_t m) {
    std::vector<uint64_t> chosen;
    if (n == 0 || m == 0) return chosen;
    const double* x = points.data();
    std::vector<double> lo(x, x + dim), hi(x, x + dim);
    for (uint64_t i = 1; i < n; ++i)
        for (uint64_t c = 0; c < dim; ++c) {
            lo[c] = std::min(lo[c], x[i * dim + c]);
            hi[c] = std::max(hi[c], x[i * dim + c]);
        }
    // Example: m = 16 gives s = 4, so an axis spanning 0 to 8 gets width 2; a coordinate of 5
    // lands in cell 2 and the maximum, 8, in a cell 4 of its own.
    const double s = std::sqrt(static_cast<double>(m));
    std::vector<double> width(dim);
    for (uint64_t c = 0; c < dim; ++c) {
        width[c] = (hi[c] - lo[c]) / s;
        // A flat axis would divide by zero; width 1 puts all its points in cell 0.
        if (width[c] == 0.0) width[c] = 1.0;
    }

    // Cells in order of their smallest point number, each listing its points ascending.
    std::unordered_map<uint64_t, size_t> cell_of_key;
    cell_of_key.reserve(static_cast<size_t>(std::min(n, 2 * m)));
    std::vector<std::vector<uint64_t>> cells;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t key = 0;
        for (uint64_t c = 0; c < dim; ++c)
            key = cellCoordinate((x[i * dim + c] - lo[c]) / width[c]) * 19349663u + key * 73856093u;
        auto [it, fresh] = cell_of_key.try_emplace(key, cells.size());
        if (fresh) cells.emplace_back();
        cells[it->second].push_back(i);
    }

    std::vector<char> taken(n, 0);
    chosen.reserve(m);
    for (const auto& cell : cells) {
        if (chosen.size() >= m) break;
        // The middle entry of the ascending list: for a cell holding points 3, 7, 9, 12 it is
        // index 2, point 9.
        const uint64_t p = cell[cell.size() / 2];
        chosen.push_back(p);
        taken[p] = 1;
    }
    if (chosen.size() < m) {
        std::vector<uint64_t> rest;
        rest.reserve(n - chosen.size());
        for (uint64_t i = 0; i < n; ++i)
            if (!taken[i]) rest.push_back(i);
        // The seed is mixed from m and n in 32-bit unsigned arithmetic, so the fill is the same
        // for every call with the same sizes.
        const uint32_t seed = (static_cast<uint32_t>(m) * 2135587861u) ^ (static_cast<uint32_t>(n) * 2654435761u);
        std::mt19937 gen(seed);
        mtShuffle(gen, rest);
        for (size_t k = 0; chosen.size() < m; ++k) chosen.push_back(rest[k]);
    }
    return chosen;
}

// Weighted sampling without replacement where a point's weight is the inverse of its distance to
// its tenth nearest neighbour (the farthest one when fewer than ten others exist), so points in
// dense regions are likelier landmarks. Undrawable points and any shortfall are filled with the
// lowest unused indices. With one point or none the random selection is used.
std::vector<uint64_t> densityLandmarks(std::span<const double> points, uint64_t dim, uint64_t n, uint64_t m) {
    if (n <= 1) return randomLandmarks(n, m);
    const double* x = points.data();
    std::vector<double> weight(n, 0.0);
    // The team size is derived from the n*n*dim distance work; each iteration writes only its own
    // weight, and the carrier holds any exception thrown inside the loop until the rethrow below.
    const int team = teamSize(n, static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(dim));
    OmpExceptionCarrier carrier;
#pragma omp parallel for schedule(static) num_threads(team)
    for (uint64_t i = 0; i < n; ++i) {
        carrier.run([&] {
            // The ten smallest finite distances, as a max-heap.
            std::array<double, kDensityNeighbours> heap{};
            size_t size = 0;
            for (uint64_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const double d = guardedDistance(x + i * dim, x + j * dim, dim);
                if (!std::isfinite(d)) continue;
                if (size < kDensityNeighbours) {
                    heap[size++] = d;
                    std::push_heap(heap.begin(), heap.begin() + size);
                } else if (d < heap[0]) {
                    std::pop_heap(heap.begin(), heap.end());
                    heap.back() = d;
                    std::push_heap(heap.begin(), heap.end());
                }
            }
            // heap[0] is the largest kept distance; the 1e-10 keeps a duplicate point's weight
            // finite, at 1e10.
            if (size > 0 && std::isfinite(heap[0])) weight[i] = 1.0 / (heap[0] + 1e-10);
        });
    }
    carrier.rethrow();

    std::vector<uint64_t> chosen;
    chosen.reserve(m);
    std::vector<char> taken(n, 0);
    auto fillByIndex = [&] {
        for (uint64_t i = 0; i < n && chosen.size() < m; ++i)
            if (!taken[i]) {
                taken[i] = 1;
                chosen.push_back(i);
            }
    };

    double sum = 0.0;
    for (const double w : weight) sum += w;
    if (sum == 0.0) {  // no point has a finite neighbour distance
        fillByIndex();
        return chosen;
    }
    std::vector<double> cumulative(n);
    double running = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        // Division is skipped when the sum is already exactly 1. Example: weights 1 and 3 sum to
        // 4, giving cumulative 0.25 and 1.0.
        running += sum == 1.0 ? weight[i] : weight[i] / sum;
        cumulative[i] = running;
    }

    // A point can be drawn only when some uniform double selects it.  Once all
    // such points are chosen, further draws add nothing, so the rest is
    // filled by index instead of drawing forever.
    const auto search_end = cumulative.begin() + static_cast<std::ptrdiff_t>(n - 1);
    // Counts points k whose interval (cumulative[k-1], cumulative[k]] holds at least one possible
    // draw; the last point takes every draw above cumulative[n-2]. A zero-weight point has an
    // empty interval and is not counted.
    uint64_t drawable = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const double below = k == 0 ? -kInf : cumulative[k - 1];
        const double u = firstDrawAbove(below);
        if (u < 1.0 && (k == n - 1 || u <= cumulative[k])) ++drawable;
    }
    std::mt19937 gen(kSeed);
    uint64_t drawn = 0;
    while (chosen.size() < m && drawn < drawable) {
        const double u = mtUniformDouble(gen);
        // The search stops before the last entry, so a draw above a final cumulative value rounded
        // below 1 still lands on n-1. With cumulative 0.25 and 1.0, u = 0.1 picks point 0 and u =
        // 0.6 runs to the end and picks point 1.
        const auto it = std::lower_bound(cumulative.begin(), search_end, u);
        const uint64_t k = it == search_end ? n - 1 : static_cast<uint64_t>(it - cumulative.begin());
        // Repeat draws of a taken point are ignored; the loop ends when m are chosen or every
        // drawable point has been.
        if (!taken[k]) {
            taken[k] = 1;
            chosen.push_back(k);
            ++drawn;
        }
    }
    // Tops up with the lowest unused indices when fewer than m points were drawable.
    fillByIndex();
    return chosen;
}

}  // namespace kavil::persistence
