// Spatial hash of stalk positions over cubic cells.
#include "kavil/sheaf/stalk_spatial_hash.hpp"

#include <cmath>
#include <unordered_map>

namespace kavil::sheaf::parallel {

namespace {

constexpr float kMinCellSize = 1e-6f;

// Out-of-range and NaN quotients get the index the x86 conversion gives
// them, written out so that the conversion itself is always defined.
int32_t axisIndex(float coordinate, float cellSize) noexcept {
    const float q = std::floor(coordinate / cellSize);
    if (!(q >= -2147483648.0f && q < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(q);
}

uint64_t keyOf(uint32_t x, uint32_t y, uint32_t z) noexcept {
    // Each product stays below 2^59.
    return (uint64_t{x} * 73856093u) ^ (uint64_t{y} * 19349663u) ^ (uint64_t{z} * 83492791u);
}

}  // namespace

CellIndex cellOf(const Point& position, float cellSize) noexcept {
    return {axisIndex(position.x, cellSize), axisIndex(position.y, cellSize), axisIndex(position.z, cellSize)};
}

uint64_t cellKey(const CellIndex& cell) noexcept {
    return keyOf(static_cast<uint32_t>(cell.x), static_cast<uint32_t>(cell.y), static_cast<uint32_t>(cell.z));
}

struct StalkSpatialHash::Impl {
    float cellSize;
    std::unordered_map<uint64_t, std::vector<int32_t>> cells;
};

StalkSpatialHash::StalkSpatialHash(float cellSize)
    : impl_(std::make_unique<Impl>(Impl{cellSize < kMinCellSize ? kMinCellSize : cellSize, {}})) {}

StalkSpatialHash::~StalkSpatialHash() = default;

float StalkSpatialHash::cellSize() const noexcept { return impl_->cellSize; }

void StalkSpatialHash::reserve(size_t cells) { impl_->cells.reserve(cells); }

void StalkSpatialHash::insertStalk(int32_t stalkId, const Point& position) {
    impl_->cells[cellKey(cellOf(position, impl_->cellSize))].push_back(stalkId);
}

std::vector<int32_t> StalkSpatialHash::getNearbyStalks(const Point& position) const {
    const CellIndex c = cellOf(position, impl_->cellSize);
    // Neighbour indices wrap modulo 2^32, as unsigned arithmetic does.
    const uint32_t ux = static_cast<uint32_t>(c.x), uy = static_cast<uint32_t>(c.y), uz = static_cast<uint32_t>(c.z);
    std::vector<int32_t> result;
    for (uint32_t dx : {UINT32_MAX, 0u, 1u})
        for (uint32_t dy : {UINT32_MAX, 0u, 1u})
            for (uint32_t dz : {UINT32_MAX, 0u, 1u}) {
                const auto it = impl_->cells.find(keyOf(ux + dx, uy + dy, uz + dz));
                if (it != impl_->cells.end()) result.insert(result.end(), it->second.begin(), it->second.end());
            }
    return result;
}

}  // namespace kavil::sheaf::parallel
