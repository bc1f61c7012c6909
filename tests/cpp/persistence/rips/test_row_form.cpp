// The reduction's row form: the cost model's answers on clouds whose outcome
// the benchmarks measured, and, on both sides of the density at which bits
// used to be taken, the same diagrams on either rows as a brute-force
// reduction of every simplex.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kavil/persistence/rips/rips.hpp"
#include "persistence/rips/bit_rows.hpp"
#include "persistence/rips/reduced_pairs.hpp"
#include "persistence/rips/rips_internal.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;
namespace clouds = kavil::persistence::testing;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

RadiusGraph graphWithin(const std::vector<double>& pts, uint64_t dim, double radius) {
    RadiusGraph g = radiusNeighbourGraph(pts.data(), dim, static_cast<int32_t>(pts.size() / dim), radius);
    dropEdgesAbove(g, radius);
    return g;
}

struct ChoiceCase {
    std::string name;
    std::vector<double> pts;
    uint64_t dim;
    double degree;
    int32_t top;
    RowForm form;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class RowFormChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(RowFormChoice, TakesTheRowsMeasuredFaster) {
    const ChoiceCase& c = GetParam();
    const RadiusGraph g = graphWithin(c.pts, c.dim, clouds::radiusForDegree(c.pts, c.dim, c.degree));
    const double last = enclosingRadius(g);
    const RowForm form = detail::reductionRowForm(g, last, c.top);
    EXPECT_EQ(form, c.form);
    // The same graph gives the same answer, and the rule that does not
    // collapse weighs the same rows.
    EXPECT_EQ(detail::RowCosts(g, last, c.top).form(), form);
}

// Measured with bench/persistence.py's clouds (CPU time of the reduction on
// each form): dimension 1 alone runs faster on sorted rows from about 1200
// points, above the density where bits used to be taken too (clusters, 1.35
// times at mean degree 126 of 4000 points), and faster on bits on smaller
// clouds of many dimensions; dimensions 2 and 3 run faster on bits below it
// (1.6 to 3 times), but not on rows whose memory outgrows the graph's.
INSTANTIATE_TEST_SUITE_P(
    Table, RowFormChoice,
    ::testing::Values(
        ChoiceCase{"clusters 4000 R^6 top 1 below", clouds::blobCloud(4000, 6, 4, 1), 6, 120.0, 1, RowForm::SORTED},
        ChoiceCase{"clusters 4000 R^6 top 1 above", clouds::blobCloud(4000, 6, 4, 1), 6, 130.0, 1, RowForm::SORTED},
        ChoiceCase{"cube 3000 R^3 top 1 at twice", clouds::uniformCloud(3000, 3, 2), 3, 190.0, 1, RowForm::SORTED},
        ChoiceCase{"gauss 1000 R^10 top 1", clouds::gaussianCloud(1000, 10, 3), 10, 62.0, 1, RowForm::BITS},
        ChoiceCase{"gauss 1500 R^7 top 3 below", clouds::gaussianCloud(1500, 7, 4), 7, 30.0, 3, RowForm::BITS},
        ChoiceCase{"gauss 1500 R^6 top 3 below", clouds::gaussianCloud(1500, 6, 5), 6, 40.0, 3, RowForm::BITS},
        ChoiceCase{"cube 2000 R^3 top 2 below", clouds::uniformCloud(2000, 3, 6), 3, 30.0, 2, RowForm::BITS},
        ChoiceCase{"cube 4000 R^3 top 2 sparse", clouds::uniformCloud(4000, 3, 7), 3, 12.0, 2, RowForm::SORTED}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
        return name;
    });

// The collapse of a surface keeps few of its edges and fewer of its
// triangles: the rows that paid on the whole graph no longer do.
TEST(RowFormChoice, WhatTheCollapseOfASurfaceKeepsTakesSortedRows) {
    std::vector<double> pts = clouds::gaussianCloud(3000, 3, 8);
    for (size_t i = 0; i < pts.size(); i += 3) {
        const double r = std::hypot(pts[i], pts[i + 1], pts[i + 2]);
        for (size_t j = 0; j < 3; ++j) pts[i + j] /= r;
    }
    const RadiusGraph g = graphWithin(pts, 3, clouds::radiusForDegree(pts, 3, 90.0));
    const double last = enclosingRadius(g);
    const detail::RowCosts costs(g, last, 2);
    ASSERT_EQ(costs.form(), RowForm::BITS);
    ASSERT_TRUE(collapseRuns(g, last, 2, EdgeCollapse::AUTO));
    const EdgeOrder kept = collapseEdges(g.n, sortedEdges(g, last));
    EXPECT_LT(kept.size(), g.edgeCount() / 4);
    EXPECT_EQ(costs.form(kept.size()), RowForm::SORTED);
}

// A simplex of the brute force: its filtration, dimension and vertices.
struct Simplex {
    double f;
    int32_t dim;
    std::vector<int32_t> v;
};

// Every simplex of up to top + 2 vertices within the radius, the boundary
// matrix reduced over Z/2 in filtration order; pairs living less than 1e-5
// are dropped, as the reduction drops them.
std::vector<PersistencePair> bruteForce(const std::vector<double>& pts, uint64_t dim, double radius, int32_t top) {
    const auto n = static_cast<int32_t>(pts.size() / dim);
    std::vector<std::vector<double>> d(n, std::vector<double>(n, 0.0));
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b) d[a][b] = d[b][a] = clouds::pointDistance(pts, dim, a, b);
    std::vector<Simplex> simplices;
    std::vector<int32_t> clique;
    const auto grow = [&](auto&& self, double f) -> void {
        simplices.push_back({f, static_cast<int32_t>(clique.size()) - 1, clique});
        if (static_cast<int32_t>(clique.size()) == top + 2) return;
        for (int32_t w = clique.back() + 1; w < n; ++w) {
            double g = f;
            for (const int32_t u : clique) g = std::max(g, d[u][w]);
            if (g > radius) continue;
            clique.push_back(w);
            self(self, g);
            clique.pop_back();
        }
    };
    for (int32_t v = 0; v < n; ++v) {
        clique = {v};
        grow(grow, 0.0);
    }
    std::stable_sort(simplices.begin(), simplices.end(),
                     [](const Simplex& x, const Simplex& y) { return x.f != y.f ? x.f < y.f : x.dim < y.dim; });
    std::map<std::vector<int32_t>, size_t> place;
    for (size_t j = 0; j < simplices.size(); ++j) place[simplices[j].v] = j;
    std::map<size_t, std::vector<size_t>> owner;  // pivot -> reduced column
    std::vector<bool> paired(simplices.size(), false);
    std::vector<PersistencePair> pairs;
    for (size_t j = 0; j < simplices.size(); ++j) {
        std::vector<size_t> col;
        if (simplices[j].dim > 0)
            for (size_t skip = 0; skip < simplices[j].v.size(); ++skip) {
                std::vector<int32_t> face = simplices[j].v;
                face.erase(face.begin() + static_cast<std::ptrdiff_t>(skip));
                col.push_back(place.at(face));
            }
        std::sort(col.begin(), col.end());
        while (!col.empty() && owner.count(col.back())) {
            std::vector<size_t> sum;
            const std::vector<size_t>& other = owner.at(col.back());
            std::set_symmetric_difference(col.begin(), col.end(), other.begin(), other.end(), std::back_inserter(sum));
            col.swap(sum);
        }
        if (col.empty()) continue;
        const size_t low = col.back();
        paired[low] = paired[j] = true;
        if (simplices[j].f - simplices[low].f >= 1e-5)
            pairs.push_back({simplices[low].f, simplices[j].f, simplices[low].dim, -1, -1});
        owner[low] = std::move(col);
    }
    for (size_t j = 0; j < simplices.size(); ++j)
        if (!paired[j] && simplices[j].dim <= top) pairs.push_back({simplices[j].f, kInf, simplices[j].dim, -1, -1});
    return pairs;
}

