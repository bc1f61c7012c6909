// Mapper filter and covers.  Placing the points answers Ctrl-C.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kavil/algorithms/mapper.hpp"
#include "kavil/algorithms/point_checks.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/signal_check.hpp"

namespace kavil::algorithms {

namespace {

constexpr const char* kCover = "the Mapper cover";
constexpr uint64_t kPollPoints = uint64_t{1} << 18;  // points placed between two asks for signals

template <typename T>
constexpr T largestOverlap() {
    return static_cast<T>(0.95);
}

// The r intervals of one filter dimension.  Interval k spans
// [((k * size) + lo) - ov, (((k + 1) * size) + lo) + ov], evaluated in T in
// exactly that order.  Every operation rounds monotonically, so both ends are
// non-decreasing in k: the intervals holding a value form one contiguous run,
// found by two binary searches instead of a scan over all r intervals.
template <typename T>
struct IntervalLayout {
    int32_t r;
    T lo;
    T size;
    T ov;

    T start(int32_t k) const { return ((static_cast<T>(k) * size) + lo) - ov; }
    T end(int32_t k) const { return ((static_cast<T>(k + 1) * size) + lo) + ov; }

    // First k in [0, r) whose bound is not finite, r when there is none.  A
    // non-finite bound can only be -inf at k = 0 or +inf on a suffix.
    template <typename Bound>
    int32_t firstNonFinite(Bound bound) const {
        if (!std::isfinite(bound(0))) return 0;
        if (std::isfinite(bound(r - 1))) return r;
        int32_t good = 0, bad = r - 1;
        while (bad - good > 1) {
            const int32_t mid = good + (bad - good) / 2;
            if (std::isfinite(bound(mid)))
                good = mid;
            else
                bad = mid;
        }
        return bad;
    }

    // Raises what a scan checking start then end for k = 0, 1, ... would raise first.
    void checkBounds() const {
        const int32_t ks = firstNonFinite([this](int32_t k) { return start(k); });
        const int32_t ke = firstNonFinite([this](int32_t k) { return end(k); });
        if (ks == r && ke == r) return;
        if (ks <= ke) checkFiniteResult(start(ks), "cover interval start");
        checkFiniteResult(end(ke), "cover interval end");
    }

    // Intervals k with start(k) <= v <= end(k): [first, last], empty when first > last.
    std::pair<int32_t, int32_t> holding(T v) const {
        // last: the largest k with start(k) <= v (a prefix of k satisfies it).
        int32_t lo_k = 0, hi_k = r;  // answer + 1 lies in [lo_k, hi_k]
        while (lo_k < hi_k) {
            const int32_t mid = lo_k + (hi_k - lo_k) / 2;
            if (start(mid) <= v)
                lo_k = mid + 1;
            else
                hi_k = mid;
        }
        const int32_t last = lo_k - 1;
        // first: the smallest k with end(k) >= v (a suffix satisfies it).
        lo_k = 0;
        hi_k = r;
        while (lo_k < hi_k) {
            const int32_t mid = lo_k + (hi_k - lo_k) / 2;
            if (end(mid) >= v)
                hi_k = mid;
            else
                lo_k = mid + 1;
        }
        return {lo_k, last};
    }

