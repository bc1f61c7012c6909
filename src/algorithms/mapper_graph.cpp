// Mapper nodes, edges, components and the compute pipeline.  Building the
// nodes, the edges, the adjacency lists and the components answers Ctrl-C.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "kavil/algorithms/mapper.hpp"
#include "kavil/algorithms/point_checks.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/signal_check.hpp"

namespace kavil::algorithms {

namespace {

constexpr uint64_t kPollItems = uint64_t{1} << 18;  // node members or edges visited between two asks for signals

// Used to skip cover sets whose size cannot be held by the int32 cluster labels, and to stop
// compute when the filter gives more values per point than an int32 holds.
constexpr size_t kInt32Max = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Names handed to the allocation guard so that a refused allocation says what was being built; the
// point index is priced under the edge list because only buildEdges uses it.
constexpr const char* kNodes = "the Mapper node list";
constexpr const char* kEdges = "the Mapper edge list";
constexpr const char* kAdjacency = "the Mapper graph's adjacency";

// Point -> positions of the nodes holding it (one entry per occurrence), as
// compressed rows.  Dense by point index when the indices are compact, else
// by sorting the (point, node) pairs.
struct PointIndex {
    std::vector<size_t> points;  // distinct points, ascending (sparse form only)
    // Row r holds nodes[offsets[r]] up to nodes[offsets[r + 1]]. In dense form the row is the
    // point index itself and there are top + 2 entries; in sparse form the row is the point's
    // position in points.
    std::vector<size_t> offsets;
    // Positions in the node vector given to the constructor, grouped by point. Both builds keep
    // each row's positions ascending, and a point listed twice in one node puts that node in the
    // row twice.
    std::vector<size_t> nodes;
    // Stays true with offsets empty when no node has any point, so holders then finds no row for
    // any p.
    bool dense = true;

    template <typename Node>
    explicit PointIndex(const std::vector<Node>& all) {
        SignalPoll poll(kPollItems);  // its own: one the caller shares could not stay in a register
        size_t total = 0, top = 0;
        for (const auto& node : all) {
            // The + 1 lets nodes with no points still advance the poll.
            poll.step(node.point_indices.size() + 1);
            total += node.point_indices.size();
            for (size_t p : node.point_indices) top = std::max(top, p);
        }
        // With no memberships nothing is priced or built.
        if (total == 0) return;
        // Dense only when the largest index is not far past the number of memberships. For
        // example, 100 memberships choose dense for a largest index below 1424, while a largest
        // index of 5000 chooses the sorted pairs.
        dense = top < 4 * total + 1024;
        // Dense: offsets and their running copy, one row per point index;
        // sparse: the sorted pairs, and points and offsets at their bound.
        const uint64_t bytes =
            saturatingAdd(dense ? pricedBytes(static_cast<uint64_t>(top) + 2, 2 * sizeof(size_t), 0, 0)
                                : pricedBytes(total, sizeof(std::pair<size_t, size_t>) + 2 * sizeof(size_t), 0, 0),
                          pricedBytes(total, sizeof(size_t), 0, 0));
        guardedAllocation(bytes, kEdges, [&] { build(all, total, top); });
    }

    template <typename Node>
    void build(const std::vector<Node>& all, size_t total, size_t top) {
        SignalPoll poll(kPollItems);
        if (dense) {
            // Counts land one slot ahead, and the prefix sum below turns them into row starts.
            // With node 0 = {0, 2} and node 1 = {2}, the counts [0,1,0,2] become [0,1,1,3], so row
            // 2 is nodes[1..3) = {0, 1}.
            offsets.assign(top + 2, 0);
            for (const auto& node : all) {
                poll.step(node.point_indices.size() + 1);
                for (size_t p : node.point_indices) ++offsets[p + 1];
            }
            for (size_t p = 0; p <= top; ++p) offsets[p + 1] += offsets[p];
            nodes.resize(total);
            // One write cursor per point index, each starting at its row's start; the final
            // sentinel offset is not needed.
            std::vector<size_t> fill(offsets.begin(), offsets.end() - 1);
            for (size_t j = 0; j < all.size(); ++j) {
                poll.step(all[j].point_indices.size() + 1);
                // Visiting nodes in ascending j is what keeps each row's positions ascending.
                for (size_t p : all[j].point_indices) nodes[fill[p]++] = j;
            }
            return;
        }
        std::vector<std::pair<size_t, size_t>> pairs;
        pairs.reserve(total);
        for (size_t j = 0; j < all.size(); ++j) {
            poll.step(all[j].point_indices.size() + 1);
            for (size_t p : all[j].point_indices) pairs.emplace_back(p, j);
        }
        // Sorting by point then node groups each point's holders together, with nodes ascending.
        std::sort(pairs.begin(), pairs.end());
        nodes.reserve(total);
        points.reserve(total);
        offsets.reserve(total + 1);
        for (size_t k = 0; k < pairs.size(); ++k) {
            // A new row begins whenever the point changes, and offsets records where it starts in
            // nodes.
            if (k == 0 || pairs[k].first != pairs[k - 1].first) {
                points.push_back(pairs[k].first);
                offsets.push_back(k);
            }
            nodes.push_back(pairs[k].second);
        }
        // Closing sentinel, so the last row's end is read the same way as the others.
        offsets.push_back(pairs.size());
    }