// The same multiset of pairs, deaths within their rounding to millionths.
void expectSameDiagram(std::vector<PersistencePair> got, std::vector<PersistencePair> want) {
    ASSERT_EQ(got.size(), want.size());
    sortPairs(got);
    for (const PersistencePair& p : want) {
        const auto match = std::find_if(got.begin(), got.end(), [&](const PersistencePair& q) {
            return q.dimension == p.dimension && q.birth == p.birth &&
                   (q.death == p.death || std::fabs(q.death - p.death) <= 1.1e-6);
        });
        ASSERT_NE(match, got.end()) << "dimension " << p.dimension << " (" << p.birth << ", " << p.death << ")";
        got.erase(match);
    }
}

struct SideCase {
    std::string name;
    std::vector<double> pts;
    uint64_t dim;
    double share;  // of the density, n / 32 neighbours a point
    int32_t top;
};

void PrintTo(const SideCase& c, std::ostream* os) { *os << c.name; }

class RowFormSides : public ::testing::TestWithParam<SideCase> {};

TEST_P(RowFormSides, BothRowsGiveTheBruteForceDiagram) {
    const SideCase& c = GetParam();
    const auto n = static_cast<int32_t>(c.pts.size() / c.dim);
    const double radius = clouds::radiusForDegree(c.pts, c.dim, c.share * n / 32.0);
    RadiusGraph g = graphWithin(c.pts, c.dim, radius);
    // The side of the density the case stands on.
    EXPECT_EQ(detail::BitRows::suit(n, g.edgeCount(), 1), c.share >= 1.0);
    const EdgeOrder edges = sortedEdges(g, enclosingRadius(g));
    // Either rows, the same pairs bit for bit.
    const auto bits = clouds::reducedPairs(n, edges, c.top, RowForm::BITS);
    const auto sorted = clouds::reducedPairs(n, edges, c.top, RowForm::SORTED);
    ASSERT_EQ(bits.size(), sorted.size());
    for (size_t i = 0; i < bits.size(); ++i) {
        EXPECT_EQ(bits[i].dimension, sorted[i].dimension) << i;
        EXPECT_EQ(bits[i].birth, sorted[i].birth) << i;
        EXPECT_EQ(bits[i].death, sorted[i].death) << i;
    }
    // The whole path, on the rows it chooses and on each forced, against
    // the brute force.
    const std::vector<PersistencePair> want = bruteForce(c.pts, c.dim, radius, c.top);
    // Dimensions 1 and 2, where asked for, have finite pairs to compare.
    for (int32_t d = 1; d <= std::min(c.top, 2); ++d)
        EXPECT_TRUE(std::any_of(want.begin(), want.end(),
                                [&](const PersistencePair& p) { return p.dimension == d && p.death != kInf; }))
            << "dimension " << d;
    for (const std::optional<RowForm> rows :
         {std::optional<RowForm>(), std::optional(RowForm::BITS), std::optional(RowForm::SORTED)}) {
        SCOPED_TRACE(rows ? (*rows == RowForm::BITS ? "bits" : "sorted") : "chosen");
        expectSameDiagram(ripsReduction(g, c.top, radius, EdgeCollapse::AUTO, rows).pairs, want);
    }
}

