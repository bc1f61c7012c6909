"""update_persistence: event parsing, the event-driven complex and its diagram."""
import itertools
import math
import random

import numpy as np
import pytest

import kavil_persist as kp

INF = math.inf
TRIANGLE_BOUNDARY = [("add", [0]), ("add", [1]), ("add", [2]),
                     ("add", [0, 1]), ("add", [0, 2]), ("add", [1, 2])]
FACES_FIRST = "persistence event stream must add simplex faces before cofaces"
MALFORMED = "persistence event simplex must be non-empty and non-negative"


def options(**fields):
    o = kp.PersistenceOptions()
    for k, v in fields.items():
        setattr(o, k, v)
    return o


@pytest.mark.parametrize(
    "events, pairs, betti, operations",
    [
        ([], [], [0], 0),
        ([("add", [0])], [(0.0, INF, 0)], [1], 0),
        ([("add", [0]), ("add", [1]), ("add", [0, 1])], [(0.0, 1.0, 0), (0.0, INF, 0)], [1], 0),
        (TRIANGLE_BOUNDARY, [(0.0, 1.0, 0), (0.0, 1.0, 0), (0.0, INF, 0), (1.0, INF, 1)], [1, 1], 2),
        (TRIANGLE_BOUNDARY + [("add", [0, 1, 2])],
         [(0.0, 1.0, 0), (0.0, 1.0, 0), (0.0, INF, 0), (1.0, 2.0, 1)], [1, 0], 2),
        # A repeated vertex collapses: [1, 0, 1] is the edge [0, 1].
        ([("add", [0]), ("add", [1]), ("add", [1, 0, 1])], [(0.0, 1.0, 0), (0.0, INF, 0)], [1], 0),
        # No-op removals: a face with a coface, a vertex never added, a second add.
        ([("add", [0]), ("add", [1]), ("add", [0, 1]), ("remove", [0]), ("remove", [7]), ("add", [0, 1])],
         [(0.0, 1.0, 0), (0.0, INF, 0)], [1], 0),
        ([("add", [0]), ("add", [1]), ("add", [0, 1]), ("remove", [0, 1]), ("remove", [0])],
         [(0.0, INF, 0)], [1], 0),
    ],
    ids=["empty", "vertex", "edge", "hollow_triangle", "filled_triangle", "canonical_form", "no_op_removals",
         "remove_edge_then_vertex"],
)
def test_event_streams(events, pairs, betti, operations):
    out = kp.update_persistence(events)
    assert sorted(out["pairs"]) == sorted(pairs)
    assert [p[2] for p in out["pairs"]] == sorted(p[2] for p in out["pairs"])  # grouped by dimension
    assert out["betti_numbers"] == betti
    d = out["diagnostics"]
    assert d["pairs"] == len(pairs)
    assert d["operations"] == operations
    assert d["memory_bytes"] == 32 * (len(events) + len(pairs))
    assert (d["backend"], d["mode"], d["approximation_applied"], d["approximation_tolerance"]) == (0, 0, False, 1e-12)
    assert list(out) == ["pairs", "betti_numbers", "diagnostics"]


def test_backend_is_never_reported_and_max_dim_limits_pairs():
    out = kp.update_persistence(TRIANGLE_BOUNDARY, options(backend=kp.CUDA_HYBRID, max_dim=0))
    assert out["diagnostics"]["backend"] == 0
    assert sorted(out["pairs"]) == [(0.0, 1.0, 0), (0.0, 1.0, 0), (0.0, INF, 0)]
    assert out["betti_numbers"] == [1]


def test_approx_mode_drops_finite_pairs_strictly_below_the_tolerance():
    out = kp.update_persistence(TRIANGLE_BOUNDARY, options(mode=kp.APPROX, error_tolerance=1.5))
    assert sorted(out["pairs"]) == [(0.0, INF, 0), (1.0, INF, 1)]
    assert out["diagnostics"]["approximation_applied"] is True
    assert out["diagnostics"]["mode"] == 1
    assert out["diagnostics"]["approximation_tolerance"] == 1.5
    kept = kp.update_persistence(TRIANGLE_BOUNDARY, options(mode=kp.APPROX, error_tolerance=1.0))
    assert len(kept["pairs"]) == 4  # lifetime exactly 1 is kept


