"""The distance and neighbour engines size their per-thread scratch by the
points there are, not by a fixed tile width: a few long rows need no more
memory than they hold.  Measured in fresh interpreters."""
import pytest

from conftest import run_python

# Each call takes `x`, two (or three) rows of `dim` float32 values.
CALLS = {
    "pairwise_distances": "kavil_geom.pairwise_distances(x, 2, dim)",
    "knn": "kavil_geom.knn(x, 2, dim, 1)[0]",
    "manhattan_f64": "kavil_geom.DistanceMatrixComputerD(manhattan).compute(xd, 2, dim // 2)",
    "pairwise_rectangle": "kavil_geom.DistanceMatrixComputerF().compute_pairwise(x, 2, x[:1], 1, dim)",
    "knn_query": "kavil_geom.KNNComputerF().compute_query(x, 2, x, 2, dim).distances",
}

PRELUDE = """
    import resource
    import numpy as np
    import kavil_geom

    manhattan = kavil_geom.DistanceConfigDistanceMatrixComputerD()
    manhattan.metric = kavil_geom.DistanceMetricDistanceMatrixComputerD.MANHATTAN
    dim = {dim}
    # The rows differ by 1 in every millionth coordinate: exact sums in any order.
    x = np.full((2, dim), 0.5, dtype=np.float32)
    x[1, ::1_000_000] = 1.5
    xd = x[:, : dim // 2].astype(np.float64)
"""


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_two_long_rows_add_little_to_peak_memory(call):
    # 2 x 4,000,000 float32 values: 31 MiB of input.  A scratch of 64 (or
    # 32) columns of 4,000,000 values would add about 1 GiB.
    out = run_python(
        PRELUDE.format(dim=4_000_000)
        + f"""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = np.asarray({call})
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(grown // 1024, float(np.ravel(result)[-1]))
    """,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    grown_mib, value = out.stdout.split()
    assert int(grown_mib) < 48, out.stdout  # at most the input again and a little more
    assert float(value) >= 0.0


def test_long_rows_fit_under_an_address_space_limit():
    # 305 MiB of input under a 3 GiB address-space limit: the scratch the
    # engines used to take (16 to 64 columns of 40 million values) did not fit.
    out = run_python(
        """
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    """
        + PRELUDE.format(dim=40_000_000)
        + """
    d = kavil_geom.pairwise_distances(x, 2, dim)
    dist, idx = kavil_geom.knn(x, 2, dim, 1)
    print(d[0, 1] == np.float32(np.sqrt(40)), d[1, 0] == d[0, 1], d[0, 0] == 0, dist[0, 0] == d[0, 1], idx.tolist())
    """,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True", "True", "True", "[[1],", "[0]]"]
