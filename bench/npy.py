"""NPY files: kavil_annex.npy against np.save / np.load on a 100 MB float64 array.

Prints the median of several interleaved runs for each (neither library starts
threads that could outlast its call, so one process runs them all), the ratio
kavil/NumPy and the peak memory one call adds: the growth of the resident size
in a fresh process over the size just before the call (tracemalloc would miss
what the C++ extension allocates itself).  Targets: load_npy (raw bytes into
an NpyArray) at most 1.1x np.load, load_npy_to_numpy at most 1.3x, and the
save at most 1.3x a synced np.save (see below).

kavil's save writes a temporary, syncs it to disk and renames it over the
target, so that a failed save keeps the old file; np.save writes in place and
does not sync.  The save is therefore also compared with np.save followed by
os.fsync, the nearest durable NumPy save.

Last, the time to refuse a hostile 64 KB header (the shape key repeated,
never closed): kavil's reading is linear in the header's length, NumPy parses
the header as a Python literal.
"""
import io
import os
import tempfile

import _timing as timing  # before NumPy: it cleans the BLAS environment

import numpy as np

from kavil_annex import npy

RUNS = 15
N = 100 * 1024 * 1024 // 8


def data():
    return np.random.default_rng(0).standard_normal(N).reshape(-1, 1024)


def durable_np_save(path, x):
    with open(path, "wb") as f:
        np.save(f, x)
        f.flush()
        os.fsync(f.fileno())


OPERATIONS = {
    # name: (kavil call, NumPy call), each a function of (path, array)
    "save": (npy.save_numpy_to_npy, np.save),
    "save, numpy synced": (npy.save_numpy_to_npy, durable_np_save),
    "load_npy": (lambda p, x: npy.load_npy(p), lambda p, x: np.load(p)),
    "load_npy_to_numpy": (lambda p, x: npy.load_npy_to_numpy(p), lambda p, x: np.load(p)),
}
TARGETS = {"save, numpy synced": 1.3, "load_npy": 1.1, "load_npy_to_numpy": 1.3}


def worker(a):
    """Peak resident growth of one call, in MiB, in this fresh process."""
    x = data() if a["op"].startswith("save") else None
    fn = OPERATIONS[a["op"]][0 if a["library"] == "kavil" else 1]
    result, growth = timing.peak_growth(lambda: fn(a["path"], x))
    del result
    return growth / 2**20


def peak_mib(op, library, path):
    return timing.run_worker(__file__, {"op": op, "library": library, "path": path})


def hostile_header():
    text = ("{'descr': '<f8', " + "'shape': (" * 6500).encode("latin-1")
    text += b" " * (0xFFFF - 1 - len(text)) + b"\n"
    return b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text + bytes(8)


def refusal_seconds(path, raw, runs=51):
    """Medians of kavil's and NumPy's refusal of the hostile header."""

    def kavil_answer():
        try:
            npy.load_npy(path)
        except RuntimeError:
            pass

    def numpy_answer():
        try:
            np.load(io.BytesIO(raw))
        except ValueError:
            pass

    return timing.median_seconds(kavil_answer, numpy_answer, runs)


def main():
    x = data()
    with tempfile.TemporaryDirectory() as d:
        ours, theirs = os.path.join(d, "ours.npy"), os.path.join(d, "theirs.npy")

        # Same answer first: identical files, identical arrays and bytes read back.
        npy.save_numpy_to_npy(ours, x)
        np.save(theirs, x)
        with open(ours, "rb") as a, open(theirs, "rb") as b:
            assert a.read() == b.read(), "files differ"
        assert np.array_equal(npy.load_npy_to_numpy(theirs), np.load(ours)), "loaded arrays differ"
        assert npy.load_npy(theirs).data == np.load(ours).tobytes(), "loaded bytes differ"

        rows = []
        for op, (k_fn, n_fn) in OPERATIONS.items():
            k, n = timing.median_seconds(lambda: k_fn(ours, x), lambda: n_fn(theirs, x), RUNS)
            rows.append((op, k, n, peak_mib(op, "kavil", ours), peak_mib(op, "numpy", theirs)))

        hostile = os.path.join(d, "hostile.npy")
        raw = hostile_header()
        with open(hostile, "wb") as f:
            f.write(raw)
        try:
            npy.load_npy(hostile)
            raise AssertionError("hostile header read")
        except RuntimeError:
            pass
        hk, hn = refusal_seconds(hostile, raw)

    print(f"array: {x.shape} float64, {x.nbytes / 2**20:.0f} MiB; median of {RUNS} interleaved runs")
    for line in timing.environment_lines():
        print("  " + line)
    print(f"{'op':<20}{'kavil s':>10}{'numpy s':>10}{'ratio':>8}{'kavil peak MiB':>16}{'numpy peak MiB':>16}")
    for op, k, n, pk, pn in rows:
        target = TARGETS.get(op)
        flag = "" if target is None or k / n <= target else f"  (above {target})"
        print(f"{op:<20}{k:>10.4f}{n:>10.4f}{k / n:>8.2f}{pk:>16.1f}{pn:>16.1f}{flag}")
    print(f"64 KB header repeating 'shape': ( unclosed: kavil refuses in {hk * 1e3:.3f} ms, "
          f"NumPy refuses in {hn * 1e3:.3f} ms")


if __name__ == "__main__":
    if not timing.worker_main(worker):
        main()