    // The interval a value that lies in none of them is put in.
    int32_t fallback(T v) const {
        const T t = checkFiniteResult((v - lo) / std::max(coverEpsilon<T>(), size), "cover normalized coordinate");
        if (t >= static_cast<T>(r - 1)) return r - 1;
        if (t > 0) return static_cast<int32_t>(t);
        return 0;
    }
};

template <typename T>
IntervalLayout<T> makeLayout(int32_t r, T overlap, T lo, T range) {
    const T size = checkFiniteResult(range / static_cast<T>(r), "cover interval size");
    const T ov = checkFiniteResult(size * overlap, "cover overlap size");
    return IntervalLayout<T>{r, lo, size, ov};
}

int32_t effectiveResolution(int32_t resolution) { return resolution > 1 ? resolution : 1; }

// Cover sets from each point's run of intervals, in interval order, empty
// sets dropped.  Counting per interval when r is modest, sorting otherwise,
// so a huge resolution costs no memory beyond the memberships themselves.
MapperCover groupRuns(const std::vector<std::pair<int32_t, int32_t>>& runs, int32_t r) {
    const size_t n = runs.size();
    // A set's header and its block, reserved at its final size (small sets
    // cost the heap's least block).
    const auto setBytes = [](uint64_t members) {
        return saturatingAdd(sizeof(std::vector<size_t>), heapBlockBytes(saturatingMul(members, sizeof(size_t))));
    };
    MapperCover cover;
    if (static_cast<uint64_t>(r) <= 4 * static_cast<uint64_t>(n) + 1024) {
        std::vector<size_t> counts, slot;
        guardedAllocation(pricedBytes(static_cast<uint64_t>(r), 2 * sizeof(size_t), 0, 0), kCover, [&] {
            counts.assign(static_cast<size_t>(r), 0);
            slot.assign(static_cast<size_t>(r), SIZE_MAX);
        });
        for (const auto& [a, b] : runs)
            for (int32_t k = a; k <= b; ++k) ++counts[static_cast<size_t>(k)];
        size_t sets = 0;
        uint64_t bytes = 0;
        for (size_t k = 0; k < counts.size(); ++k) {
            if (counts[k] == 0) continue;
            slot[k] = sets++;
            bytes = saturatingAdd(bytes, setBytes(counts[k]));
        }
        guardedAllocation(bytes, kCover, [&] {
            cover.resize(sets);
            for (size_t k = 0; k < counts.size(); ++k)
                if (counts[k] > 0) cover[slot[k]].reserve(counts[k]);
        });
        for (size_t i = 0; i < n; ++i)
            for (int32_t k = runs[i].first; k <= runs[i].second; ++k) cover[slot[static_cast<size_t>(k)]].push_back(i);
        return cover;
    }
    uint64_t memberships = 0;
    for (const auto& [a, b] : runs) memberships = saturatingAdd(memberships, static_cast<uint64_t>(b - a) + 1);
    std::vector<std::pair<int32_t, size_t>> members;
    guardedAllocation(pricedBytes(memberships, sizeof(members[0]), 0, 0), kCover,
                      [&] { members.reserve(static_cast<size_t>(memberships)); });
    for (size_t i = 0; i < n; ++i)
        for (int32_t k = runs[i].first; k <= runs[i].second; ++k) members.emplace_back(k, i);
    std::sort(members.begin(), members.end());
    size_t sets = 0;
    uint64_t bytes = 0;
    for (size_t j = 0, first = 0; j < members.size(); ++j) {
        if (j + 1 < members.size() && members[j + 1].first == members[j].first) continue;
        ++sets;
        bytes = saturatingAdd(bytes, setBytes(j + 1 - first));
        first = j + 1;
    }
    guardedAllocation(bytes, kCover, [&] {
        cover.reserve(sets);
        for (size_t j = 0; j < members.size();) {
            size_t end = j + 1;
            while (end < members.size() && members[end].first == members[j].first) ++end;
            std::vector<size_t>& set = cover.emplace_back();
            set.reserve(end - j);
            for (; j < end; ++j) set.push_back(members[j].second);
        }
    });
    return cover;
}

using CellMap = std::map<std::vector<int32_t>, std::vector<size_t>>;

struct GridState {
    int32_t m;
    CellMap& cells;
    std::vector<int32_t>& key;
    size_t point;
    const std::vector<std::vector<int32_t>>& lists;
};

// Appends the point to every cell of L_0 x L_1 x ... x L_(m-1).
void enumerateCoverCells(int32_t depth, GridState& state) {
    if (depth == state.m) {
        state.cells[state.key].push_back(state.point);
        return;
    }
    for (const int32_t index : state.lists[static_cast<size_t>(depth)]) {
        state.key.push_back(index);
        enumerateCoverCells(depth + 1, state);
        state.key.pop_back();
    }
}

}  // namespace

template <typename T>
T clampCoverOverlap(T overlap) {
    if (!std::isfinite(overlap)) throw std::invalid_argument("cover overlap must be finite");
    if (overlap > largestOverlap<T>()) return largestOverlap<T>();
    if (overlap < 0) return 0;
    return overlap;
}

template <typename T>
void checkFiniteSpan(std::span<const T> values, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) throw std::invalid_argument(withName(name, " contains non-finite value"));
}

template <typename T>
std::vector<T> MapperAlgorithm<T>::computeFilter(std::span<const T> points, size_t n_points, size_t dim) const {
    if (config_.filter) return config_.filter->apply(points, n_points, dim);
    uint64_t count = 0;
    if (n_points == 0 || dim == 0 || mulOverflows(n_points, dim, &count) || points.size() < count) return {};
    count = checkedMultiply(n_points, dim, "points");
    checkFiniteSpan(points, count, "points");
    std::vector<T> values = guardedAllocation(pricedBytes(n_points, sizeof(T), 0, 0), "the Mapper filter's output",
                                              [&] { return std::vector<T>(n_points); });
    for (size_t i = 0; i < n_points; ++i) values[i] = points[i * dim];
    return values;
}

template <typename T>
MapperCover MapperAlgorithm<T>::buildCover(int32_t resolution, T overlap, std::span<const T> values, size_t n_points,
                                           int32_t m) {
    if (n_points == 0 || values.empty() || m < 1) return {};
    if (m == 1) return buildIntervalCover(resolution, overlap, values, n_points);
    return buildGridCover(resolution, overlap, values, n_points, m);
}

