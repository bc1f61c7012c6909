"""Mapper classes of kavil_geom: known answers, a reference Mapper, input checks."""
import math
import textwrap

import numpy as np
import pytest

import kavil_geom as kg
from conftest import needs, run_python

PRECISIONS = [
    pytest.param(kg.MapperAlgorithmF, kg.MapperConfigMapperAlgorithmF, np.float32, id="F"),
    pytest.param(kg.MapperAlgorithmD, kg.MapperConfigMapperAlgorithmD, np.float64, id="D"),
]


def ten_points(dtype):
    return np.array([[i, 0] for i in range(10)], dtype=dtype)


@pytest.mark.parametrize("Algo, Config, dtype", PRECISIONS)
def test_ten_point_known_answer(Algo, Config, dtype):
    result = Algo().compute(ten_points(dtype), 10, 2)
    assert result.cover_sets == [[0, 1], [1, 2], [2], [3], [4], [5], [6], [7], [7, 8], [8, 9]]
    assert result.filter_values == list(range(10))
    nodes = result.graph.nodes
    assert [n.id for n in nodes] == list(range(14))
    assert [n.point_indices for n in nodes] == [[p] for p in [0, 1, 1, 2, 2, 3, 4, 5, 6, 7, 7, 8, 8, 9]]
    assert [n.centroid for n in nodes] == [[float(n.point_indices[0]), 0.0] for n in nodes]
    assert [n.size() for n in nodes] == [1] * 14
    edges = [(e.source, e.target, e.weight, e.overlap_size) for e in result.graph.edges]
    assert edges == [(1, 2, 1.0, 1), (3, 4, 1.0, 1), (9, 10, 1.0, 1), (11, 12, 1.0, 1)]
    assert result.graph.n_nodes() == 14 and result.graph.n_edges() == 4
    assert result.metadata == {"n_points": 10.0, "n_nodes": 14.0, "n_edges": 4.0}
    assert Algo.connected_components(result.graph) == [
        [0], [1, 2], [3, 4], [5], [6], [7], [8], [9, 10], [11, 12], [13]]


@pytest.mark.parametrize("Algo, Config, dtype", PRECISIONS)
def test_settings_that_do_not_change_the_graph(Algo, Config, dtype):
    plain = Algo().compute(ten_points(dtype), 10, 2)
    config = Config()
    config.return_graph = False
    same = Algo(config).compute(ten_points(dtype), 10, 2)
    assert same.cover_sets == plain.cover_sets and same.metadata == plain.metadata
    config.compute_meta = False
    quiet = Algo(config).compute(ten_points(dtype), 10, 2)
    assert quiet.metadata == {} and quiet.graph.n_nodes() == 14
    # A flat buffer of n * dim values is the same cloud.
    flat = Algo().compute(ten_points(dtype).ravel(), 10, 2)
    assert flat.cover_sets == plain.cover_sets


def test_config_defaults_and_copy_on_construction():
    config = kg.MapperConfigMapperAlgorithmF()
    assert (config.cover_resolution, config.cover_overlap, config.return_graph, config.compute_meta) == (
        10, 0.25, True, True)
    algo = kg.MapperAlgorithmF(config)
    config.cover_resolution = 1
    # The algorithm kept its own copy: still ten intervals.
    assert len(algo.compute(ten_points(np.float32), 10, 2).cover_sets) == 10
    assert len(kg.MapperAlgorithmF(config).compute(ten_points(np.float32), 10, 2).cover_sets) == 1


def test_array_is_converted_to_the_class_precision():
    # 0.1 + 1e-9 differs from 0.1 in double but not in float.
    cloud = np.array([[0.1], [0.1 + 1e-9], [5.0]])
    f = kg.MapperAlgorithmF().compute(cloud, 3, 1)
    d = kg.MapperAlgorithmD().compute(cloud, 3, 1)
    assert f.filter_values[0] == f.filter_values[1] == float(np.float32(0.1))
    assert d.filter_values[:2] == [0.1, 0.1 + 1e-9]


