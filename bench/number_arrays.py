"""NumPy arrays where calls take lists of numbers.

1. The same data as an ndarray and as a prepared list (ndarray.tolist(), the
   Python floats and ints the fastest list path takes), for the calls that
   users feed arrays: LifetimeDriftDetector.compute_sliced_wasserstein_distance
   on two samples of 10^5 lifetimes, OnlinePValueCalculator.
   benjamini_hochberg_fdr on 10^6 p-values, RegimeChangeDetector.
   detect_regimes on 10^5 x 8 features with int64 timestamps,
   SparseMorphism.apply on an input of 2 x 10^5, and predict_regimes_hmm on
   10^6 x 8 features.  Each runs from float64 and from float32 arrays.  The
   answers for the array and the list must be equal before any time is
   reported; runs alternate in one process and the medians of wall and CPU
   time are printed with the median ratio array/list of neighbouring runs
   (target at most 1.0; on a loaded machine the level drifts between runs,
   which a ratio of the two medians would count) and the peak memory growth
   of one call from each.
2. SparseMorphism.apply of a 2 x 10^5 square morphism with 2 x 10^6 entries
   from a float32 array, against scipy's csr @ x on the same matrix and
   array (integer-valued data keep every float32 sum exact, so the answers
   must agree exactly).  Target within 1.5x of scipy.  apply returns a list
   of floats, so the time is split into its parts: reading the input, the
   validation and product, and building the result list; scipy's
   (csr @ x).tolist() is shown beside it.
3. Other forms of the same numbers against a plain ndarray: a memory map
   (np.load(..., mmap_mode="r")) and an ndarray subclass (targets: within
   1.1x), the other byte order (>f8) and float16 (against the float64 ndarray
   of the same values; targets: within 2x); for rows also a list of 1-D row
   arrays against the list of lists (target: at most 1.0).  The calls are
   the HMMModel setters (nothing but the conversion: 10^6 numbers, 5 x 10^5
   rows of 2), benjamini_hochberg_fdr on 10^6 p-values, detect_regimes on
   10^5 x 8 features and ObservabilityStats.duration_histograms with 10^6
   durations.  Answers must be equal before any time is reported; medians of
   alternating runs, the ratio as in part 1.
"""
import ctypes
import os
import statistics
import tempfile

from _timing import environment_lines, interleave_cpu, peak_growth

import numpy as np
import scipy.sparse as sp

from kavil_annex import anomaly
from kavil_annex import error
from kavil_annex.sheaf import morphism as mo

from anomaly import planted_regimes
from morphism import random_csr, to_morphism

RUNS = 21


_LIBC = ctypes.CDLL("libc.so.6")


def fresh_peak(fn):
    """peak_growth of fn after the allocator has handed freed memory back, so
    what an earlier call left behind does not hide this call's growth."""
    _LIBC.malloc_trim(0)
    return peak_growth(fn)[1]


def medians(times):
    wall, cpu = times
    return statistics.median(wall), statistics.median(cpu)


def answer(call, args, read):
    """What call(*args) gives, or for a setter (read given) what read() gives after it."""
    result = call(*args)
    return result if read is None else read()


def compare(label, call, array_args, runs=RUNS, read=None):
    """Times call(*array_args) against call on the same data as lists."""
    list_args = [a.tolist() for a in array_args]
    expected = answer(call, list_args, read)
    assert answer(call, array_args, read) == expected, f"{label}: array and list answers differ"
    times = interleave_cpu({"array": lambda: call(*array_args), "list": lambda: call(*list_args)}, runs)
    (aw, ac), (lw, lc) = medians(times["array"]), medians(times["list"])
    # Ratios of neighbouring runs, which shared the machine's load of the moment.
    wall_ratio = statistics.median(a / b for a, b in zip(times["array"][0], times["list"][0]))
    cpu_ratio = statistics.median(a / b for a, b in zip(times["array"][1], times["list"][1]))
    array_peak = fresh_peak(lambda: call(*array_args))
    list_peak = fresh_peak(lambda: call(*list_args))
    flag = "" if wall_ratio <= 1 else "  (above 1.0)"
    print(f"{label:<44}{aw * 1e3:>9.2f}{lw * 1e3:>9.2f}{ac * 1e3:>9.2f}{lc * 1e3:>9.2f}{wall_ratio:>7.2f}{cpu_ratio:>7.2f}"
          f"{array_peak / 2**20:>8.1f}{list_peak / 2**20:>8.1f}{flag}")


