#pragma once
// Edges of the radius graph sampled before it is sorted, for the rules that
// weigh what the reduction would cost: whether the collapse pays and which
// row form the reduction takes (internal, not installed).
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "kavil/persistence/rips/rips.hpp"

namespace kavil::persistence::detail {

// The sampled edges are tested in rounds, the first of this many.
inline constexpr size_t kFirstRound = 16;

// The edges no longer than `cut`, estimated from a few spread evenly over the rows.
double edgesWithin(const RadiusGraph& graph, double cut);

// Up to 256 edges of the filtration, and what the graph holds around them:
// the neighbours of their ends and the cliques among their common neighbours.
// It reads the radius graph as it is: one pass over the rows for the sampled
// ends' neighbours, binary searches in the rows for the rest.  The same graph
// gives the same sample and the same draws on every run.
class EdgeSample {
public:
    // A common neighbour of a sampled edge's ends and the length from which it is one.
    struct Joined {
        double from;
        int32_t v;
    };

    // Edges longer than `last_length` are not part of the filtration.
    EdgeSample(const RadiusGraph& graph, double last_length);

    // Row positions of the sampled edges, spread evenly over the lengths:
    // four times as many edges, spread evenly over the rows, sorted by length
    // and taken at even steps, in the bit-reversed order of their steps, so
    // that the first 16, 32, 64, ... are spread evenly too.  Edges past the
    // last length are left out; small graphs give all their edges.
    std::vector<uint64_t> sample();

    // The edges of the filtration, estimated by sample().
    double edgesWithin() const { return within_; }

    // The neighbours of the ends of the sampled edges first .. last - 1 not
    // gathered yet, in one pass over the rows.
    void gather(const std::vector<uint64_t>& positions, size_t first, size_t last);

    // The degrees of the k-th sampled edge's ends, added, once gathered.
    size_t endDegrees(size_t k) const;

    // The common neighbours of the k-th sampled edge's ends, once gathered,
    // in no set order; the list stays until the next call.
    std::vector<Joined>& common(size_t k);

    // Of the common neighbours last listed, the sets of `size` (2 or 3) whose
    // every pair is an edge of the filtration, estimated from 32 sets drawn:
    // the share found, times all sets.
    double cliquesAmongCommon(int32_t size);

    // Whether {v, w} is an edge no longer than `level`.
    bool joinedBy(int32_t v, int32_t w, double level) const;

    const RadiusGraph& graph() const { return graph_; }

private:
    struct Neighbour {
        int32_t v;
        double length;
    };
    struct Ends {
        int32_t a, b;
    };

    int32_t rowOf(uint64_t position) const;

    const RadiusGraph& graph_;
    double cut_;                                 // the filtration's last length
    double within_ = 0.0;                        // the edges within the cut, as sample() estimates
    std::vector<int32_t> slot_;                  // by vertex: its list among lists_, or -1
    std::vector<std::vector<Neighbour>> lists_;  // the sampled ends' neighbours
    size_t gathered_ = 0;                        // lists_ filled so far
    std::vector<Ends> ends_;                     // by sampled edge
    std::vector<double> at_a_;                   // by vertex: its edge's length to the first end
    std::vector<Joined> joined_;                 // the common neighbours last listed
    std::mt19937 draws_;                         // the same sets on every run
};

}  // namespace kavil::persistence::detail
