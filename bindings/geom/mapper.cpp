// MapperAlgorithmF / MapperAlgorithmD and their record classes.
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/constructed_class.hpp"
#include "common/item_list.hpp"
#include "common/number_lists.hpp"
#include "common/point_matrix.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "geom/groups.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/algorithms/mapper.hpp"

namespace kavil::bindings {

namespace {

using algorithms::MapperAlgorithm;
using algorithms::MapperEdge;
using algorithms::MapperGraph;
using algorithms::MapperNode;

// 65,536 positions between two asks for signals.
constexpr uint64_t kAnswerEveryPositions = uint64_t{1} << 16;  // positions listed between two asks for signals

// The components as lists of node positions.  Millions of them take a second
// to build, so Ctrl-C is answered between two lists, as Python answers it
// between bytecodes; every list is whole whenever the handler runs.
py::typing::List<py::typing::List<int>> componentLists(const std::vector<std::vector<size_t>>& components) {
    // The label reported when pricing or converting fails.
    constexpr std::string_view kWhat = "the Mapper component list";
    uint64_t positions = 0;
    // The total count of positions, so the whole output is priced before any Python object is
    // made.
    for (const auto& component : components) positions += component.size();
    // The total is priced as `positions` ints held in `components.size()` lists.
    return guardedConversion(kWhat, pricedBytes(0, 0, positions, components.size()), [&] {
        py::typing::List<py::typing::List<int>> out;
        PythonSignalPoll poll(kAnswerEveryPositions);
        for (const auto& component : components) {
            // A list of exactly the right length, whose slots are filled below with
            // PyList_SET_ITEM. Stealing the new reference makes `list` its only owner, so a throw
            // further on releases it.
            const auto list = py::reinterpret_steal<py::list>(PyList_New(static_cast<py::ssize_t>(component.size())));
            if (!list) throw py::error_already_set();
            for (size_t k = 0; k < component.size(); ++k) {
                // A failed int creation raises the Python error; the partly filled list is then
                // released by `list`.
                PyObject* position = PyLong_FromSize_t(component[k]);
                if (position == nullptr) throw py::error_already_set();
                // PyList_SET_ITEM takes over the reference to `position`, so it is not released
                // here.
                PyList_SET_ITEM(list.ptr(), static_cast<py::ssize_t>(k), position);
            }
            // append adds its own reference to the list, so `out` keeps it after `list` goes out
            // of scope.
            out.append(list);
            // The + 1 makes every component count, even an empty one. A million empty components
            // still give about 15 asks, one for every 65,536 lists.
            poll.step(component.size() + 1);
        }
        return out;
    });
}

// What a node copied from Python holds beyond its record: its two lists.
template <typename T>
struct NodeHeld {
    // With 8-byte size_t, a node of 10 point indices and a 3-value float centroid counts
    // heapBlockBytes(80) + heapBlockBytes(12).
    uint64_t operator()(const MapperNode<T>& node) const noexcept {
        return heapBlockBytes(node.point_indices.size() * sizeof(size_t)) +
               heapBlockBytes(node.centroid.size() * sizeof(T));
    }
};

// Registers the node, edge, graph, result and config classes and the algorithm for one element
// type, each named from `name`.
template <typename T>
void bindMapperAlgorithm(py::module_& m, const char* name) {
    using Algorithm = MapperAlgorithm<T>;
    using Node = MapperNode<T>;
    using Edge = MapperEdge<T>;
    using Graph = MapperGraph<T>;
    using Config = typename Algorithm::Config;
    using Result = typename Algorithm::Result;
    const std::string suffix(name);

    auto node = constructedClass<Node>(m, ("MapperNode" + suffix).c_str());
    node.def_readwrite("id", &Node::id);
    // point_indices and centroid go through defNumberField, not def_readwrite.
    defNumberField(node, "point_indices", &Node::point_indices);
    defNumberField(node, "centroid", &Node::centroid).def("size", &Node::size);

    constructedClass<Edge>(m, ("MapperEdge" + suffix).c_str())
        .def_readwrite("source", &Edge::source)
        .def_readwrite("target", &Edge::target)
        .def_readwrite("weight", &Edge::weight)
        .def_readwrite("overlap_size", &Edge::overlap_size);

    // Lists of records are handed out as copies: a reference into the vector
    // would dangle once a later assignment reallocates it.
    auto graph = constructedClass<Graph>(m, ("MapperGraph" + suffix).c_str());
    // The nodes setter prices each incoming node's two lists with NodeHeld, while edges are priced
    // with NothingHeld.
    graph
        .def_property(
            "nodes",
            [what = readingField(graph, "nodes")](const Graph& g) { return pricedCopy(g.nodes, what, NodeHeld<T>{}); },
            [](Graph& g, ItemList<Node, NodeHeld<T>> nodes) { g.nodes = std::move(nodes.values); })
        .def_property(
            "edges",
            [what = readingField(graph, "edges")](const Graph& g) { return pricedCopy(g.edges, what, NothingHeld{}); },
            [](Graph& g, ItemList<Edge> edges) { g.edges = std::move(edges.values); })
        .def("n_nodes", &Graph::numNodes)
        .def("n_edges", &Graph::numEdges)
        .def("build_adjacency", [](Graph& g) { answeringSignals([&] { g.buildAdjacency(); }); });

    auto result = constructedClass<Result>(m, ("MapperResult" + suffix).c_str());
    // Unlike nodes and edges, graph uses pybind11's def_readwrite, whose getter returns a
    // reference into the result that keeps the result alive.
    result.def_readwrite("graph", &Result::graph);
    defNumberField(result, "filter_values", &Result::filter_values);
    defNumberField(result, "cover_sets", &Result::cover_sets);
    // Metadata is read and written through defPricedField.
    defPricedField(result, "metadata", &Result::metadata);

    const std::string configName = "MapperConfig" + suffix;
    constructedClass<Config>(m, configName.c_str())
        .def(py::init<>())
        .def_readwrite("cover_resolution", &Config::cover_resolution)
        .def_readwrite("cover_overlap", &Config::cover_overlap)
        .def_readwrite("return_graph", &Config::return_graph)
        .def_readwrite("compute_meta", &Config::compute_meta);

    constructedClass<Algorithm>(m, name)
        .def(py::init<const Config&>(), py::arg_v("config", Config(), (configName + "()").c_str()))
        .def(
            "compute",
            [](const Algorithm& self, ArrayArg<T> point_cloud, size_t n_points, size_t dim) {
                // No result size is passed, so only the point cloud's checks and copy are priced
                // before the computation.
                const auto view =
                    takePointMatrix<T>(std::move(point_cloud), "point_cloud", kStatedPointChecks, {{n_points, dim}});
                // A handler that returns makes the mapper computation run again on the same view.
                return answeringSignals([&] { return self.compute(view.span(), n_points, dim); });
            },
            py::arg("point_cloud"), py::arg("n_points"), py::arg("dim"), "Run mapper algorithm on point cloud")
        .def_static(
            "connected_components",
            [](const Graph& graph) {
                // The components are found under answeringSignals. They are converted afterwards,
                // outside it, so a Ctrl-C during conversion goes through PythonSignalPoll, whose
                // handler exception propagates and does not restart the computation.
                return componentLists(answeringSignals([&] { return Algorithm::connectedComponents(graph); }));
            },
            py::arg("graph"), "Find connected components of mapper graph");
}

}  // namespace

// Registers the float types before the double types.
void bindMapperGroups(py::module_& m) {
    bindMapperAlgorithm<float>(m, "MapperAlgorithmF");
    bindMapperAlgorithm<double>(m, "MapperAlgorithmD");
}

}  // namespace kavil::bindings
