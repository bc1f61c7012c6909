/*
 * Tests the spatial hash that groups stalk ids by grid cell. cellOf floors each coordinate divided
 * by the cell size, and any result int32 cannot hold becomes INT32_MIN. cellKey combines the three
 * indices into a 64-bit key. The hash keeps an id list per key, and getNearbyStalks concatenates
 * the lists of the 27 cells around a point. The tests pin cell-size clamping, result order,
 * collisions, agreement with a brute-force search, and bulk insertion and counting against single
 * calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "kavil/sheaf/stalk_spatial_hash.hpp"

using kavil::sheaf::Point;
using kavil::sheaf::parallel::CellIndex;
using kavil::sheaf::parallel::cellKey;
using kavil::sheaf::parallel::cellOf;
using kavil::sheaf::parallel::StalkSpatialHash;

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One axis case: a coordinate, a cell size and the index cellOf must give.
struct AxisCase {
    float coordinate;
    float cellSize;
    int32_t index;
};

class CellIndexTest : public testing::TestWithParam<AxisCase> {};

// Each case is checked on x and on z, so both axes follow the same rule.
TEST_P(CellIndexTest, FloorOfTheQuotientOrTheIndefiniteIndex) {
    const AxisCase c = GetParam();
    EXPECT_EQ(cellOf({c.coordinate, 0.0f, 0.0f}, c.cellSize).x, c.index);
    EXPECT_EQ(cellOf({0.0f, 0.0f, c.coordinate}, c.cellSize).z, c.index);
}

// Examples: -3.0 / 1.5 = -2 exactly, and 7.0 / 0.5 = 14. 3e9 lies outside int32, so it gives
// INT32_MIN, as do NaN, both infinities and a NaN cell size.
INSTANTIATE_TEST_SUITE_P(Axes, CellIndexTest,
                         testing::Values(AxisCase{0.5f, 1.0f, 0}, AxisCase{-0.5f, 1.0f, -1}, AxisCase{2.5f, 1.0f, 2},
                                         AxisCase{-3.0f, 1.5f, -2}, AxisCase{7.0f, 0.5f, 14},
                                         AxisCase{kNan, 1.0f, INT32_MIN}, AxisCase{kInf, 1.0f, INT32_MIN},
                                         AxisCase{-kInf, 1.0f, INT32_MIN}, AxisCase{3e9f, 1.0f, INT32_MIN},
                                         AxisCase{-3e9f, 1.0f, INT32_MIN},
                                         // The largest float below 2^31 still converts; -2^31 itself is in range.
                                         AxisCase{2147483520.0f, 1.0f, 2147483520},
                                         AxisCase{-2147483648.0f, 1.0f, INT32_MIN}, AxisCase{1.0f, kNan, INT32_MIN}));

// Each index is widened as an unsigned 32-bit value and multiplied by its own factor, and the
// three products are XORed; -1 becomes 0xFFFFFFFF.
TEST(CellKey, IndicesAreReadAsUnsigned) {
    EXPECT_EQ(cellKey({0, 0, 0}), 0u);
    EXPECT_EQ(cellKey({1, 1, 1}), 73856093u ^ 19349663u ^ 83492791u);
    EXPECT_EQ(cellKey({-1, 0, 0}), uint64_t{0xFFFFFFFFu} * 73856093u);
    EXPECT_EQ(cellKey({INT32_MIN, 0, 2}), (uint64_t{0x80000000u} * 73856093u) ^ (2u * 83492791u));
}

TEST(StalkSpatialHash, SmallAndNegativeCellSizesBecomeTheMinimumAndNaNIsRefused) {
    // Zero, negative and sub-1e-6 sizes are raised to 1e-6, while infinity is kept as it is.
    EXPECT_EQ(StalkSpatialHash(0.0f).cellSize(), 1e-6f);
    EXPECT_EQ(StalkSpatialHash(-2.0f).cellSize(), 1e-6f);
    EXPECT_EQ(StalkSpatialHash(5e-7f).cellSize(), 1e-6f);
    EXPECT_EQ(StalkSpatialHash(2.0f).cellSize(), 2.0f);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(StalkSpatialHash(inf).cellSize(), inf);
    // Every position would share one cell, and every query list every stalk.
    EXPECT_THROW(StalkSpatialHash{kNan}, std::invalid_argument);
}

TEST(StalkSpatialHash, GroupsFollowTheCellOrderAndInsertionOrder) {
    StalkSpatialHash hash(1.0f);
    hash.insertStalk(10, {1, 0, 0});
    hash.insertStalk(20, {-1, 0, 0});
    hash.insertStalk(30, {0, 0, 0});
    hash.insertStalk(31, {0.5f, 0.5f, 0.5f});
    hash.insertStalk(20, {-1, 0, 0});
    hash.insertStalk(99, {3, 0, 0});
    // The query at the origin sees cell x = -1, then 0, then 1. Within cell 0, 30 comes before 31
    // by insertion order, both inserts of 20 are kept, and 99 is two cells away so it is absent.
    EXPECT_EQ(hash.getNearbyStalks({0, 0, 0}), (std::vector<int32_t>{20, 20, 30, 31, 10}));
    EXPECT_TRUE(StalkSpatialHash(1.0f).getNearbyStalks({0, 0, 0}).empty());
}

TEST(StalkSpatialHash, UnrepresentableCoordinatesShareTheIndefiniteCell) {
    StalkSpatialHash hash(1.0f);
    hash.insertStalk(1, {kNan, 0, 0});
    hash.insertStalk(2, {1e30f, 0, 0});
    hash.insertStalk(3, {-kInf, 0, 1});
    // NaN, 1e30 and -inf all put x in the INT32_MIN cell, and so does the query at -5e9. Id 3 sits
    // at z = 1, which is within one cell of z = 0.
    EXPECT_EQ(hash.getNearbyStalks({-5e9f, 0, 0}), (std::vector<int32_t>{1, 2, 3}));
    // The origin's neighbourhood is nowhere near INT32_MIN, so nothing is found.
    EXPECT_TRUE(hash.getNearbyStalks({0, 0, 0}).empty());
}

// Two cells far apart whose keys are equal share one list.
TEST(StalkSpatialHash, CellsWithEqualKeysShareTheirList) {
    std::unordered_map<uint64_t, CellIndex> seen;
    CellIndex first{}, second{};
    bool found = false;
    // Searches a 4096 × 512 block of cells for two with the same key; the ASSERT below fails if
    // there is none.
    for (int32_t x = 0; x < 4096 && !found; ++x)
        for (int32_t y = 0; y < 512 && !found; ++y) {
            const CellIndex c{x, y, 0};
            const auto [it, inserted] = seen.emplace(cellKey(c), c);
            if (!inserted) {
                first = it->second;
                second = c;
                found = true;
            }
        }
    ASSERT_TRUE(found);
    StalkSpatialHash hash(1.0f);
    const auto centre = [](const CellIndex& c) {
        return Point{static_cast<float>(c.x) + 0.5f, static_cast<float>(c.y) + 0.5f, 0.5f};
    };
    hash.insertStalk(7, centre(first));
    hash.insertStalk(8, centre(second));
    const std::vector<int32_t> nearby = hash.getNearbyStalks(centre(first));
    // Stalk 8 is far from stalk 7 yet appears exactly once, because both cells share one list
    // under the equal key.
    EXPECT_EQ(std::count(nearby.begin(), nearby.end(), 8), 1);
}

// Against a brute-force search on integer grids small enough that all keys
// around them are distinct: the ids of the 27 neighbour cells, cell by cell.
TEST(StalkSpatialHash, MatchesBruteForceChebyshevSearch) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> coord(-6, 6);
    std::unordered_map<uint64_t, int> keys;
    // All 17³ cells in [-8, 8] must have distinct keys; queries only reach [-7, 7], so no
    // collision can distort the expected lists.
    for (int x = -8; x <= 8; ++x)
        for (int y = -8; y <= 8; ++y)
            for (int z = -8; z <= 8; ++z) ASSERT_TRUE(keys.emplace(cellKey({x, y, z}), 0).second);
    std::vector<std::array<int, 3>> cells(400);
    StalkSpatialHash hash(0.25f);
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i] = {coord(rng), coord(rng), coord(rng)};
        // The 0.1 offset places each point well inside its 0.25-wide cell, away from the
        // boundaries.
        hash.insertStalk(static_cast<int32_t>(i),
                         {cells[i][0] * 0.25f + 0.1f, cells[i][1] * 0.25f + 0.1f, cells[i][2] * 0.25f + 0.1f});
    }
    for (int q = 0; q < 100; ++q) {
        const std::array<int, 3> c{coord(rng), coord(rng), coord(rng)};
        std::vector<int32_t> expected;
        // The expected list walks dx, dy and dz from -1 to 1, with ids ascending within each cell,
        // and the hash must return this exact order.
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz)
                    for (size_t i = 0; i < cells.size(); ++i)
                        if (cells[i] == std::array<int, 3>{c[0] + dx, c[1] + dy, c[2] + dz})
                            expected.push_back(static_cast<int32_t>(i));
        // The 0.2 offset keeps the query inside cell c.
        EXPECT_EQ(hash.getNearbyStalks({c[0] * 0.25f + 0.2f, c[1] * 0.25f + 0.2f, c[2] * 0.25f + 0.2f}), expected);
    }
}

}  // namespace

namespace {

// The builder's bulk insertion and its counting shortcut agree with the
// one-at-a-time calls, also with repeated cells and ids across a regrowth.
TEST(StalkSpatialHash, BulkInsertAndCountAgreeWithSingleCalls) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> coord(-3.0f, 3.0f);
    std::vector<Point> positions(3000);
    for (Point& p : positions) p = {coord(rng), coord(rng), coord(rng)};
    StalkSpatialHash bulk(0.5f), single(0.5f);
    single.insertStalk(7, {0.1f, 0.1f, 0.1f});
    // Both hashes start with id 7 already present, so the bulk insertion appends to lists that are
    // not empty.
    bulk.insertStalk(7, {0.1f, 0.1f, 0.1f});
    // Each position is expected to get its index as its id, as in the single-call loop below.
    bulk.insertSequence(positions);
    for (size_t i = 0; i < positions.size(); ++i) single.insertStalk(static_cast<int32_t>(i), positions[i]);
    for (size_t i = 0; i < positions.size(); i += 7) {
        const std::vector<int32_t> expected = single.getNearbyStalks(positions[i]);
        ASSERT_EQ(bulk.getNearbyStalks(positions[i]), expected);
        const auto id = static_cast<int32_t>(i);
        // The count must equal the neighbour list's length minus the entries equal to the queried
        // id, so duplicate ids are counted too.
        EXPECT_EQ(bulk.countNearbyOther(positions[i], id),
                  std::count_if(expected.begin(), expected.end(), [&](int32_t v) { return v != id; }));
    }
}

}  // namespace