def test_top_value_is_kept_in_float():
    # Rounding ends the last float interval just below 3.3; the point still
    # lands in a cover set (and so in the graph).
    config = kg.MapperConfigMapperAlgorithmF()
    config.cover_overlap = 0.0
    result = kg.MapperAlgorithmF(config).compute(np.array([[1.1], [3.3]], dtype=np.float32), 2, 1)
    assert result.cover_sets == [[0], [1]]
    assert [n.point_indices for n in result.graph.nodes] == [[0], [1]]


@pytest.mark.parametrize("Algo, Config, dtype", PRECISIONS)
@pytest.mark.parametrize(
    "cloud, n, dim, message",
    [
        (np.zeros((2, 2)), 0, 2, "point_cloud row count must be positive"),
        (np.zeros((2, 2)), 2, 0, "point_cloud dimension must be positive"),
        (np.zeros((2, 2)), 2**40, 2**40, "point_cloud shape overflows size_t"),
        (np.zeros((2, 2, 1)), 2, 2, "point_cloud must be a rank-1 flat or rank-2 array"),
        (np.zeros(5), 2, 2, "point_cloud size must equal rows * dim"),
        (np.zeros((1, 4)), 2, 2, "point_cloud shape must match rows and dim"),
        (np.array([[0.0, 1.0], [np.nan, 2.0]]), 2, 2, "point_cloud must contain only finite values"),
        (np.array([[0.0, np.inf]]), 1, 2, "point_cloud must contain only finite values"),
    ],
)
def test_point_cloud_errors(Algo, Config, dtype, cloud, n, dim, message):
    with pytest.raises(ValueError) as err:
        Algo().compute(cloud.astype(dtype), n, dim)
    assert str(err.value) == message


def test_float64_beyond_float_range_is_rejected_after_conversion():
    with np.errstate(over="ignore"), pytest.raises(ValueError, match="^point_cloud must contain only finite values$"):
        kg.MapperAlgorithmF().compute(np.array([[1e300, 0.0]]), 1, 2)


@pytest.mark.parametrize("Algo, Config, dtype", PRECISIONS)
def test_nan_overlap_and_cover_overflow(Algo, Config, dtype):
    config = Config()
    config.cover_overlap = float("nan")
    with pytest.raises(ValueError, match="^cover overlap must be finite$"):
        Algo(config).compute(ten_points(dtype), 10, 2)
    assert math.isnan(config.cover_overlap)
    top = float(np.finfo(dtype).max) * 0.999
    with pytest.raises(OverflowError, match="^cover interval end overflowed$"):
        Algo().compute(np.array([[0.0], [top]], dtype=dtype), 2, 1)
    with pytest.raises(OverflowError, match="^cover range overflowed$"):
        Algo().compute(np.array([[-top], [top]], dtype=dtype), 2, 1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: kg.MapperAlgorithmF().compute(np.zeros((2, 2), np.float32), -1, 2),
        lambda: kg.MapperAlgorithmF(None),
        lambda: kg.MapperAlgorithmD.connected_components(kg.MapperAlgorithmF().compute(ten_points(np.float32), 10, 2).graph),
        lambda: setattr(kg.MapperConfigMapperAlgorithmF(), "cover_resolution", 2**31),
        lambda: kg.MapperNodeMapperAlgorithmF(),
        lambda: kg.MapperEdgeMapperAlgorithmD(),
        lambda: kg.MapperGraphMapperAlgorithmF(),
        lambda: kg.MapperResultMapperAlgorithmD(),
    ],
)
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_class_names():
    for suffix in ("MapperAlgorithmF", "MapperAlgorithmD"):
        for base in ("MapperNode", "MapperEdge", "MapperGraph", "MapperResult", "MapperConfig"):
            assert hasattr(kg, base + suffix)
    assert not hasattr(kg.MapperGraphMapperAlgorithmF, "adjacency")