def _gen(items):
    yield from items


@pytest.mark.parametrize(
    "events",
    [
        [["add", [0]], ["add", [1]], ["add", [0, 1]]],                     # lists instead of tuples
        [(b"add", (0,)), (bytearray(b"add"), {1}), ("add", {0: 0, 1: 1}.keys())],
        (e for e in [("add", [0]), ("add", [1]), ("add", _gen([1, 0]))]),  # generators
        [("add", np.array([0])), ("add", np.array([1], dtype=np.int16)), ("add", np.array([1, 0], dtype=np.int64))],
        [("add", [np.int64(0)]), ("add", range(1, 2)), ("add", frozenset([0, 1]))],
    ],
    ids=["lists", "bytes_sets_views", "generators", "numpy_arrays", "index_objects"],
)
def test_accepted_event_forms(events):
    out = kp.update_persistence(events)
    assert sorted(out["pairs"]) == [(0.0, 1.0, 0), (0.0, INF, 0)]


class NotIterable:
    pass


def _raising():
    yield ("add", [0])
    raise KeyError("from the iterator")


class Vertex:
    """A vertex number whose __index__ raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


@pytest.mark.parametrize(
    "events, exc, message",
    [
        (NotIterable(), TypeError, None),
        (5, TypeError, None),
        ([5], TypeError, None),                                        # an item that is not a sequence
        ([("add",)], ValueError, "each event must be a tuple: (type, simplex)"),
        ([("add", [0], 1)], ValueError, "each event must be a tuple: (type, simplex)"),
        ([("insert", [0])], ValueError, "event type must be 'add' or 'remove'"),
        ([("ADD", [0])], ValueError, "event type must be 'add' or 'remove'"),
        ([(0, [0])], RuntimeError, None),                              # type not a string
        ([("add", [0.0])], RuntimeError, None),                        # floats are never vertices
        ([("add", [np.float32(1.0)])], RuntimeError, None),
        ([("add", [2**31])], RuntimeError, None),                      # outside int32
        ([("add", "01")], RuntimeError, None),                         # a string is not a simplex
        ([("add", 3)], RuntimeError, None),
        ([("add", [])], RuntimeError, MALFORMED),
        ([("add", [-1])], RuntimeError, MALFORMED),
        ([("remove", [0, -4])], RuntimeError, MALFORMED),
        ([("add", [0, 1])], RuntimeError, FACES_FIRST),
        ([("add", [0]), ("add", [1]), ("add", [2]), ("add", [0, 1]), ("add", [0, 1, 2])], RuntimeError, FACES_FIRST),
        # The parse finishes before any event is applied: the bad type wins over the missing faces.
        ([("add", [0, 1]), ("bogus", [0])], ValueError, "event type must be 'add' or 'remove'"),
        (_raising(), KeyError, "from the iterator"),
        # An __index__ that fails to convert refuses the vertex; any other error is its own.
        ([("add", [Vertex(OverflowError("too far"))])], RuntimeError, "int32 vertex numbers"),
        ([("add", [Vertex(KeyboardInterrupt())])], KeyboardInterrupt, None),
        ([("add", [Vertex(MemoryError("the vertex's own"))])], MemoryError, "the vertex's own"),
    ],
)
def test_event_errors(events, exc, message):
    with pytest.raises(exc) as info:
        kp.update_persistence(events)
    if message is not None:
        assert message in str(info.value)


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"max_radius": -0.5}, "max_radius must be finite and non-negative (inf allowed)"),
        ({"max_radius": math.nan}, "max_radius must be finite and non-negative (inf allowed)"),
        ({"error_tolerance": -1e-3}, "error_tolerance must be finite and non-negative"),
    ],
)
def test_options_are_checked_before_the_events(fields, message):
    with pytest.raises(ValueError) as info:
        kp.update_persistence([("bogus",)], options(**fields))
    assert str(info.value) == message
    # An infinite radius is allowed and changes nothing here.
    assert kp.update_persistence([("add", [0])], options(max_radius=INF))["betti_numbers"] == [1]


def test_options_must_be_persistence_options():
    with pytest.raises(TypeError):
        kp.update_persistence([], options=object())


def _float_then_error():
    yield 0
    yield 1.5
    raise KeyError("on the way out")


def test_a_generator_simplex_refused_is_drained_as_gathering_it_would():
    """Its vertices are read as it yields them, but a refused one leaves it
    exhausted and an error it raises on the way out wins, as when the list
    conversion gathers it first."""
    rest = (v for v in [0, 1.5, 2, 3])
    with pytest.raises(RuntimeError, match="int32 vertex numbers"):
        kp.update_persistence([("add", rest)])
    assert list(rest) == []
    with pytest.raises(KeyError, match="on the way out"):
        kp.update_persistence([("add", _float_then_error())])


def test_huge_simplex_fails_fast_at_its_first_missing_facet():
    # Only one facet is built and looked up; materialising all of them would need ~40 GB.
    with pytest.raises(RuntimeError, match="faces before cofaces"):
        kp.update_persistence([("add", [0]), ("add", list(range(100000)))])


# --- property: random valid streams against ranks over GF(2) ----------------------------

def gf2_rank(matrix):
    m = matrix.copy() % 2
    rank = 0
    rows, cols = m.shape
    for c in range(cols):
        pivot = next((r for r in range(rank, rows) if m[r, c]), None)
        if pivot is None:
            continue
        m[[rank, pivot]] = m[[pivot, rank]]
        for r in range(rows):
            if r != rank and m[r, c]:
                m[r] ^= m[rank]
        rank += 1
    return rank


def diagram_from_ranks(complex_, max_dim):
    """With filtration = dimension, every finite pair in dimension d is (d, d+1): their number is the
    rank of the boundary map from dimension d+1, and the essential classes are the Betti numbers."""
    by_dim = {}
    for s in complex_:
        by_dim.setdefault(len(s) - 1, []).append(s)
    top = max(by_dim, default=-1)
    ranks = {}
    for d in range(1, top + 1):
        rows = {s: i for i, s in enumerate(by_dim.get(d - 1, []))}
        cols = by_dim.get(d, [])
        mat = np.zeros((len(rows), len(cols)), dtype=np.uint8)
        for j, s in enumerate(cols):
            for f in itertools.combinations(s, len(s) - 1):
                mat[rows[f], j] = 1
        ranks[d] = gf2_rank(mat) if mat.size else 0
    pairs = []
    for d in range(0, min(top, max_dim) + 1):
        n_d = len(by_dim.get(d, []))
        finite = ranks.get(d + 1, 0)
        betti = n_d - ranks.get(d, 0) - finite
        pairs += [(float(d), float(d + 1), d)] * finite + [(float(d), INF, d)] * betti
    return sorted(pairs)


@pytest.mark.parametrize("seed", range(8))
def test_random_streams_match_a_rank_computation(seed):
    rng = random.Random(seed)
    universe = [s for k in range(1, 5) for s in itertools.combinations(range(7), k)]
    model, events = set(), []
    for _ in range(40 + 15 * seed):
        if rng.random() < 0.6:
            addable = [s for s in universe
                       if s not in model and all(f in model for f in itertools.combinations(s, len(s) - 1) if f)]
            if not addable:
                continue
            s = rng.choice(addable)
            model.add(s)
            events.append(("add", list(reversed(s))))  # canonical form is the parser's job
        else:
            s = rng.choice(sorted(model) if model and rng.random() < 0.8 else universe)
            events.append(("remove", list(s)))
            if s in model and not any(len(t) > len(s) and set(s) <= set(t) for t in model):
                model.discard(s)
    for max_dim in (0, 1, 3):
        out = kp.update_persistence(events, options(max_dim=max_dim))
        assert sorted(out["pairs"]) == diagram_from_ranks(model, max_dim)
        assert out["diagnostics"]["pairs"] == len(out["pairs"])
