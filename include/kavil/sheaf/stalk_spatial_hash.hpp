#pragma once
// Stalk ids filed under the cubic cell of their position, looked up by the
// 3 x 3 x 3 block of cells around a position.  Cells are identified by a
// 64-bit key alone: two cells whose keys are equal share one list.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kavil/sheaf/point.hpp"

namespace kavil::sheaf::parallel {

struct CellIndex {
    int32_t x, y, z;
};

// The cell of a position: floor(coordinate / cellSize) per axis in single
// precision; a NaN quotient or one outside the int32 range gives INT32_MIN.
CellIndex cellOf(const Point& position, float cellSize) noexcept;

// (x * 73856093) ^ (y * 19349663) ^ (z * 83492791), each index read as an
// unsigned 32-bit number.
uint64_t cellKey(const CellIndex& cell) noexcept;

class StalkSpatialHash {
public:
    // Sizes below 1e-6 (zero and negative included) become 1e-6; NaN throws
    // std::invalid_argument.
    explicit StalkSpatialHash(float cellSize = 1.0f);
    ~StalkSpatialHash();
    StalkSpatialHash(const StalkSpatialHash&) = delete;
    StalkSpatialHash& operator=(const StalkSpatialHash&) = delete;

    float cellSize() const noexcept;

    // Appends the id to its cell's list; ids are not checked and may repeat.
    void insertStalk(int32_t stalkId, const Point& position);

    // insertStalk(i, positions[i]) for every i in order, with the table
    // grown once and its slots fetched ahead.  Asks for signals as it goes:
    // Interrupted leaves some of the stalks inserted.
    void insertSequence(std::span<const Point> positions);

    // The lists of the 27 cells around the position's cell, dx outermost and
    // dz innermost, each in insertion order.  Only reads the map, so many
    // threads may call it at once once insertions are done.
    std::vector<int32_t> getNearbyStalks(const Point& position) const;

    // How many of the ids getNearbyStalks(position) returns differ from
    // stalkId, counted without building the list.
    int64_t countNearbyOther(const Point& position, int32_t stalkId) const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavil::sheaf::parallel