def test_stale_adjacency_decides_components():
    graph = kg.MapperAlgorithmD().compute(ten_points(np.float64), 10, 2).graph
    graph.edges = []
    # The adjacency built by compute still has one list per node.
    assert kg.MapperAlgorithmD.connected_components(graph)[1] == [1, 2]
    graph.build_adjacency()
    assert kg.MapperAlgorithmD.connected_components(graph) == [[i] for i in range(14)]
    # Fewer nodes than adjacency lists: rebuilt from the (empty) edges.
    graph.nodes = graph.nodes[:3]
    assert kg.MapperAlgorithmD.connected_components(graph) == [[0], [1], [2]]


def test_record_fields_are_writable_and_lists_are_copies():
    result = kg.MapperAlgorithmF().compute(ten_points(np.float32), 10, 2)
    graph = result.graph
    nodes = graph.nodes
    nodes[0].point_indices = [5]
    assert graph.nodes[0].point_indices == [0]  # the list was a copy
    node = graph.nodes[3]
    node.id = 99
    node.centroid = [1.5, 2.5]
    graph.nodes = [node]
    assert graph.n_nodes() == 1 and graph.nodes[0].id == 99 and graph.nodes[0].centroid == [1.5, 2.5]
    # The graph field refers into the result.
    assert result.graph.n_nodes() == 1
    result.metadata = {"x": 1.0}
    assert result.metadata == {"x": 1.0}