template <typename T>
MapperCover MapperAlgorithm<T>::buildIntervalCover(int32_t resolution, T overlap, std::span<const T> values,
                                                   size_t n_points) {
    if (n_points == 0 || values.size() < n_points) return {};
    const int32_t r = effectiveResolution(resolution);
    const T o = clampCoverOverlap(overlap);
    checkFiniteSpan(values, n_points, "filter values");

    T lo = values[0], hi = values[0];
    for (size_t i = 1; i < n_points; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    const T range = checkFiniteResult(hi - lo, "cover range");
    if (range < coverEpsilon<T>()) {
        MapperCover single = guardedAllocation(pricedBytes(n_points, sizeof(size_t), 0, 0), kCover,
                                               [&] { return MapperCover(1, std::vector<size_t>(n_points)); });
        std::iota(single[0].begin(), single[0].end(), size_t{0});
        return single;
    }

    const IntervalLayout<T> layout = makeLayout(r, o, lo, range);
    layout.checkBounds();
    std::vector<std::pair<int32_t, int32_t>> runs =
        guardedAllocation(pricedBytes(n_points, sizeof(std::pair<int32_t, int32_t>), 0, 0), kCover,
                          [&] { return std::vector<std::pair<int32_t, int32_t>>(n_points); });
    SignalPoll poll(kPollPoints);
    for (size_t i = 0; i < n_points; ++i) {
        poll.step();
        auto run = layout.holding(values[i]);
        // Rounding at the top end can leave a value outside every interval;
        // it goes where the grid cover would put it rather than being lost.
        if (run.first > run.second) run.first = run.second = layout.fallback(values[i]);
        runs[i] = run;
    }
    return groupRuns(runs, r);
}

template <typename T>
MapperCover MapperAlgorithm<T>::buildGridCover(int32_t resolution, T overlap, std::span<const T> values,
                                               size_t n_points, int32_t m) {
    if (m <= 1) return buildIntervalCover(resolution, overlap, values, n_points);
    uint64_t count = 0;
    if (n_points == 0 || mulOverflows(n_points, static_cast<uint64_t>(m), &count) || values.size() < count) return {};
    const int32_t r = effectiveResolution(resolution);
    const T o = clampCoverOverlap(overlap);
    count = checkedMultiply(n_points, static_cast<uint64_t>(m), "filter values");
    checkFiniteSpan(values, count, "filter values");

    const size_t dims = static_cast<size_t>(m);
    std::vector<T> mins(dims, std::numeric_limits<T>::max());
    std::vector<T> maxs(dims, -std::numeric_limits<T>::max());
    for (size_t i = 0; i < n_points; ++i) {
        for (size_t j = 0; j < dims; ++j) {
            const T v = values[i * dims + j];
            if (v < mins[j]) mins[j] = v;
            if (v > maxs[j]) maxs[j] = v;
        }
    }
    std::vector<IntervalLayout<T>> layouts;
    layouts.reserve(dims);
    for (size_t j = 0; j < dims; ++j) {
        const T range = checkFiniteResult(maxs[j] - mins[j], "cover range");
        if (range > coverEpsilon<T>())
            layouts.push_back(makeLayout(r, o, mins[j], range));
        else
            layouts.push_back(IntervalLayout<T>{r, mins[j], T(0), T(0)});
    }

    CellMap cells;
    std::vector<int32_t> key;
    key.reserve(dims);
    std::vector<std::vector<int32_t>> lists(dims);
    for (size_t i = 0; i < n_points; ++i) {
        for (size_t j = 0; j < dims; ++j) {
            const IntervalLayout<T>& layout = layouts[j];
            std::vector<int32_t>& list = lists[j];
            list.clear();
            if (layout.size <= coverEpsilon<T>()) {
                list.push_back(0);
                continue;
            }
            // The bounds are the same for every point: checking them once, at
            // the first point, raises what a per-point scan would raise.
            if (i == 0) layout.checkBounds();
            const T u = values[i * dims + j];
            const auto [first, last] = layout.holding(u);
            for (int32_t w = first; w <= last; ++w) list.push_back(w);
            if (list.empty()) list.push_back(layout.fallback(u));
        }
        GridState state{m, cells, key, i, lists};
        enumerateCoverCells(0, state);
    }

    MapperCover cover;
    cover.reserve(cells.size());
    for (auto& cell : cells) cover.push_back(std::move(cell.second));
    return cover;
}

template float clampCoverOverlap<float>(float);
template double clampCoverOverlap<double>(double);
template void checkFiniteSpan<float>(std::span<const float>, size_t, const char*);
template void checkFiniteSpan<double>(std::span<const double>, size_t, const char*);
template std::vector<float> MapperAlgorithm<float>::computeFilter(std::span<const float>, size_t, size_t) const;
template std::vector<double> MapperAlgorithm<double>::computeFilter(std::span<const double>, size_t, size_t) const;
template MapperCover MapperAlgorithm<float>::buildCover(int32_t, float, std::span<const float>, size_t, int32_t);
template MapperCover MapperAlgorithm<double>::buildCover(int32_t, double, std::span<const double>, size_t, int32_t);
template MapperCover MapperAlgorithm<float>::buildIntervalCover(int32_t, float, std::span<const float>, size_t);
template MapperCover MapperAlgorithm<double>::buildIntervalCover(int32_t, double, std::span<const double>, size_t);
template MapperCover MapperAlgorithm<float>::buildGridCover(int32_t, float, std::span<const float>, size_t, int32_t);
template MapperCover MapperAlgorithm<double>::buildGridCover(int32_t, double, std::span<const double>, size_t, int32_t);

}  // namespace kavil::algorithms