    // Node positions holding point p (empty when none).
    std::pair<const size_t*, const size_t*> holders(size_t p) const {
        size_t row;
        if (dense) {
            // Point indices above the largest one indexed have no row.
            if (p + 1 >= offsets.size()) return {nullptr, nullptr};
            row = p;
        } else {
            // Binary search, which relies on points being ascending.
            auto it = std::lower_bound(points.begin(), points.end(), p);
            if (it == points.end() || *it != p) return {nullptr, nullptr};
            row = static_cast<size_t>(it - points.begin());
        }
        // The pointers point into nodes and stay valid only while this index is alive and
        // unchanged.
        return {nodes.data() + offsets[row], nodes.data() + offsets[row + 1]};
    }
};

}  // namespace

template <typename T>
std::vector<T> nodeCentroid(std::span<const T> points, size_t dim, std::span<const size_t> indices) {
    std::vector<T> centroid(dim, T(0));
    // Returned before the division by dim below.
    if (dim == 0) return centroid;
    // A trailing partial row does not count. Indices at or past this are skipped, and the mean
    // divides only by the rows actually added: dim 2, three rows and indices {0, 5, 2} give the
    // mean of rows 0 and 2. With none added the centroid stays all zeros.
    const size_t available = points.size() / dim;
    size_t count = 0;
    for (const size_t x : indices) {
        if (x >= available) continue;
        const T* row = points.data() + x * dim;
        for (size_t c = 0; c < dim; ++c) centroid[c] += row[c];
        ++count;
    }
    if (count > 0) {
        const T divisor = static_cast<T>(count);
        for (T& v : centroid) v /= divisor;
    }
    return centroid;
}

namespace {

// The adjacency lists of `n` nodes joined by `edges`, each list reserved at
// its node's degree, counted first.
template <typename T>
std::vector<std::vector<size_t>> adjacencyOf(size_t n, const std::vector<MapperEdge<T>>& edges) {
    std::vector<std::vector<size_t>> lists;
    std::vector<size_t> degree;
    // Both per-node arrays are priced together and allocated under one guard.
    guardedAllocation(pricedBytes(n, sizeof(std::vector<size_t>) + sizeof(size_t), 0, 0), kAdjacency, [&] {
        lists.assign(n, {});
        degree.assign(n, 0);
    });
    SignalPoll poll(kPollItems);
    for (const auto& e : edges) {
        poll.step();
        // Edges naming a node outside 0..n-1 are dropped in both passes, so the degrees match the
        // pushes that follow.
        if (e.source >= n || e.target >= n) continue;
        ++degree[e.source];
        ++degree[e.target];
    }
    uint64_t bytes = 0;
    for (const size_t d : degree) bytes = saturatingAdd(bytes, heapBlockBytes(saturatingMul(d, sizeof(size_t))));
    guardedAllocation(bytes, kAdjacency, [&] {
        // Reserving exactly each degree means the filling pass below never grows a list.
        for (size_t i = 0; i < n; ++i) lists[i].reserve(degree[i]);
    });
    for (const auto& e : edges) {
        poll.step();
        if (e.source >= n || e.target >= n) continue;
        // Each edge is listed under both endpoints; an edge from a node to itself appears twice in
        // that node's list.
        lists[e.source].push_back(e.target);
        lists[e.target].push_back(e.source);
    }
    return lists;
}

}  // namespace

template <typename T>
void MapperGraph<T>::buildAdjacency() {
    adjacency = adjacencyOf(nodes.size(), edges);  // built aside: Ctrl-C leaves the lists as they were
}

template <typename T>
std::vector<MapperNode<T>> MapperAlgorithm<T>::buildNodes(std::span<const T> points, size_t dim,
                                                          const MapperCover& cover) const {
    // No nodes for zero-width points; this also keeps nodesOf from dividing by zero.
    if (dim == 0) return {};
    // Priced as every point of every set a node of its own, which is what
    // is built without a clusterer and the most any clustering makes; with
    // one, the largest set's scratch too.
    uint64_t members = 0, largest = 0;
    for (const auto& set : cover) {
        // Counts every membership, including a point that appears in several sets.
        members = saturatingAdd(members, set.size());
        largest = std::max<uint64_t>(largest, set.size());
    }
    // Per node: the node itself, a one-element point list and a dim-wide centroid.
    const uint64_t perNode = saturatingAdd(sizeof(MapperNode<T>) + heapBlockBytes(sizeof(size_t)),
                                           heapBlockBytes(saturatingMul(dim, sizeof(T))));
    uint64_t bytes = saturatingMul(members, perNode);
    if (config_.clusterer) {
        // Per point of a set: its gathered coordinates, its label and its grouped pair. These
        // buffers are reused from set to set, so only the largest set is priced.
        const uint64_t scratch =
            saturatingAdd(saturatingMul(dim, sizeof(T)), sizeof(int32_t) + sizeof(std::pair<int32_t, size_t>));
        bytes = saturatingAdd(bytes, saturatingMul(largest, scratch));
    }
    return guardedAllocation(bytes, kNodes, [&] { return nodesOf(points, dim, cover, members); });
}

template <typename T>
std::vector<MapperNode<T>> MapperAlgorithm<T>::nodesOf(std::span<const T> points, size_t dim, const MapperCover& cover,
                                                       uint64_t members) const {
    std::vector<MapperNode<T>> nodes;
    // Without a clusterer, members is an upper bound on the node count, reached when no set is
    // skipped.
    if (!config_.clusterer) nodes.reserve(static_cast<size_t>(members));
    const size_t available = points.size() / dim;
    // Ids run on across sets; within a clustered set, label L becomes id next_id + L.
    size_t next_id = 0;
    std::vector<int32_t> labels;
    std::vector<T> gathered;
    std::vector<std::pair<int32_t, size_t>> grouped;
    SignalPoll poll(kPollItems);
    for (const auto& set : cover) {
        uint64_t values = 0;
        // Also stores set.size() x dim in values when that product fits.
        if (set.empty() || set.size() > kInt32Max || mulOverflows(set.size(), dim, &values)) continue;
        // One point without a full row of coordinates drops the whole set.
        if (std::any_of(set.begin(), set.end(), [&](size_t p) { return p >= available; })) continue;

        if (!config_.clusterer) {
            // Every point its own cluster: label k is point k of the set.
            for (const size_t p : set) {
                poll.step();
                MapperNode<T> node;
                node.id = next_id++;
                node.point_indices.assign(1, p);
                node.centroid = nodeCentroid(points, dim, std::span<const size_t>(&p, 1));
                nodes.push_back(std::move(node));
            }
            continue;
        }

        poll.step(set.size());
        // Row k of gathered is point set[k], so the labels come back in set order.
        gathered.resize(static_cast<size_t>(values));
        for (size_t k = 0; k < set.size(); ++k)
            std::copy_n(points.data() + set[k] * dim, dim, gathered.data() + k * dim);
        labels = config_.clusterer->cluster(std::span<const T>(gathered), set.size(), dim);
        // A label count that does not match the set falls back to labels 0..size-1, so each point
        // becomes its own node, as it does without a clusterer.
        if (labels.size() != set.size()) {
            labels.resize(set.size());
            std::iota(labels.begin(), labels.end(), 0);
        }
        // Safe to dereference because empty sets were skipped. When every label is negative the
        // set yields no nodes and leaves next_id unchanged.
        const int32_t top = *std::max_element(labels.begin(), labels.end());
        if (top < 0) continue;

        // Members of label j are the points with that label, ascending; label
        // values without members still use up their id.
        grouped.clear();
        for (size_t k = 0; k < set.size(); ++k)
            if (labels[k] >= 0) grouped.emplace_back(labels[k], k);
        // The stable sort keeps set order within each label.
        std::stable_sort(grouped.begin(), grouped.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t g = 0; g < grouped.size();) {
            const int32_t label = grouped[g].first;
            MapperNode<T> node;
            // With labels {2, -1, 2, 0} and next_id 10, id 10 holds set[3] and id 12 holds set[0]
            // and set[2]. Id 11 goes unused, and next_id becomes 13.
            node.id = next_id + static_cast<size_t>(label);
            for (; g < grouped.size() && grouped[g].first == label; ++g)
                node.point_indices.push_back(set[grouped[g].second]);
            node.centroid = nodeCentroid(points, dim, std::span<const size_t>(node.point_indices));
            nodes.push_back(std::move(node));
        }
        next_id += static_cast<size_t>(top) + 1;
    }
    return nodes;
}

// Same edges, in the same (source, target) order, as comparing every pair of
// nodes through a hash set of the first node's points; the inverted index
// makes the cost follow the shared points rather than the square of the nodes.
template <typename T>
std::vector<MapperEdge<T>> MapperAlgorithm<T>::buildEdges(const std::vector<MapperNode<T>>& nodes) {
    std::vector<MapperEdge<T>> edges;
    const size_t n = nodes.size();
    if (n < 2) return edges;
    const PointIndex index(nodes);
    SignalPoll poll(kPollItems);
    // Counts node i's distinct points found in node j. Each entry is reset to zero after its edge
    // is made, so the array is all zeros again before the next i.
    std::vector<size_t> shared =
        guardedAllocation(pricedBytes(n, sizeof(size_t), 0, 0), kEdges, [&] { return std::vector<size_t>(n, 0); });
    std::vector<size_t> touched;
    std::vector<size_t> distinct;
    for (size_t i = 0; i < n; ++i) {
        const auto& own = nodes[i].point_indices;
        poll.step(own.size() + 1);
        // A point listed twice in node i counts once (set membership); a
        // point listed twice in node j counts twice, as the pairwise scan does.
        const std::vector<size_t>* points = &own;
        // A sorted list with no neighbouring equal values is already distinct and is used in
        // place.
        if (!std::is_sorted(own.begin(), own.end()) || std::adjacent_find(own.begin(), own.end()) != own.end()) {
            distinct = own;
            std::sort(distinct.begin(), distinct.end());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            points = &distinct;
        }
        touched.clear();
        for (const size_t p : *points) {
            const auto [first, last] = index.holders(p);
            for (const size_t* it = first; it != last; ++it) {
                const size_t j = *it;
                // Taking only j > i finds each pair once, with source < target, and skips node i
                // itself.
                if (j <= i) continue;
                if (shared[j]++ == 0) touched.push_back(j);
            }
        }
        // Targets go out ascending for each source.
        std::sort(touched.begin(), touched.end());
        for (const size_t j : touched) {
            // The weight divides by the smaller raw list size, duplicates included. Sizes 4 and 2
            // with one shared point give a weight of 0.5 and a count of 1.
            const size_t smaller = std::min(own.size(), nodes[j].point_indices.size());
            guardedRoomForOne(edges, kEdges);
            edges.push_back({i, j, static_cast<T>(shared[j]) / static_cast<T>(smaller), shared[j]});
            shared[j] = 0;
        }
    }
    return edges;
}

template <typename T>
std::vector<std::vector<size_t>> MapperAlgorithm<T>::connectedComponents(const MapperGraph<T>& graph) {
    const size_t n = graph.nodes.size();
    // The stored lists are trusted when their count matches the nodes, and
    // read in place: the search only reads them.
    std::vector<std::vector<size_t>> rebuilt;
    // Rebuilt from the edges only when the stored lists do not have one entry per node.
    if (graph.adjacency.size() != n) rebuilt = adjacencyOf(n, graph.edges);
    const std::vector<std::vector<size_t>>& adjacency = graph.adjacency.size() == n ? graph.adjacency : rebuilt;
    std::vector<std::vector<size_t>> components;
    std::vector<bool> visited(n, false);
    std::deque<size_t> queue;
    SignalPoll poll(kPollItems);
    // A breadth-first search is started from each unvisited node in index order. Components come
    // out ordered by their smallest node, with members in visiting order, and a node with no edges
    // forms a component on its own.
    for (size_t s = 0; s < n; ++s) {
        if (visited[s]) continue;
        std::vector<size_t> component;
        // Marking on enqueue puts each node in the queue once.
        visited[s] = true;
        queue.push_back(s);
        while (!queue.empty()) {
            const size_t x = queue.front();
            queue.pop_front();
            poll.step(adjacency[x].size() + 1);
            component.push_back(x);
            for (const size_t y : adjacency[x]) {
                // Neighbour indices outside the nodes are ignored.
                if (y >= n || visited[y]) continue;
                visited[y] = true;
                queue.push_back(y);
            }
        }
        components.push_back(std::move(component));
    }
    return components;
}

template <typename T>
typename MapperAlgorithm<T>::Result MapperAlgorithm<T>::compute(std::span<const T> points, size_t n_points,
                                                                size_t dim) const {
    Result result;
    // Returns an empty graph, adding zero node and edge counts when metadata is requested.
    auto earlyExit = [&]() -> Result {
        if (config_.compute_meta) {
            result.metadata["n_points"] = static_cast<T>(n_points);
            result.metadata["n_nodes"] = T(0);
            result.metadata["n_edges"] = T(0);
        }
        return std::move(result);
    };
    uint64_t count = 0;
    // An empty, zero-width, overflowing or too-short input returns the empty result instead of
    // failing. For example, 10 points of dim 3 need 30 values, so 29 exit here.
    if (n_points == 0 || dim == 0 || mulOverflows(n_points, dim, &count) || points.size() < count) return earlyExit();
    count = checkedMultiply(n_points, dim, "mapper point cloud");
    checkFiniteSpan(points, count, "mapper point cloud");

    result.filter_values = computeFilter(points, n_points, dim);
    int32_t m = 1;
    if (!result.filter_values.empty()) {
        // Filter values per point give the filter's width: 20 values for 10 points give m = 2.
        // Fewer values than points give 0, and m stays 1.
        const size_t per_point = result.filter_values.size() / n_points;
        if (per_point > kInt32Max) return earlyExit();
        m = per_point == 0 ? 1 : static_cast<int32_t>(per_point);
    }

    result.cover_sets = buildCover(config_.cover_resolution, config_.cover_overlap,
                                   std::span<const T>(result.filter_values), n_points, m);
    // Edges are computed from the nodes, and the adjacency from both, so the order of these three
    // steps matters.
    result.graph.nodes = buildNodes(points, dim, result.cover_sets);
    result.graph.edges = buildEdges(result.graph.nodes);
    result.graph.buildAdjacency();
    if (config_.compute_meta) {
        result.metadata["n_points"] = static_cast<T>(n_points);
        result.metadata["n_nodes"] = static_cast<T>(result.graph.nodes.size());
        result.metadata["n_edges"] = static_cast<T>(result.graph.edges.size());
    }
    return result;
}

// The float and double forms are the only ones this file instantiates.
template std::vector<float> nodeCentroid<float>(std::span<const float>, size_t, std::span<const size_t>);
template std::vector<double> nodeCentroid<double>(std::span<const double>, size_t, std::span<const size_t>);
template struct MapperGraph<float>;
template struct MapperGraph<double>;
template MapperAlgorithm<float>::Result MapperAlgorithm<float>::compute(std::span<const float>, size_t, size_t) const;
template MapperAlgorithm<double>::Result MapperAlgorithm<double>::compute(std::span<const double>, size_t,
                                                                          size_t) const;
template std::vector<MapperNode<float>> MapperAlgorithm<float>::buildNodes(std::span<const float>, size_t,
                                                                           const MapperCover&) const;
template std::vector<MapperNode<double>> MapperAlgorithm<double>::buildNodes(std::span<const double>, size_t,
                                                                             const MapperCover&) const;
template std::vector<MapperEdge<float>> MapperAlgorithm<float>::buildEdges(const std::vector<MapperNode<float>>&);
template std::vector<MapperEdge<double>> MapperAlgorithm<double>::buildEdges(const std::vector<MapperNode<double>>&);
template std::vector<std::vector<size_t>> MapperAlgorithm<float>::connectedComponents(const MapperGraph<float>&);
template std::vector<std::vector<size_t>> MapperAlgorithm<double>::connectedComponents(const MapperGraph<double>&);

}  // namespace kavil::algorithms
