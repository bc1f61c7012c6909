"""NPY files: kavil_annex.npy against np.save / np.load on a 200 MB float64 array.

Prints the median of several interleaved runs for each (neither library starts
threads that could outlast its call, so one process runs them all), the ratio
kavil/NumPy (target at most 1.3) and the peak memory one call adds: the growth
of the resident size in a fresh process over the size just before the call
(tracemalloc would miss what the C++ extension allocates itself).
"""
import os
import tempfile

import _timing as timing  # before NumPy: it cleans the BLAS environment

import numpy as np

from kavil_annex import npy

RUNS = 7
N = 200 * 1024 * 1024 // 8


def data():
    return np.random.default_rng(0).standard_normal(N).reshape(-1, 1024)


def operation(op, library, path, x=None):
    if op == "save":
        return (lambda: npy.save_numpy_to_npy(path, x)) if library == "kavil" else (lambda: np.save(path, x))
    return (lambda: npy.load_npy_to_numpy(path)) if library == "kavil" else (lambda: np.load(path))


def worker(a):
    """Peak resident growth of one call, in MiB, in this fresh process."""
    x = data() if a["op"] == "save" else None
    result, growth = timing.peak_growth(operation(a["op"], a["library"], a["path"], x))
    del result
    return growth / 2**20


def peak_mib(op, library, path):
    return timing.run_worker(__file__, {"op": op, "library": library, "path": path})


def main():
    x = data()
    with tempfile.TemporaryDirectory() as d:
        ours, theirs = os.path.join(d, "ours.npy"), os.path.join(d, "theirs.npy")

        # Same answer first: identical files, identical arrays read back.
        npy.save_numpy_to_npy(ours, x)
        np.save(theirs, x)
        with open(ours, "rb") as a, open(theirs, "rb") as b:
            assert a.read() == b.read(), "files differ"
        assert np.array_equal(npy.load_npy_to_numpy(theirs), np.load(ours)), "loaded arrays differ"

        rows = []
        for op in ("save", "load"):
            k, n = timing.median_seconds(operation(op, "kavil", ours, x), operation(op, "numpy", theirs, x), RUNS)
            rows.append((op, k, n, peak_mib(op, "kavil", ours), peak_mib(op, "numpy", theirs)))

    print(f"array: {x.shape} float64, {x.nbytes / 2**20:.0f} MiB; median of {RUNS} interleaved runs")
    for line in timing.environment_lines():
        print("  " + line)
    print(f"{'op':<6}{'kavil s':>10}{'numpy s':>10}{'ratio':>8}{'kavil peak MiB':>16}{'numpy peak MiB':>16}")
    for op, k, n, pk, pn in rows:
        flag = "" if k / n <= 1.3 else "  (above 1.3)"
        print(f"{op:<6}{k:>10.4f}{n:>10.4f}{k / n:>8.2f}{pk:>16.1f}{pn:>16.1f}{flag}")


if __name__ == "__main__":
    if not timing.worker_main(worker):
        main()
