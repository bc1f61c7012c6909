// The radius neighbour graph against every pair measured by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "kavil/persistence/rips/rips.hpp"

using namespace kavil::persistence;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct GraphCase {
    uint64_t n;
    uint64_t dim;
    double radius;
    double spacing;    // > 0: coordinates are multiples of it (ties and coincident points)
    double far = 0.0;  // > 0: the last point moved this far out along the first coordinate
};

void PrintTo(const GraphCase& c, std::ostream* os) {
    *os << "n " << c.n << ", dim " << c.dim << ", radius " << c.radius << ", spacing " << c.spacing << ", far "
        << c.far;
}

class RadiusGraphAgainstEveryPair : public ::testing::TestWithParam<GraphCase> {};

TEST_P(RadiusGraphAgainstEveryPair, SameRowsAndLengths) {
    const GraphCase& c = GetParam();
    std::mt19937_64 rng(c.n * 31 + c.dim);
    std::vector<double> pts(c.n * c.dim);
    for (double& x : pts)
        x = c.spacing > 0.0 ? c.spacing * static_cast<double>(rng() % 6)
                            : std::uniform_real_distribution<double>(-3.0, 3.0)(rng);
    if (c.far > 0.0) pts[(c.n - 1) * c.dim] = c.far;
    const auto n = static_cast<int32_t>(c.n);
    const RadiusGraph g = radiusNeighbourGraph(pts.data(), c.dim, n, c.radius);
    ASSERT_EQ(g.n, n);
    ASSERT_EQ(g.offsets.size(), c.n + 1);
    for (int32_t i = 0; i < n; ++i) {
        // Row i by hand: every larger point within the radius, decreasing.
        std::vector<int32_t> want;
        std::vector<double> lengths;
        for (int32_t j = n - 1; j > i; --j) {
            const double* a = pts.data() + static_cast<uint64_t>(i) * c.dim;
            const double* b = pts.data() + static_cast<uint64_t>(j) * c.dim;
            double sum = 0.0;
            for (uint64_t k = 0; k < c.dim; ++k) sum += (a[k] - b[k]) * (a[k] - b[k]);
            if (std::sqrt(sum) <= c.radius) {
                want.push_back(j);
                lengths.push_back(std::sqrt(sum));
            }
        }
        const std::vector<int32_t> got(g.neighbours.begin() + static_cast<long>(g.offsets[i]),
                                       g.neighbours.begin() + static_cast<long>(g.offsets[i + 1]));
        ASSERT_EQ(got, want) << "row " << i;
        for (size_t k = 0; k < lengths.size(); ++k) EXPECT_EQ(g.lengths[g.offsets[i] + k], lengths[k]);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RadiusGraphAgainstEveryPair,
                         ::testing::Values(GraphCase{300, 2, 0.4, 0.0}, GraphCase{200, 3, 1.0, 0.0},
                                           GraphCase{150, 7, 2.5, 0.0}, GraphCase{120, 3, kInf, 0.0},
                                           GraphCase{200, 2, 0.5, 0.5},    // radius equal to the spacing
                                           GraphCase{200, 3, 0.0, 1.0},    // only coincident points
                                           GraphCase{100, 1, 0.25, 0.25},  // on a line
                                           GraphCase{1, 3, 1.0, 0.0}, GraphCase{2000, 3, 0.08, 0.0},  // many cells
                                           GraphCase{400, 5, 1.5, 0.0},    // cells over three of five coordinates
                                           GraphCase{300, 2, 1e-9, 0.0},   // more cells than the table allows
                                           GraphCase{150, 3, 1e300, 0.0},  // one cell holds all
                                           GraphCase{300, 3, 0.5, 0.5},    // ties on the cell walls
                                           // One far point: cells of the radius, only the occupied ones.
                                           GraphCase{2000, 3, 0.1, 0.0, 1e7}, GraphCase{2000, 2, 0.05, 0.0, 1e9},
                                           GraphCase{500, 5, 0.8, 0.0, 1e6}, GraphCase{600, 3, 0.5, 0.5, 1e7},
                                           // Coincident points crowd the widened cells: cells of
                                           // radius 0, numbered past what a double holds exactly.
                                           GraphCase{300, 1, 0.0, 0.5}));

}  // namespace