def nearest_of_three(features):
    """Labels for training the HMM: the nearest of three rows a third apart."""
    starts = features[[0, len(features) // 3, 2 * len(features) // 3]]
    return np.argmin(((features[:, None, :] - starts[None]) ** 2).sum(axis=2), axis=1).astype(np.int32)


def bench_array_vs_list():
    rng = np.random.default_rng(33)
    drift = anomaly.LifetimeDriftDetector(anomaly.DriftConfig())
    pvalues = anomaly.OnlinePValueCalculator(anomaly.PValueConfig())
    regimes = anomaly.RegimeChangeDetector(anomaly.RegimeConfig())
    lifetimes = rng.exponential(1.0, 10**5), rng.exponential(1.2, 10**5)
    p = rng.random(10**6)
    p[::10] *= 1e-6
    features, stamps = planted_regimes(10**5, 8, 1)
    hmm_features, _ = planted_regimes(10**6, 8, 2)
    training = hmm_features[:10**4]
    model = regimes.train_hmm(training.tolist(), nearest_of_three(training).tolist())
    morphism = to_morphism(random_csr(rng, 2 * 10**5, 2 * 10**5, 10))
    x = rng.integers(-8, 9, 2 * 10**5).astype(np.float64)

    def regimes_of(f, t):
        return [(r.regime_id, r.start_timestamp_ns, r.duration_points, r.characteristic_features)
                for r in regimes.detect_regimes(f, t)]

    stats = error.ObservabilityStats()

    def set_durations(x):
        stats.duration_histograms = {"fit": x}

    print(f"Array against prepared list; medians of {RUNS} alternating runs; peak = memory growth of one call")
    print(f"{'call':<44}{'arr ms':>9}{'list ms':>9}{'arr cpu':>9}{'lst cpu':>9}{'ratio':>7}{'cpu':>7}"
          f"{'arr MiB':>8}{'lst MiB':>8}")
    for dtype in (np.float64, np.float32):
        name = np.dtype(dtype).name
        compare(f"sliced_wasserstein 10^5 and 10^5, {name}", drift.compute_sliced_wasserstein_distance,
                [a.astype(dtype) for a in lifetimes])
        compare(f"benjamini_hochberg_fdr 10^6, {name}", pvalues.benjamini_hochberg_fdr, [p.astype(dtype)])
        compare(f"detect_regimes 10^5 x 8 + int64 stamps, {name}", regimes_of, [features.astype(dtype), stamps])
        compare(f"SparseMorphism.apply 2 x 10^5, {name}", morphism.apply, [x.astype(dtype)])
        compare(f"predict_regimes_hmm 10^6 x 8, {name}", lambda f: regimes.predict_regimes_hmm(model, f),
                [hmm_features.astype(dtype)], runs=7)
        compare(f"duration_histograms 10^6, {name}", set_durations, [p.astype(dtype)],
                read=lambda: stats.duration_histograms)


def bench_apply_against_scipy():
    rng = np.random.default_rng(35)
    n, per_row = 2 * 10**5, 10
    a = random_csr(rng, n, n, per_row)
    m = to_morphism(a)
    x = rng.integers(-8, 9, n).astype(np.float32)
    assert m.apply(x) == (a @ x).tolist(), "products differ"

    # The same input into a morphism with no rows (only the input is read)
    # and into one with n empty rows (input read, result list of n floats).
    read_only = mo.SparseMorphism()
    read_only.from_dim, read_only.to_dim, read_only.row_ptr = n, 0, [0]
    empty_rows = mo.SparseMorphism()
    empty_rows.from_dim, empty_rows.to_dim, empty_rows.row_ptr = n, n, np.zeros(n + 1, dtype=np.int32)

    times = interleave_cpu({
        "apply": lambda: m.apply(x),
        "scipy": lambda: a @ x,
        "scipy_list": lambda: (a @ x).tolist(),
        "read": lambda: read_only.apply(x),
        "read_and_list": lambda: empty_rows.apply(x),
    }, 31)
    (k, kc), (s, sc), (sl, slc) = medians(times["apply"]), medians(times["scipy"]), medians(times["scipy_list"])
    read, list_built = medians(times["read"])[1], medians(times["read_and_list"])[1]
    print(f"\nSparseMorphism.apply from float32, {n} x {n} with {a.nnz} entries; medians of 31 alternating runs")
    print(f"  kavil {k * 1e3:6.2f} ms (cpu {kc * 1e3:6.2f})   scipy csr @ x {s * 1e3:6.2f} ms (cpu {sc * 1e3:6.2f})"
          f"   ratio {k / s:.2f} (cpu {kc / sc:.2f})")
    print(f"  cpu parts: reading the input {read * 1e3:.2f} ms, the result list {(list_built - read) * 1e3:.2f} ms, "
          f"validation and product {(kc - list_built) * 1e3:.2f} ms")
    print(f"  scipy (csr @ x).tolist() {sl * 1e3:6.2f} ms (cpu {slc * 1e3:6.2f}): ratio kavil/that {k / sl:.2f} "
          f"(cpu {kc / slc:.2f})")


class Plain(np.ndarray):
    """An ndarray subclass that changes nothing about its items."""


def mapped(array, directory):
    """The array as np.load(..., mmap_mode="r") gives it back from a file."""
    path = os.path.join(directory, f"{len(os.listdir(directory))}.npy")
    np.save(path, array)
    return np.load(path, mmap_mode="r")


def forms_of(base, directory, rows):
    """(form, argument, reference argument with the same numbers, target ratio)."""
    half = base.astype(np.float16)
    forms = [
        ("memmap", mapped(base, directory), base, 1.1),
        ("subclass", base.view(Plain), base, 1.1),
        (">f8", base.astype(">f8"), base, 2.0),
        ("float16", half, half.astype(np.float64), 2.0),
    ]
    if rows:
        forms.append(("row arrays vs lists", list(base), base.tolist(), 1.0))
    return forms


def compare_forms(label, call, base, directory, rows=False, runs=RUNS, read=None):
    for form, arg, reference, target in forms_of(base, directory, rows):
        assert answer(call, [arg], read) == answer(call, [reference], read), f"{label}, {form}: answers differ"
        times = interleave_cpu({"form": lambda: call(arg), "reference": lambda: call(reference)}, runs)
        (fw, fc), (rw, rc) = medians(times["form"]), medians(times["reference"])
        ratio = statistics.median(a / b for a, b in zip(times["form"][1], times["reference"][1]))
        flag = "" if ratio <= target else f"  (above {target})"
        print(f"{label:<40}{form:<22}{fw * 1e3:>9.2f}{rw * 1e3:>9.2f}{fc * 1e3:>9.2f}{rc * 1e3:>9.2f}{ratio:>7.2f}"
              f"{target:>7.1f}{flag}")


def bench_forms():
    rng = np.random.default_rng(37)
    pvalues = anomaly.OnlinePValueCalculator(anomaly.PValueConfig())
    regimes = anomaly.RegimeChangeDetector(anomaly.RegimeConfig())
    model = anomaly.HMMModel()
    stats = error.ObservabilityStats()
    p = rng.random(10**6)
    p[::10] *= 1e-6
    features, stamps = planted_regimes(10**5, 8, 3)

    def set_initial(x):
        model.initial_probabilities = x

    def set_means(x):
        model.emission_means = x

    def set_durations(x):
        stats.duration_histograms = {"fit": x}

    def regimes_of(f):
        return [(r.regime_id, r.start_timestamp_ns, r.duration_points) for r in regimes.detect_regimes(f, stamps)]

    print(f"\nOther forms against the plain ndarray (row arrays: against the list of lists); medians of {RUNS} "
          f"alternating runs; ratio of CPU times")
    print(f"{'call':<40}{'form':<22}{'form ms':>9}{'ref ms':>9}{'frm cpu':>9}{'ref cpu':>9}{'ratio':>7}"
          f"{'target':>7}")
    with tempfile.TemporaryDirectory(prefix="kavil-bench-") as directory:
        compare_forms("HMMModel.initial_probabilities 10^6", set_initial, rng.random(10**6), directory,
                      read=lambda: model.initial_probabilities)
        compare_forms("benjamini_hochberg_fdr 10^6", pvalues.benjamini_hochberg_fdr, p, directory)
        compare_forms("duration_histograms 10^6", set_durations, rng.random(10**6), directory,
                      read=lambda: stats.duration_histograms)
        compare_forms("HMMModel.emission_means 5 x 10^5 x 2", set_means, rng.random((5 * 10**5, 2)), directory,
                      rows=True, read=lambda: model.emission_means)
        compare_forms("detect_regimes 10^5 x 8", regimes_of, features.astype(np.float64), directory, rows=True)


if __name__ == "__main__":
    for line in environment_lines():
        print(line)
    bench_array_vs_list()
    bench_apply_against_scipy()
    bench_forms()
