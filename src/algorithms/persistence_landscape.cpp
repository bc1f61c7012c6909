// Persistence landscapes.  The grid is nondecreasing, so a pair's tent is
// positive on one run of grid points, found by binary search; a sweep along
// the grid keeps the pairs whose run covers the current point and ranks only
// their values.  The work follows the tents' support instead of pairs x grid
// points, and every value is still the tent formula at the grid point.  Both
// the placing of the tents and the sweep answer Ctrl-C.
#include "kavil/algorithms/persistence_landscape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kavil/algorithms/persistence_diagram.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/merge_sort.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/core/text_format.hpp"
#include "kavil/core/total_order.hpp"

namespace kavil::algorithms {

namespace {

constexpr const char* kLandscapeName = "the persistence landscape";

// Tent values computed (or runs sorted) between two asks for signals, and
// what placing one tent's run costs in them (three binary searches of the
// grid).
constexpr uint64_t kPollValues = uint64_t{1} << 20;
constexpr uint64_t kRunValues = 96;

// max(100, range / resolution truncated); a quotient that is NaN, infinite or
// beyond int32 counts as below 100.  Tested in double, so no such value is
// ever converted to an integer.
int64_t gridSize(double range, double resolution) {
    const double q = range / resolution;
    if (q >= 100.0 && q < 2147483648.0) return static_cast<int64_t>(q);
    return 100;
}

struct Grid {
    double x_min;
    double step;
    int64_t size;

    double at(int64_t j) const { return static_cast<double>(j) * step + x_min; }

    // First index whose point satisfies pred, for a pred that is false and
    // then true along a nondecreasing grid.
    template <typename Pred>
    int64_t first(Pred pred) const {
        int64_t lo = 0, hi = size;
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (pred(at(mid)))
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }
};

struct Tent {
    double birth;
    double mid;
    double death;

