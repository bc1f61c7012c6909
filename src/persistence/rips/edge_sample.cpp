// Edges of the radius graph sampled for the collapse rule and the row form.
#include "edge_sample.hpp"

#include <algorithm>
#include <limits>

#include "kavil/core/mersenne_draws.hpp"

namespace kavil::persistence::detail {

namespace {

constexpr size_t kSampledEdges = 256;
constexpr size_t kFewestSampled = 64;
constexpr size_t kDrawnPerSampled = 4;
constexpr size_t kSetsTested = 32;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Row positions of edges spread evenly over the rows, four for each edge the
// sample may test, those no longer than `cut`; all of a small graph's.
std::vector<uint64_t> drawnWithin(const RadiusGraph& graph, double cut) {
    const uint64_t entries = graph.edgeCount();
    const uint64_t drawn = std::min<uint64_t>(kDrawnPerSampled * kSampledEdges, entries);
    std::vector<uint64_t> pool;
    for (uint64_t i = 0; i < drawn; ++i) {
        const uint64_t p = (2 * i + 1) * entries / (2 * drawn);
        if (graph.lengths[p] <= cut) pool.push_back(p);
    }
    return pool;
}

// The edges no longer than a cut, estimated from the `within` of those that
// drawnWithin draws.
double edgesEstimated(const RadiusGraph& graph, size_t within) {
    const uint64_t entries = graph.edgeCount();
    const uint64_t drawn = std::min<uint64_t>(kDrawnPerSampled * kSampledEdges, entries);
    if (drawn == 0) return 0.0;
    return static_cast<double>(entries) * static_cast<double>(within) / static_cast<double>(drawn);
}

// i with its bits below `width` (a power of two) reversed.
size_t reversedBits(size_t i, size_t width) {
    size_t r = 0;
    for (size_t bit = 1; bit < width; bit <<= 1) r = (r << 1) | ((i & bit) != 0);
    return r;
}

}  // namespace

double edgesWithin(const RadiusGraph& graph, double cut) {
    return edgesEstimated(graph, drawnWithin(graph, cut).size());
}

EdgeSample::EdgeSample(const RadiusGraph& graph, double last_length)
    : graph_(graph),
      cut_(last_length + kTieTolerance),
      slot_(static_cast<size_t>(graph.n), -1),
      at_a_(static_cast<size_t>(graph.n), kInf) {}

std::vector<uint64_t> EdgeSample::sample() {
    const uint64_t entries = graph_.edgeCount();
    std::vector<uint64_t> pool = drawnWithin(graph_, cut_);
    within_ = edgesEstimated(graph_, pool.size());
    std::sort(pool.begin(), pool.end(), [&](uint64_t x, uint64_t y) {
        return graph_.lengths[x] != graph_.lengths[y] ? graph_.lengths[x] < graph_.lengths[y] : x < y;
    });
    // Smaller graphs, whose collapse and reduction both cost little, get
    // fewer edges tested.
    const size_t samples = std::min({kSampledEdges, pool.size(), std::max<size_t>(kFewestSampled, entries / 128)});
    size_t width = 1;
    while (width < samples) width *= 2;
    // Shifted by half a stride of the first round, whose edges then sit
    // in the middle of their stretches rather than at their short ends.
    const size_t shift = width / kFirstRound / 2;
    std::vector<uint64_t> positions;
    for (size_t i = 0; i < width; ++i)
        if (const size_t step = (reversedBits(i, width) + shift) % width; step < samples)
            positions.push_back(pool[(2 * step + 1) * pool.size() / (2 * samples)]);
    return positions;
}

void EdgeSample::gather(const std::vector<uint64_t>& positions, size_t first, size_t last) {
    bool any = false;
    for (size_t k = first; k < last; ++k) {
        const uint64_t p = positions[k];
        ends_.push_back({rowOf(p), graph_.neighbours[p]});
        for (const int32_t v : {ends_.back().a, ends_.back().b})
            if (slot_[v] < 0) {
                slot_[v] = static_cast<int32_t>(lists_.size());
                lists_.emplace_back();
                any = true;
            }
    }
    if (!any) return;
    const auto fresh = static_cast<int32_t>(gathered_);
    gathered_ = lists_.size();
    for (int32_t u = 0; u < graph_.n; ++u) {
        const int32_t at_u = slot_[u] >= fresh ? slot_[u] : -1;
        for (uint64_t p = graph_.offsets[u]; p < graph_.offsets[u + 1]; ++p) {
            const int32_t w = graph_.neighbours[p];
            if (at_u < 0 && slot_[w] < fresh) continue;
            const double length = graph_.lengths[p];
            if (length > cut_) continue;
            if (at_u >= 0) lists_[at_u].push_back({w, length});
            if (slot_[w] >= fresh) lists_[slot_[w]].push_back({u, length});
        }
    }
}

size_t EdgeSample::endDegrees(size_t k) const {
    return lists_[slot_[ends_[k].a]].size() + lists_[slot_[ends_[k].b]].size();
}

std::vector<EdgeSample::Joined>& EdgeSample::common(size_t k) {
    const std::vector<Neighbour>& at_a = lists_[slot_[ends_[k].a]];
    for (const Neighbour& x : at_a) at_a_[x.v] = x.length;
    joined_.clear();
    for (const Neighbour& x : lists_[slot_[ends_[k].b]])
        if (at_a_[x.v] != kInf) joined_.push_back({std::max(at_a_[x.v], x.length), x.v});
    for (const Neighbour& x : at_a) at_a_[x.v] = kInf;
    return joined_;
}

double EdgeSample::cliquesAmongCommon(int32_t size) {
    const size_t c = joined_.size();
    if (c < static_cast<size_t>(size)) return 0.0;
    size_t found = 0;
    for (size_t t = 0; t < kSetsTested; ++t) {
        const auto i = static_cast<size_t>(mtUniformIndex(draws_, c));
        const auto j = static_cast<size_t>((i + 1 + mtUniformIndex(draws_, c - 1)) % c);
        bool clique = joinedBy(joined_[i].v, joined_[j].v, cut_);
        if (size == 3) {
            // A third, past the two drawn.
            auto l = static_cast<size_t>(mtUniformIndex(draws_, c - 2));
            l += l >= std::min(i, j);
            l += l >= std::max(i, j);
            clique = clique && joinedBy(joined_[i].v, joined_[l].v, cut_) && joinedBy(joined_[j].v, joined_[l].v, cut_);
        }
        found += clique;
    }
    double sets = static_cast<double>(c) * static_cast<double>(c - 1) / 2.0;
    if (size == 3) sets *= static_cast<double>(c - 2) / 3.0;
    return static_cast<double>(found) / kSetsTested * sets;
}

int32_t EdgeSample::rowOf(uint64_t position) const {
    const auto row = std::upper_bound(graph_.offsets.begin(), graph_.offsets.end(), position);
    return static_cast<int32_t>(row - graph_.offsets.begin() - 1);
}

bool EdgeSample::joinedBy(int32_t v, int32_t w, double level) const {
    const int32_t lo = std::min(v, w), hi = std::max(v, w);
    const int32_t* first = graph_.neighbours.data() + graph_.offsets[lo];
    const int32_t* last = graph_.neighbours.data() + graph_.offsets[lo + 1];
    if (first == last || hi > first[0] || hi < last[-1]) return false;
    // Neighbours are spread about evenly between the row's ends: start the
    // search where hi would sit (in dense rows, nearly exactly there) and
    // widen the window until it holds hi's place.
    const int64_t span = first[0] - last[-1];
    const auto size = static_cast<int64_t>(last - first);
    const int64_t guess = span == 0 ? 0 : (static_cast<int64_t>(first[0] - hi) * (size - 1)) / span;
    int64_t below = guess, above = guess + 1;  // the place lies in [below, above]
    for (int64_t step = 1; below > 0 && first[below] < hi; step *= 2) below = std::max<int64_t>(0, below - step);
    for (int64_t step = 1; above < size && first[above - 1] > hi; step *= 2) above = std::min(size, above + step);
    const int32_t* it = std::lower_bound(first + below, first + above, hi, [](int32_t x, int32_t y) { return x > y; });
    return it != last && *it == hi && graph_.lengths[static_cast<size_t>(it - graph_.neighbours.data())] <= level;
}

}  // namespace kavil::persistence::detail
