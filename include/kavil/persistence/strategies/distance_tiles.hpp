#pragma once
// Full Euclidean distance matrices of a point cloud, built in parallel by row
// tiles or by row chunks (bitwise identical values), and the radius
// neighbour lists read from such a matrix.
#include <cstdint>
#include <span>
#include <vector>

namespace kavil::persistence {

struct DistancePlan {
    bool large = false;  // estimated working memory of at least 32 MiB
    int32_t chunks = 1;  // 2 when large on more than 16 hardware threads
};

// Working memory 8 n dim + 8 n^2 bytes (saturating) against 32 MiB.
DistancePlan distancePlan(uint64_t n, uint64_t dim, uint64_t hardware_threads);
DistancePlan distancePlan(uint64_t n, uint64_t dim);

// 64 sqrt(170) clamped to [16, 512] and rounded down to a multiple of 16.
uint64_t distanceTileSize();

// dim and n positive, n dim equal to the points' length, every coordinate
// finite with magnitude at most coordinateBound(dim).
bool checkDistanceInput(std::span<const double> points, uint64_t dim, uint64_t n);

// Flat n x n row-major matrices, symmetric with a zero diagonal, or empty when
// the input fails checkDistanceInput or n^2 exceeds 2^61 - 1.  Each pair's
// distance is the square root of its squared differences summed in
// coordinate order, so both builders give the same bits.
std::vector<double> tiledDistanceMatrix(std::span<const double> points, uint64_t dim, uint64_t n,
                                        uint64_t tile = 0);  // 0: distanceTileSize()
std::vector<double> chunkedDistanceMatrix(std::span<const double> points, uint64_t dim, uint64_t n,
                                          int32_t chunks);

// List i holds every j != i whose matrix entry is finite and at most
// max_radius, ascending.  The matrix holds n x n values.
std::vector<std::vector<int32_t>> radiusAdjacency(std::span<const double> matrix, uint64_t n, double max_radius);

}  // namespace kavil::persistence