def test_use_after_reassignment_does_not_crash():
    code = textwrap.dedent(
        """
        import gc
        import numpy as np
        import kavil_geom as kg
        for Algo, dt in ((kg.MapperAlgorithmF, np.float32), (kg.MapperAlgorithmD, np.float64)):
            pts = np.array([[i, 0] for i in range(10)], dtype=dt)
            result = Algo().compute(pts, 10, 2)
            node = result.graph.nodes[5]
            edge = result.graph.edges[2]
            result.graph.nodes = []
            result.graph.edges = []
            gc.collect()
            filler = [list(range(50)) for _ in range(2000)]
            assert node.point_indices == [3] and node.id == 5 and node.centroid == [3.0, 0.0]
            assert (edge.source, edge.target, edge.overlap_size) == (9, 10, 1)
            graph = result.graph
            del result
            gc.collect()
            assert graph.n_nodes() == 0
        print("ok")
        """
    )
    out = run_python(code, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


MAPPER_STEPS = ("the Mapper filter's output", "the Mapper cover", "the Mapper node list", "the Mapper edge list",
                "the Mapper graph's adjacency")


@pytest.mark.parametrize("n, resolution, overlap", [
    (3_000_000, 10, 0.25),
    (3_000_000, 10**8, 0.5),  # more intervals than points: the cover is sorted
    (1_000_000, 10, 0.95),
])
def test_working_arrays_that_do_not_fit_are_refused_by_name(n, resolution, overlap):
    # 400 MiB beyond what the interpreter holds with the points: the graph
    # of a million points or more (over 120 bytes a node) cannot be built.
    out = run_python(
        f"""
        import resource
        import numpy as np
        import kavil_geom as kg
        config = kg.MapperConfigMapperAlgorithmD()
        config.cover_resolution, config.cover_overlap = {resolution}, {overlap}
        mapper = kg.MapperAlgorithmD(config)
        points = np.random.default_rng(0).random(({n}, 3))
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (400 << 20), used + (400 << 20)))
        try:
            mapper.compute(points, {n}, 3)
            print("computed")
        except MemoryError as e:
            print(e)
        print(mapper.compute(points[:2], 2, 3).graph.n_nodes())
        """,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    message, nodes = out.stdout.splitlines()
    assert needs(*MAPPER_STEPS).fullmatch(message), message
    assert nodes == "2"


def test_component_lists_that_do_not_fit_are_refused_by_name():
    # A million single-point nodes make a million components: their Python
    # lists (over 120 bytes a node) do not fit in 100 MiB, the search does.
    out = run_python(
        """
        import resource
        import numpy as np
        import kavil_geom as kg
        n = 1_000_000
        graph = kg.MapperAlgorithmD(kg.MapperConfigMapperAlgorithmD()).compute(
            np.random.default_rng(0).random((n, 3)), n, 3).graph
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (100 << 20), used + (100 << 20)))
        try:
            kg.MapperAlgorithmD.connected_components(graph)
            print("computed")
        except MemoryError as e:
            print(e)
        small = kg.MapperAlgorithmD(kg.MapperConfigMapperAlgorithmD()).compute(np.zeros((2, 3)), 2, 3).graph
        print(sorted(map(sorted, kg.MapperAlgorithmD.connected_components(small))))
        """,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    message, components = out.stdout.splitlines()
    assert needs("the Mapper component list").fullmatch(message), message
    assert components == "[[0], [1]]"  # single-point nodes, no shared point


# --- an independent Mapper, written from the definition -------------------

def reference_mapper(points, resolution, overlap, dtype):
    """Scan every interval for every value; all arithmetic in the class precision."""
    T = dtype
    n, dim = points.shape
    values = [T(points[i, 0]) for i in range(n)]
    r = max(resolution, 1)
    o = T(min(max(overlap, 0.0), 0.95))
    eps = T(1e-6) if T is np.float32 else T(1e-10)
    lo, hi = min(values), max(values)
    rng = T(hi - lo)
    if rng < eps:
        cover = [list(range(n))]
    else:
        size = T(rng / T(r))
        ov = T(size * o)
        sets = {}
        for i, v in enumerate(values):
            hits = [k for k in range(r)
                    if T(T(T(k) * size) + lo) - ov <= v <= T(T(T(k + 1) * size) + lo) + ov]
            if not hits:
                t = T(T(v - lo) / max(eps, size))
                hits = [r - 1 if t >= T(r - 1) else (int(t) if t > 0 else 0)]
            for k in hits:
                sets.setdefault(k, []).append(i)
        cover = [sets[k] for k in sorted(sets)]
    members = [p for s in cover for p in s]
    centroids = [[float(T(T(0) + T(points[p, c])) / T(1)) for c in range(dim)] for p in members]
    edges = []
    for i in range(len(members)):
        for j in range(i + 1, len(members)):
            if members[i] == members[j]:
                edges.append((i, j, 1.0, 1))
    adjacency = [[] for _ in members]
    for a, b, _, _ in edges:
        adjacency[a].append(b)
        adjacency[b].append(a)
    seen, components = set(), []
    for s in range(len(members)):
        if s in seen:
            continue
        seen.add(s)
        order, queue = [], [s]
        while queue:
            x = queue.pop(0)
            order.append(x)
            for y in adjacency[x]:
                if y not in seen:
                    seen.add(y)
                    queue.append(y)
        components.append(order)
    return cover, members, centroids, edges, components


@pytest.mark.parametrize("Algo, Config, dtype", PRECISIONS)
@pytest.mark.parametrize("seed", range(6))
def test_matches_reference_mapper_on_random_clouds(Algo, Config, dtype, seed):
    rng = np.random.default_rng(seed)
    for trial in range(8):
        n = int(rng.integers(1, 60))
        dim = int(rng.integers(1, 4))
        points = rng.normal(size=(n, dim)) * 10.0 ** rng.integers(-3, 4)
        if trial % 3 == 0:
            points = np.round(points * 4) / 4  # repeated values, many on interval ends
        points = points.astype(dtype)
        resolution = int(rng.choice([-1, 1, 2, 3, 7, 10, 20]))
        overlap = float(rng.choice([-0.5, 0.0, 0.1, 0.25, 0.3, 0.95, 2.0]))
        config = Config()
        config.cover_resolution = resolution
        config.cover_overlap = overlap
        result = Algo(config).compute(points, n, dim)
        cover, members, centroids, edges, components = reference_mapper(points, resolution, overlap, dtype)
        assert result.cover_sets == cover
        nodes = result.graph.nodes
        assert [nd.id for nd in nodes] == list(range(len(members)))
        assert [nd.point_indices for nd in nodes] == [[p] for p in members]
        assert [nd.centroid for nd in nodes] == centroids
        assert [(e.source, e.target, e.weight, e.overlap_size) for e in result.graph.edges] == edges
        assert Algo.connected_components(result.graph) == components
        assert result.metadata == {"n_points": float(n), "n_nodes": float(len(members)),
                                   "n_edges": float(len(edges))}
