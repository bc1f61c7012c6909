// Which rows the reduction of dimensions 1 and up lays out, bits or sorted
// lists: what the dimensions asked for would cost on each, estimated on a
// sample of the radius graph.
//
// The reduction lists the cofacets of the simplices of each dimension it
// reduces, again for the columns it adds.  On bit rows that ands the rows of
// the simplex's vertices, n / 64 words each, and reads the entries of each
// cofacet's new edges where they lie scattered; on sorted rows it walks the
// rows of its vertices (their degrees) and finds an edge's entry by a binary
// search.  So bits pay where the rows are dense, the simplices many for each
// edge (dimensions 2 and 3) and the cofacets few for each simplex.
//
// Measured on 925 reductions of circles, spheres, tori, cubes, Gaussians and
// clusters of Gaussians in R^2 to R^10, of 700 to 8000 points, at mean
// degrees from 6 to a quarter of the points, with and without the collapse
// (docs/benchmarks.md): for dimension 1 alone sorted rows were faster from
// about 1,200 points on, by up to 1.9 times at 8000, and bits up to 1.3
// times faster below on clouds of five dimensions and more; with dimension 2
// bits were faster on all but the sparsest graphs and on what the collapse
// keeps of surfaces, up to 3 times; with dimension 3 on all, 1.2 to 3.3
// times.  The constants below are fitted to the runs without the collapse;
// over all of them the rows the model chose cost 0 to 3 percent more than
// the faster on average (at most 1.55 times, on reductions of a few
// milliseconds), where bits from 1 pair in 32 cost 4 to 68 percent more.
#include <algorithm>
#include <cmath>
#include <vector>

#include "bit_rows.hpp"
#include "edge_sample.hpp"
#include "rips_internal.hpp"

namespace kavil::persistence::detail {

namespace {

// The cost model, in nanoseconds of this machine's measurements (only their
// ratios matter), for a simplex of dimension 1, 2 and 3 whose cofacets are
// listed: on bits, per word of each of its vertices' rows and per entry read
// for each cofacet and vertex; on sorted rows, per simplex (its edges found)
// and per neighbour of each of its vertices walked; fitted to the difference
// of the two forms' times, one dimension after the other.
struct SimplexCost {
    double per_word;
    double per_entry;
    double per_simplex;
    double per_neighbour;
};
constexpr SimplexCost kCosts[3] = {{2.63, 0.63, 83.0, 0.27}, {0.59, 5.7, 215.0, 1.14}, {0.54, 16.0, 275.0, 1.7}};

constexpr size_t kSampledEdges = 64;

// The edges of a simplex of each dimension.
constexpr double kEdgesOf[5] = {0.0, 1.0, 3.0, 6.0, 10.0};

}  // namespace

RowCosts::RowCosts(const RadiusGraph& graph, double last_length, int32_t top) : n_(graph.n), top_(top) {
    if (top < 1 || n_ > BitRows::kMaxPoints) return;
    EdgeSample sample(graph, last_length);
    // The first of the sampled edges, spread evenly over the lengths: the
    // forms' costs differ by more than they spread.
    std::vector<uint64_t> positions = sample.sample();
    positions.resize(std::min(positions.size(), kSampledEdges));
    // Rows that do not suit the whole graph suit no part of it either.
    if (positions.empty() || !BitRows::suit(n_, static_cast<uint64_t>(sample.edgesWithin()), top)) return;
    edges_ = sample.edgesWithin();
    sample.gather(positions, 0, positions.size());
    const int32_t dims = std::min(top, 3);
    // By dimension d: the simplices of d + 1 vertices at each sampled edge,
    // each shared by as many edges as it has, and the degrees of their
    // vertices, those other than the edge's ends taken as the mean of the
    // ends' (neighbours lie in the same stretch of the cloud).
    for (size_t k = 0; k < positions.size(); ++k) {
        const auto ends = static_cast<double>(sample.endDegrees(k));
        const auto common = static_cast<double>(sample.common(k).size());
        const double at_edge[5] = {0.0, 1.0, common, dims >= 2 ? sample.cliquesAmongCommon(2) : 0.0,
                                   dims >= 3 ? sample.cliquesAmongCommon(3) : 0.0};
        for (int32_t d = 1; d <= dims + 1; ++d) {
            simplices_[d] += at_edge[d] / kEdgesOf[d];
            if (d <= dims) degrees_[d] += at_edge[d] / kEdgesOf[d] * ends * (d + 1) / 2.0;
        }
    }
}

RowForm RowCosts::form() const { return form(static_cast<uint64_t>(edges_)); }

RowForm RowCosts::form(uint64_t kept) const {
    if (edges_ <= 0.0 || !BitRows::suit(n_, kept, top_)) return RowForm::SORTED;
    // What the collapse keeps is taken as the graph thinned at random: a
    // simplex stays where all its edges do, a vertex keeps that share of its
    // neighbours.
    const double share = std::min(1.0, static_cast<double>(kept) / edges_);
    const auto words = static_cast<double>(BitRows::wordsFor(n_));
    double bits = 0.0, sorted = 0.0;
    for (int32_t d = 1; d <= std::min(top_, 3); ++d) {
        const SimplexCost& c = kCosts[d - 1];
        const double simplices = simplices_[d] * std::pow(share, kEdgesOf[d]);
        const double cofacets = simplices_[d + 1] * std::pow(share, kEdgesOf[d + 1]);
        bits += simplices * (d + 1) * words * c.per_word + cofacets * (d + 2) * c.per_entry;
        sorted += simplices * c.per_simplex + degrees_[d] * std::pow(share, kEdgesOf[d] + 1) * c.per_neighbour;
    }
    return bits < sorted ? RowForm::BITS : RowForm::SORTED;
}

RowForm reductionRowForm(const RadiusGraph& graph, double last_length, int32_t top) {
    return RowCosts(graph, last_length, top).form();
}

}  // namespace kavil::persistence::detail