// Points on a noisy circle in R^3, in [-1.1, 1.1]^2 x [-0.1, 0.1].
std::vector<double> circle(uint64_t n, uint32_t seed) {
    std::vector<double> pts = clouds::uniformCloud(n, 3, seed, -0.1, 0.1);
    for (uint64_t i = 0; i < n; ++i) {
        const double t = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
        pts[3 * i] += std::cos(t);
        pts[3 * i + 1] += std::sin(t);
    }
    return pts;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RowFormSides,
    ::testing::Values(SideCase{"clusters 400 R^4 top 1 below", clouds::blobCloud(400, 4, 3, 11), 4, 0.8, 1},
                      SideCase{"clusters 400 R^4 top 1 above", clouds::blobCloud(400, 4, 3, 11), 4, 1.25, 1},
                      SideCase{"circle 500 R^3 top 1 below", circle(500, 12), 3, 0.8, 1},
                      SideCase{"circle 500 R^3 top 1 above", circle(500, 12), 3, 1.25, 1},
                      SideCase{"cube 400 R^3 top 2 below", clouds::uniformCloud(400, 3, 13), 3, 0.8, 2},
                      SideCase{"cube 400 R^3 top 2 above", clouds::uniformCloud(400, 3, 13), 3, 1.25, 2},
                      SideCase{"gauss 256 R^7 top 3 below", clouds::gaussianCloud(256, 7, 14), 7, 0.8, 3},
                      SideCase{"gauss 256 R^7 top 3 above", clouds::gaussianCloud(256, 7, 14), 7, 1.25, 3},
                      SideCase{"gauss 300 R^6 top 3 at twice", clouds::gaussianCloud(300, 6, 15), 6, 2.0, 3}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
        return name;
    });

}  // namespace
