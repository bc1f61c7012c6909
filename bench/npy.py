"""NPY files: kavil_annex.npy against np.save / np.load on a 200 MB float64 array.

Prints the median of several runs for each, the ratio kavil/NumPy (target at
most 1.3) and the peak traced memory of one call of each.
"""
import os
import tempfile
import tracemalloc

import numpy as np

from kavil_annex import npy
from timing import median_seconds

RUNS = 7
N = 200 * 1024 * 1024 // 8


def peak_mib(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    result = fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return peak / 2**20


def main():
    x = np.random.default_rng(0).standard_normal(N).reshape(-1, 1024)
    with tempfile.TemporaryDirectory() as d:
        ours, theirs = os.path.join(d, "ours.npy"), os.path.join(d, "theirs.npy")

        # Same answer first: identical files, identical arrays read back.
        npy.save_numpy_to_npy(ours, x)
        np.save(theirs, x)
        with open(ours, "rb") as a, open(theirs, "rb") as b:
            assert a.read() == b.read(), "files differ"
        assert np.array_equal(npy.load_npy_to_numpy(theirs), np.load(ours)), "loaded arrays differ"

        rows = []
        save_k, save_n = median_seconds(lambda: npy.save_numpy_to_npy(ours, x), lambda: np.save(theirs, x), RUNS)
        rows.append(("save", save_k, save_n, peak_mib(lambda: npy.save_numpy_to_npy(ours, x)),
                     peak_mib(lambda: np.save(theirs, x))))
        load_k, load_n = median_seconds(lambda: npy.load_npy_to_numpy(ours), lambda: np.load(theirs), RUNS)
        rows.append(("load", load_k, load_n, peak_mib(lambda: npy.load_npy_to_numpy(ours)),
                     peak_mib(lambda: np.load(theirs))))

    print(f"array: {x.shape} float64, {x.nbytes / 2**20:.0f} MiB; median of {RUNS} runs")
    print(f"{'op':<6}{'kavil s':>10}{'numpy s':>10}{'ratio':>8}{'kavil peak MiB':>16}{'numpy peak MiB':>16}")
    for op, k, n, pk, pn in rows:
        flag = "" if k / n <= 1.3 else "  (above 1.3)"
        print(f"{op:<6}{k:>10.4f}{n:>10.4f}{k / n:>8.2f}{pk:>16.1f}{pn:>16.1f}{flag}")


if __name__ == "__main__":
    main()