    double at(double x) const {
        if (birth <= x && x <= mid) return x - birth;
        if (mid < x && x <= death) return death - x;
        return 0.0;
    }
};

// (b + d) x 0.5, or b x 0.5 + d x 0.5 where the sum of two finite values
// overflows (beyond 1.8e308), which would leave the tent rising past its death.
double midpoint(double b, double d) {
    const double sum = b + d;
    if (!std::isfinite(sum) && std::isfinite(b) && std::isfinite(d)) return b * 0.5 + d * 0.5;
    return sum * 0.5;
}

// Grid indices [begin, end) where a tent may be positive.
struct Run {
    int64_t begin;
    int64_t end;
    size_t tent;
};

// x - birth > 0 exactly on (birth, mid] and death - x > 0 on (mid, death):
// two runs of the grid, the second starting where the first ends.  The
// bounds are tested on the grid points themselves, so rounding of the grid
// can never leave a positive value out.
Run positiveRun(const Tent& t, const Grid& grid, size_t index) {
    const int64_t afterBirth = grid.first([&](double x) { return x > t.birth; });
    const int64_t afterMid = grid.first([&](double x) { return x > t.mid; });
    const int64_t atDeath = grid.first([&](double x) { return x >= t.death; });
    return {std::min(afterBirth, afterMid), std::max(afterMid, atDeath), index};
}

// Fills levels[k][j] with the (k+1)-th largest positive tent value at x_j.
void rankTents(const std::vector<Tent>& tents, const Grid& grid, std::vector<std::vector<double>>& levels) {
    // With a non-finite step or origin the grid may hold NaN and is not
    // ordered: every tent is then evaluated at every point (the grid has 100).
    const bool ordered = std::isfinite(grid.step) && std::isfinite(grid.x_min);
    SignalPoll poll(kPollValues);
    std::vector<Run> runs;
    runs.reserve(tents.size());
    for (size_t i = 0; i < tents.size(); ++i) {
        poll.step(kRunValues);
        const Run run = ordered ? positiveRun(tents[i], grid, i) : Run{0, grid.size, i};
        if (run.begin < run.end) runs.push_back(run);
    }
    // By begin, equal begins in tent order (the sort is stable); a sort that
    // answers Ctrl-C, for millions of tents take a second.
    mergeSort(runs, [](const Run& a, const Run& b) { return a.begin < b.begin; }, poll);

    const size_t k = levels.size();
    const auto descending = [](double a, double b) { return nanLastLess(b, a); };
    std::vector<size_t> active;
    std::vector<double> values;
    size_t next = 0;
    for (int64_t j = 0; j < grid.size; ++j) {
        poll.step(active.size() + 1);
        if (active.empty()) {
            if (next == runs.size()) break;
            j = std::max(j, runs[next].begin);
        }
        while (next < runs.size() && runs[next].begin <= j) active.push_back(next++);
        std::erase_if(active, [&](size_t r) { return runs[r].end <= j; });
        const double x = grid.at(j);
        values.clear();
        for (const size_t r : active) {
            const double v = tents[runs[r].tent].at(x);
            if (v > 0) values.push_back(v);
        }
        const size_t ranked = std::min(k, values.size());
        std::partial_sort(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(ranked), values.end(),
                          descending);
        for (size_t level = 0; level < ranked; ++level) levels[level][static_cast<size_t>(j)] = values[level];
    }
}

}  // namespace

template <typename T>
PersistenceLandscape computePersistenceLandscape(std::span<const T> diagram, size_t n_pairs, int32_t num_levels,
                                                 double resolution) {
    const std::span<const T> values = diagramValues(diagram, n_pairs);
    if (num_levels < 0) throw std::length_error("vector too long");
    const auto levels = static_cast<uint64_t>(num_levels);
    PersistenceLandscape result;
    result.num_levels = num_levels;

    std::vector<Tent> tents;
    T minBirth = std::numeric_limits<T>::max();
    T maxDeath = std::numeric_limits<T>::lowest();
    for (size_t i = 0; i < n_pairs; ++i) {
        const T birth = values[2 * i], death = values[2 * i + 1];
        if (!isSelectedPair(birth, death)) continue;
        if (birth < minBirth) minBirth = birth;
        if (death > maxDeath) maxDeath = death;
        const double b = birth, d = death;
        tents.push_back({b, midpoint(b, d), d});
    }
    if (tents.empty()) {
        result.x_min = 0.0;
        result.x_max = 1.0;
        guardedAllocation(pricedBytes(levels, sizeof(std::vector<double>), 0, levels), kLandscapeName,
                          [&] { result.landscape_levels.resize(levels); });
        return result;
    }
    result.x_min = minBirth;
    result.x_max = maxDeath;
    const double range = result.x_max - result.x_min;
    const int64_t g = gridSize(range, resolution);
    if (levels == 0) return result;

    const auto points = static_cast<uint64_t>(g);
    const uint64_t cells = saturatingMul(levels, points);
    guardedAllocation(pricedBytes(cells, sizeof(double), cells, levels), kLandscapeName,
                      [&] { result.landscape_levels.assign(levels, std::vector<double>(points, 0.0)); });
    rankTents(tents, Grid{result.x_min, range / static_cast<double>(g - 1), g}, result.landscape_levels);
    return result;
}

std::string formatPersistenceLandscape(const PersistenceLandscape& landscape) {
    std::string out = "PersistenceLandscape(levels=";
    text::appendSigned(out, landscape.num_levels);
    out += ", x=[";
    text::appendFixed(out, landscape.x_min);
    out += ", ";
    text::appendFixed(out, landscape.x_max);
    out += "])";
    return out;
}

template PersistenceLandscape computePersistenceLandscape<float>(std::span<const float>, size_t, int32_t, double);
template PersistenceLandscape computePersistenceLandscape<double>(std::span<const double>, size_t, int32_t, double);

}  // namespace kavil::algorithms
