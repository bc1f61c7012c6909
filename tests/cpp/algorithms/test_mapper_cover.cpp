// Mapper covers: hand-computed covers, the grid cover, error messages, and the
// interval search checked against a literal scan of every interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/algorithms/mapper.hpp"

using kavil::algorithms::coverEpsilon;
using kavil::algorithms::MapperAlgorithm;
using kavil::algorithms::MapperCover;

namespace {

// Converts the double literals to T before building, so one table row yields both the float and
// the double cover; m = 1 makes buildCover produce a one-dimensional interval cover over every
// value.
template <typename T>
MapperCover intervalCover(const std::vector<double>& raw, int32_t resolution, double overlap) {
    std::vector<T> values(raw.begin(), raw.end());
    return MapperAlgorithm<T>::buildCover(resolution, static_cast<T>(overlap), std::span<const T>(values),
                                          values.size(), 1);
}

// Values are row-major with m columns per point, and the point count is values.size() / m, so any
// trailing values short of a full row are never passed as points.
template <typename T>
MapperCover gridCover(const std::vector<double>& raw, int32_t m, int32_t resolution, double overlap) {
    std::vector<T> values(raw.begin(), raw.end());
    return MapperAlgorithm<T>::buildCover(resolution, static_cast<T>(overlap), std::span<const T>(values),
                                          values.size() / static_cast<size_t>(m), m);
}

// What a scan over every interval gives, with the fallback interval for a
// value that lies in none.  T arithmetic one operation at a time.
template <typename T>
int32_t fallbackIndex(T v, T lo, T size, int32_t r) {
    // Dividing by at least coverEpsilon keeps t finite when size is zero; for v = 0.5, lo = 0,
    // size = 0.25 it gives t = 2.
    const T t = (v - lo) / std::max(coverEpsilon<T>(), size);
    // A value at or past the top of the range falls back to the last interval, which is how a
    // float top value that rounding left outside every interval is still kept.
    if (t >= static_cast<T>(r - 1)) return r - 1;
    // The cast truncates, so t = 2.7 maps to interval 2; values below lo give t <= 0 and fall
    // through to interval 0.
    if (t > 0) return static_cast<int32_t>(t);
    return 0;
}

template <typename T>
std::vector<int32_t> scanIntervals(T v, T lo, T size, T ov, int32_t r) {
    std::vector<int32_t> out;
    // Intervals are tested in ascending k, so the returned list is sorted; a value on a shared
    // boundary can match two neighbours.
    for (int32_t k = 0; k < r; ++k) {
        // Each bracketed step is one rounded T operation, in the order the cover under test is
        // expected to use; regrouping them can move an end by one ulp and change which boundary
        // values match.
        const T start = ((static_cast<T>(k) * size) + lo) - ov;
        const T end = ((static_cast<T>(k + 1) * size) + lo) + ov;
        // Both ends are closed: with lo = 0, size = 1, ov = 0.25, v = 1.1 lies in [-0.25, 1.25]
        // and [0.75, 2.25], giving {0, 1}.
        if (start <= v && v <= end) out.push_back(k);
    }
    // The fallback runs only when no interval matched, so every value lands in at least one set.
    if (out.empty()) out.push_back(fallbackIndex(v, lo, size, r));
    return out;
}

template <typename T>
T clampedOverlap(T o) {
    // Caps the overlap at 0.95 and raises negatives to 0, so the widened intervals stay bounded by
    // the clamp range.
    return o > static_cast<T>(0.95) ? static_cast<T>(0.95) : (o < 0 ? T(0) : o);
}

template <typename T>
MapperCover referenceIntervalCover(const std::vector<T>& values, int32_t resolution, T overlap) {
    // A resolution of zero or below is treated as one interval, matching the zero_resolution and
    // negative_resolution rows.
    const int32_t r = std::max(resolution, 1);
    const T o = clampedOverlap(overlap);
    // values must be non-empty, since min_element and max_element are dereferenced; every caller
    // here passes 60 values.
    const T lo = *std::min_element(values.begin(), values.end());
    const T hi = *std::max_element(values.begin(), values.end());
    const T range = hi - lo;
    MapperCover cover;
    // A range under coverEpsilon gives a single set holding every index, whatever the resolution.
    if (range < coverEpsilon<T>()) {
        cover.emplace_back();
        for (size_t i = 0; i < values.size(); ++i) cover[0].push_back(i);
        return cover;
    }
    const T size = range / static_cast<T>(r);
    const T ov = size * o;
    // Keying by interval index makes the cover come out in ascending interval order, and intervals
    // that no value reached never appear, which is why an empty middle interval is dropped.
    std::map<int32_t, std::vector<size_t>> sets;
    for (size_t i = 0; i < values.size(); ++i)
        for (int32_t k : scanIntervals(values[i], lo, size, ov, r)) sets[k].push_back(i);
    for (auto& [k, s] : sets) cover.push_back(s);
    return cover;
}

template <typename T>
MapperCover referenceGridCover(const std::vector<T>& values, size_t n, int32_t m, int32_t resolution, T overlap) {
    const int32_t r = std::max(resolution, 1);
    const T o = clampedOverlap(overlap);
    std::map<std::vector<int32_t>, std::vector<size_t>> cells;
    // Minimums start at the largest T and maximums at its negation, so the first row always
    // replaces both.
    std::vector<T> mins(m, std::numeric_limits<T>::max()), sizes(m), ovs(m);
    std::vector<T> maxs(m, -std::numeric_limits<T>::max());
    for (size_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < m; ++j) {
            mins[j] = std::min(mins[j], values[i * m + j]);
            maxs[j] = std::max(maxs[j], values[i * m + j]);
        }
    for (int32_t j = 0; j < m; ++j) {
        const T range = maxs[j] - mins[j];
        // A dimension whose range is at most coverEpsilon gets size 0, and every value in it is
        // then given interval 0.
        sizes[j] = range > coverEpsilon<T>() ? range / static_cast<T>(r) : T(0);
        ovs[j] = sizes[j] * o;
    }
    for (size_t i = 0; i < n; ++i) {
        // keys starts as one empty key and each dimension multiplies it by that dimension's
        // interval list: lists {0, 1} then {2} give keys {0, 2} and {1, 2}.
        std::vector<std::vector<int32_t>> keys{{}};
        for (int32_t j = 0; j < m; ++j) {
            const std::vector<int32_t> list = sizes[j] <= coverEpsilon<T>()
                                                  ? std::vector<int32_t>{0}
                                                  : scanIntervals(values[i * m + j], mins[j], sizes[j], ovs[j], r);
            std::vector<std::vector<int32_t>> next;
            for (const auto& key : keys)
                for (int32_t w : list) {
                    next.push_back(key);
                    next.back().push_back(w);
                }
            keys = std::move(next);
        }
        // A point joins every cell in the Cartesian product of its per-dimension intervals; the
        // map orders cells by their key vectors lexicographically, so (0,0), (0,1), (1,1) is the
        // expected output order.
        for (const auto& key : keys) cells[key].push_back(i);
    }
    MapperCover cover;
    for (auto& [key, s] : cells) cover.push_back(s);
    return cover;
}

// Float and double expectations are kept apart because rounding can split or merge sets
// differently per type, as the tiny_range row shows.
struct CoverCase {
    std::string label;
    std::vector<double> values;
    int32_t resolution;
    double overlap;
    MapperCover expected_float;
    MapperCover expected_double;
};

class IntervalCoverTable : public ::testing::TestWithParam<CoverCase> {};

TEST_P(IntervalCoverTable, MatchesHandComputedCover) {
    const CoverCase& c = GetParam();
    EXPECT_EQ(intervalCover<float>(c.values, c.resolution, c.overlap), c.expected_float);
    EXPECT_EQ(intervalCover<double>(c.values, c.resolution, c.overlap), c.expected_double);
}

// Ten values 0 to 9 at resolution 10 and overlap 0.25 give size 0.9 and ov 0.225; interval 1 spans
// [0.675, 2.025] and holds {1, 2}, while interval 8 spans [6.975, 8.325] and holds {7, 8}.
const MapperCover kTenPointCover = {{0, 1}, {1, 2}, {2}, {3}, {4}, {5}, {6}, {7}, {7, 8}, {8, 9}};

INSTANTIATE_TEST_SUITE_P(
    Mapper, IntervalCoverTable,
    ::testing::Values(
        CoverCase{"defaults_ten_values", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0.25, kTenPointCover, kTenPointCover},
        CoverCase{"equal_values", {5, 5, 5}, 10, 0.25, {{0, 1, 2}}, {{0, 1, 2}}},
        CoverCase{"tiny_range", {0, 1e-7}, 10, 0.25, {{0, 1}}, {{0}, {1}}},
        CoverCase{"empty_middle_interval_dropped", {0, 10}, 3, -1.0, {{0}, {1}}, {{0}, {1}}},
        CoverCase{"zero_resolution_acts_as_one", {0, 1, 2, 3}, 0, 2.0, {{0, 1, 2, 3}}, {{0, 1, 2, 3}}},
        CoverCase{"negative_resolution_acts_as_one", {3, 2, 1, 0}, -4, 0.5, {{0, 1, 2, 3}}, {{0, 1, 2, 3}}},
        // Float rounding ends the last interval just below 3.3; the value
        // joins the last interval instead of being lost.
        CoverCase{"top_value_kept_in_float", {1.1, 3.3}, 10, 0.0, {{0}, {1}}, {{0}, {1}}}),
    [](const auto& info) { return info.param.label; });

TEST(MapperCover, TopValueReallyFallsOutsideEveryFloatInterval) {
    // The row above is a real rounding case, not one the scan handles anyway.
    const float lo = 1.1f, size = (3.3f - 1.1f) / 10.0f;
    // This is the end of interval k = 9, computed the way scanIntervals does it (k + 1 = 10); it
    // rounds to just below 3.3.
    const float end = ((10.0f * size) + lo) + 0.0f;
    EXPECT_LT(end, 3.3f);
}

template <typename T>
void expectThrowsWith(const std::vector<double>& values, int32_t m, double overlap, const std::string& message,
                      bool overflow) {
    // The overflow flag chooses the expected type, overflow_error or invalid_argument; any other
    // exception type escapes and fails the test, and returning normally fails it too.
    try {
        (void)gridCover<T>(values, m, 10, overlap);
        FAIL() << "expected " << message;
    } catch (const std::overflow_error& e) {
        EXPECT_TRUE(overflow) << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::invalid_argument& e) {
        EXPECT_FALSE(overflow) << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(MapperCover, ErrorMessagesInBothCovers) {
    const double nan = std::nan("");
    for (int32_t m : {1, 2}) {
        std::vector<double> bad(2 * m, 1.0);
        // For m = 1 the NaN is the second point; for m = 2 it is the first point's second
        // coordinate.
        bad[1] = nan;
        // The overlap is checked before the values are looked at.
        expectThrowsWith<float>(bad, m, nan, "cover overlap must be finite", false);
        expectThrowsWith<double>(bad, m, std::numeric_limits<double>::infinity(), "cover overlap must be finite",
                                 false);
        expectThrowsWith<float>(bad, m, 0.25, "filter values contains non-finite value", false);
        expectThrowsWith<double>(bad, m, 0.25, "filter values contains non-finite value", false);
    }
    // Near the float maximum the range itself fits, but pushing the last interval's end outward by
    // the overlap takes it past the largest float.
    expectThrowsWith<float>({0, 3.4e38}, 1, 0.25, "cover interval end overflowed", true);
    expectThrowsWith<float>({-3.4e38, 0}, 1, 0.25, "cover interval start overflowed", true);
    // Here the difference hi - lo is already beyond the type's range before any interval is
    // formed.
    expectThrowsWith<float>({-3e38, 3e38}, 1, 0.25, "cover range overflowed", true);
    expectThrowsWith<double>({0, 1.79e308}, 1, 0.25, "cover interval end overflowed", true);
    expectThrowsWith<double>({-1.79e308, 0}, 1, 0.25, "cover interval start overflowed", true);
    expectThrowsWith<double>({-1e308, 1e308}, 1, 0.25, "cover range overflowed", true);
    // Grid: the second dimension's end overflows.
    expectThrowsWith<float>({0, 0, 1, 3.4e38}, 2, 0.25, "cover interval end overflowed", true);
    expectThrowsWith<float>({0, -3e38, 1, 3e38}, 2, 0.25, "cover range overflowed", true);
}

// Zero points, an empty span, zero columns or too few values for n * m all return an empty cover,
// and the NaN overlap raises nothing on these paths.
TEST(MapperCover, EmptyInputsGiveEmptyCoversWithoutChecks) {
    const double nan = std::nan("");
    std::vector<float> one = {1.0f};
    EXPECT_TRUE(MapperAlgorithm<float>::buildCover(10, nan, std::span<const float>(one), 0, 1).empty());
    EXPECT_TRUE(MapperAlgorithm<float>::buildCover(10, nan, std::span<const float>(), 3, 1).empty());
    EXPECT_TRUE(MapperAlgorithm<float>::buildCover(10, nan, std::span<const float>(one), 1, 0).empty());
    // Fewer values than points.
    EXPECT_TRUE(MapperAlgorithm<float>::buildCover(10, nan, std::span<const float>(one), 2, 1).empty());
    EXPECT_TRUE(MapperAlgorithm<float>::buildCover(10, nan, std::span<const float>(one), 1, 2).empty());
}

struct GridCase {
    std::string label;
    std::vector<double> values;
    int32_t m;
    int32_t resolution;
    MapperCover expected;
};

class GridCoverTable : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridCoverTable, MatchesHandComputedCells) {
    const GridCase& c = GetParam();
    // Overlap is fixed at 0, so only exact boundary values join two cells.
    EXPECT_EQ(gridCover<float>(c.values, c.m, c.resolution, 0.0), c.expected);
    EXPECT_EQ(gridCover<double>(c.values, c.m, c.resolution, 0.0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Mapper, GridCoverTable,
                         ::testing::Values(
                             // cells (0,0) -> [0], (0,1) -> [2], (1,1) -> [1]
                             GridCase{"three_cells_in_key_order", {0, 0, 1, 1, 0, 1}, 2, 2, {{0}, {2}, {1}}},
                             // degenerate second dimension; point 1 on the shared boundary
                             GridCase{"degenerate_dimension", {0, 5, 1, 5, 2, 5}, 2, 2, {{0, 1}, {1, 2}}},
                             // float: 3.3 lies in no first-dimension interval and falls back to 9
                             GridCase{"fallback_to_last_interval", {1.1, 0, 3.3, 1}, 2, 10, {{0}, {1}}}),
                         [](const auto& info) { return info.param.label; });

template <typename T>
std::vector<T> randomValues(std::mt19937_64& gen, size_t count, int kind) {
    std::vector<T> v(count);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (auto& x : v) {
        switch (kind) {
            case 0: x = static_cast<T>(unit(gen) * 10.0 - 5.0); break;
            // Large offset and small spread: interval ends round coarsely.
            case 1: x = static_cast<T>(1.0e6 + unit(gen) * 0.5); break;
            // Few distinct values, many of them on interval boundaries.
            default: x = static_cast<T>(std::floor(unit(gen) * 8.0) * 0.25); break;
        }
    }
    return v;
}

template <typename T>
void compareWithScan() {
    // The fixed seed keeps runs repeatable, and sharing one generator across all loops gives each
    // (kind, r, o) combination fresh values.
    std::mt19937_64 gen(7);
    for (int kind = 0; kind < 3; ++kind)
        for (int32_t r : {1, 2, 3, 7, 20, 97})
            for (double o : {0.0, 0.1, 0.3, 0.95}) {
                const auto values = randomValues<T>(gen, 60, kind);
                const auto got = MapperAlgorithm<T>::buildIntervalCover(r, static_cast<T>(o),
                                                                        std::span<const T>(values), values.size());
                EXPECT_EQ(got, referenceIntervalCover(values, r, static_cast<T>(o)))
                    << "kind " << kind << " r " << r << " o " << o;
                // The same 60 values are read again as 20 points of 3 columns for the grid
                // comparison.
                const size_t n = values.size() / 3;
                const auto grid =
                    MapperAlgorithm<T>::buildGridCover(r, static_cast<T>(o), std::span<const T>(values), n, 3);
                EXPECT_EQ(grid, referenceGridCover(values, n, 3, r, static_cast<T>(o)))
                    << "grid kind " << kind << " r " << r << " o " << o;
            }
}

TEST(MapperCover, IntervalSearchMatchesFullScanFloat) { compareWithScan<float>(); }
TEST(MapperCover, IntervalSearchMatchesFullScanDouble) { compareWithScan<double>(); }

TEST(MapperCover, HugeResolutionNeedsNoPerIntervalStorage) {
    std::vector<double> values = {0.0, 0.5, 1.0};
    // At the largest int32 resolution the cover still holds just the three non-empty sets, in
    // index order.
    const auto cover = MapperAlgorithm<double>::buildIntervalCover(std::numeric_limits<int32_t>::max(), 0.0,
                                                                   std::span<const double>(values), values.size());
    EXPECT_EQ(cover, (MapperCover{{0}, {1}, {2}}));
}

TEST(MapperCover, OverlapClamp) {
    EXPECT_EQ(kavil::algorithms::clampCoverOverlap(2.0f), 0.95f);
    EXPECT_EQ(kavil::algorithms::clampCoverOverlap(-0.5), 0.0);
    EXPECT_EQ(kavil::algorithms::clampCoverOverlap(0.3), 0.3);
    // Unlike the test's clampedOverlap, the library clamp rejects NaN instead of passing it
    // through.
    EXPECT_THROW(kavil::algorithms::clampCoverOverlap(std::nanf("")), std::invalid_argument);
}

}  // namespace
