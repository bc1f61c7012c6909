"""Clouds on both sides of the density at which the reduction's rows change
form: the same diagrams from compute_persistence and
compute_persistence_cohomology, on one thread and on four, run after run."""
import json

import pytest

from conftest import run_python

# Clusters at mean degrees 0.9 and 1.1 times n / 32 at max_dim 1, and a
# Gaussian in R^7 below it at max_dim 3.
CLOUDS = """
import numpy as np

def clusters(n, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-3, 3, (4, dim))
    return centres[rng.integers(0, 4, n)] + rng.normal(0, 0.5, (n, dim))

def radius_for_degree(pts, degree):
    sq = (pts ** 2).sum(1)
    d = np.sqrt(np.maximum(sq[:, None] + sq[None, :] - 2 * pts @ pts.T, 0))[np.triu_indices(len(pts), 1)]
    rank = int(round(degree * len(pts) / 2))
    return float(np.partition(d, rank)[rank])

CASES = []
for share in (0.9, 1.1):
    pts = clusters(1600, 6, 7)
    CASES.append((pts, radius_for_degree(pts, share * 1600 / 32), 1))
pts = np.random.default_rng(8).normal(size=(700, 7))
CASES.append((pts, radius_for_degree(pts, 20), 3))
"""

RUN = """
import json, os
os.environ["OMP_NUM_THREADS"] = "{threads}"
import kavil_persist as kp
out = []
for pts, radius, max_dim in CASES:
    o = kp.PersistenceOptions()
    o.max_radius = radius
    o.max_dim = max_dim
    out.append([kp.compute_persistence(pts, o)["pairs"], kp.compute_persistence_cohomology(pts, o)["pairs"]])
print(json.dumps([[[list(p) for p in pairs] for pairs in case] for case in out]))
"""


@pytest.fixture(scope="module")
def diagrams():
    runs = {}
    for threads in (1, 4, 1):
        result = run_python(RUN.format(threads=threads), timeout=120, prelude=CLOUDS)
        assert result.returncode == 0, result.stderr
        runs.setdefault(threads, []).append(json.loads(result.stdout))
    return runs


def test_homology_and_cohomology_agree_on_both_sides(diagrams):
    for homology, cohomology in diagrams[1][0]:
        assert homology == cohomology
        assert any(dim == 1 for _, _, dim in homology)


def test_the_same_on_one_and_four_threads_run_after_run(diagrams):
    assert diagrams[1][0] == diagrams[1][1] == diagrams[4][0]
