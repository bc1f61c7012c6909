"""Exact k-nearest neighbours of every point of a float32 cloud (k = 10, the
point itself excluded): kavil_geom.knn against faiss's exact brute-force index
(IndexFlatL2: build, add, search with all threads; as shipped and with its
OpenBLAS on the core type meant for this processor, see below),
scikit-learn's brute force (NearestNeighbors(algorithm="brute"); at n = 20000
only, to keep the run within minutes) and, at dim 3 and 8 where a tree is the right tool, scipy's
cKDTree (build, then query(workers=-1)); every library answers all n queries.

Every run is a process of its own with one library loaded, the libraries
alternating process by process (kavil, faiss, scikit-learn, cKDTree, kavil,
...): faiss brings its own OpenMP and OpenBLAS, and loaded beside another
threaded library both slow down.  faiss opens a parallel region per block of
queries and database points, and on a machine shared with other busy
processes the threads its OpenMP leaves spinning between regions slow it
several-fold, so unless the environment sets OMP_WAIT_POLICY, faiss runs with
whichever of the default and OMP_WAIT_POLICY=passive was faster on a trial
case; the other libraries run as the environment gives them.  Each process warms up on 2000 points, then
times one call on the whole cloud; medians over the processes, the first of
which also hands its answer over for the check.

faiss's matrix products run in the OpenBLAS it bundles, an older release
than NumPy's that may not know this processor and then falls back to a
slower generic kernel.  So faiss is timed twice: as shipped, and (column
"faiss+CT") with OPENBLAS_CORETYPE set, for its processes only, to the first
core type that this processor's feature flags call for and that faiss's
OpenBLAS accepts (the most specific: SapphireRapids, Cooperlake, SkylakeX,
Zen or Haswell, ...).  The kernel each ran is printed; the target is judged
against faiss+CT, the kernel meant for the processor.

Before a time is reported the peers' answers are checked against kavil's:
every row must list neighbours at the same distances, recomputed in float64
for both lists, so that points at nearly equal distances may swap.  faiss and
scikit-learn rank by |x|^2 + |y|^2 - 2 x.y in float32, which errs by about
eps (|x|^2 + |y|^2); the squared distances are compared on that scale.  The
share of rows with identical index sets is printed.

Target: kavil at most 1.0x faiss (with the core type meant for the processor)
in every case.
"""
import os
import tempfile

import _timing as timing  # before NumPy: it cleans the BLAS environment

import numpy as np

K = 10
CASES = [(20000, 3), (20000, 8), (20000, 64), (20000, 128), (100000, 3), (100000, 8), (100000, 64), (100000, 128)]
TREE_DIMS = (3, 8)
SKLEARN_MAX_N = 20000
ROUNDS = {20000: 5, 100000: 3}
TRIAL = (20000, 64)  # where faiss's OpenMP wait policy is chosen


def points(n, dim):
    return np.random.default_rng(1000 * n + dim).standard_normal((n, dim)).astype(np.float32)


def drop_self(idx):
    """Removes each row's own index (or its last column when a duplicate hid it)."""
    rows = np.arange(len(idx))
    keep = idx != rows[:, None]
    keep[keep.sum(axis=1) > K, -1] = False
    return idx[keep].reshape(len(idx), K)


def make_call(library):
    if library == "kavil":
        import kavil_geom as kg

        return lambda x: kg.knn(x, x.shape[0], x.shape[1], K)[1].astype(np.int64)
    if library == "faiss":
        import faiss

        faiss.omp_set_num_threads(os.cpu_count())

        def search(x):
            index = faiss.IndexFlatL2(x.shape[1])
            index.add(x)
            return drop_self(index.search(x, K + 1)[1])

        return search
    if library == "sklearn":
        from sklearn.neighbors import NearestNeighbors

        # No X to kneighbors: each point's neighbours without itself.
        return lambda x: NearestNeighbors(n_neighbors=K, algorithm="brute").fit(x).kneighbors(return_distance=False)
    from scipy.spatial import cKDTree

    return lambda x: drop_self(cKDTree(x).query(x, K + 1, workers=-1)[1])


def worker(a):
    if a.get("probe"):
        import faiss  # noqa: F401  loads faiss's own OpenBLAS

        return {"kernels": timing.openblas_kernels("faiss")}
    x = points(a["n"], a["dim"])
    call = make_call(a["library"])
    call(x[:2000])  # imports and thread pools
    seconds, answer = timing.timed(call, x)
    if a["save"]:
        np.save(a["save"], answer)
    return {"seconds": seconds, "pools": timing.pools() if a["save"] else []}


def squared_distances(x64, idx):
    """Each row's squared distances to its listed neighbours in float64, sorted."""
    out = np.empty(idx.shape)
    for start in range(0, len(x64), 4096):
        stop = min(start + 4096, len(x64))
        diff = x64[idx[start:stop]] - x64[start:stop, None, :]
        out[start:stop] = (diff * diff).sum(axis=2)
    return np.sort(out, axis=1)


def check(x, ours, theirs, name):
    """Share of rows with the same index set; stops unless every row has the same distances."""
    assert theirs.shape == ours.shape, f"{name}: shape {theirs.shape}"
    same_sets = np.mean(np.all(np.sort(ours, axis=1) == np.sort(theirs, axis=1), axis=1))
    x64 = x.astype(np.float64)
    sq = np.einsum("ij,ij->i", x64, x64)
    scale = sq[:, None] + np.maximum(sq[ours], sq[theirs]).max(axis=1, keepdims=True)
    err = np.abs(squared_distances(x64, theirs) - squared_distances(x64, ours)) / scale
    if err.max() > 1e-5:
        row = int(np.argmax(err.max(axis=1)))
        raise SystemExit(f"{name} disagrees with kavil (row {row}: relative error {err.max():.2e})")
    return same_sets


def faiss_kernel(env):
    """The kernel faiss's own OpenBLAS runs in a process with environment env."""
    kernels = timing.run_worker(__file__, {"library": "faiss", "probe": True}, env)["kernels"]
    return kernels[0] if kernels else None


def faiss_coretype():
    """(core type, kernel faiss runs as shipped): the first core type this
    processor's flags call for that faiss's OpenBLAS accepts (an unknown name
    makes it fall back to a generic kernel, so the kernel it reports decides)."""
    shipped = faiss_kernel(None)
    for name in timing.openblas_coretypes():
        if (faiss_kernel(timing.with_coretype(name)) or "").lower() == name.lower():
            return name, shipped
    return None, shipped


def faiss_env(coretype, wait_policy):
    """Environment of faiss's processes (None: this process's)."""
    env = timing.with_coretype(coretype) if coretype else None
    if wait_policy:
        env = dict(os.environ if env is None else env, OMP_WAIT_POLICY=wait_policy)
    return env


def faiss_wait_policy(coretype):
    """(OMP_WAIT_POLICY for faiss's processes or None, what was chosen and
    why), tried with the core type the target is judged against."""
    if "OMP_WAIT_POLICY" in os.environ:
        return None, f"the environment's OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}"
    trial = {"library": "faiss", "n": TRIAL[0], "dim": TRIAL[1], "save": None}
    seconds = {"default": [], "passive": []}
    for _ in range(2):
        for policy in seconds:
            env = faiss_env(coretype, policy if policy == "passive" else None)
            seconds[policy].append(timing.run_worker(__file__, trial, env)["seconds"])
    best = min(seconds, key=lambda policy: timing.median(seconds[policy]))
    why = ", ".join(f"{policy} {timing.median(t):.3f} s" for policy, t in seconds.items())
    return (best if best == "passive" else None), f"{best} (trial n={TRIAL[0]} dim={TRIAL[1]}: {why})"


def run_case(n, dim, directory, envs):
    """envs: faiss's variants (column name -> environment)."""
    libraries = ["kavil", *envs] + (["sklearn"] if n <= SKLEARN_MAX_N else [])
    libraries += ["tree"] if dim in TREE_DIMS else []
    library = {name: "faiss" if name in envs else name for name in libraries}
    saved = {lib: os.path.join(directory, lib + ".npy") for lib in libraries}
    first = {lib: timing.run_worker(__file__, {"library": library[lib], "n": n, "dim": dim, "save": saved[lib]},
                                    envs.get(lib))
             for lib in libraries}
    x = points(n, dim)
    ours = np.load(saved["kavil"]).astype(np.int64)
    same = {lib: check(x, ours, np.load(saved[lib]), lib) for lib in libraries[1:]}
    workers = {lib: {"library": library[lib], "n": n, "dim": dim, "save": None} for lib in libraries}
    runs = timing.alternate(__file__, workers, ROUNDS[n] - 1, envs)
    times = {lib: timing.median([first[lib]["seconds"]] + [r["seconds"] for r in runs[lib]]) for lib in libraries}
    return times, same, first


def main():
    print(f"k-nearest neighbours of every point, float32, k = {K}, self excluded; median seconds; "
          "ratio = kavil / peer (below 1: kavil faster); same = rows with identical index sets")
    for line in timing.environment_lines():
        print("  " + line)
    print(f"  one process per run and library, alternating; {ROUNDS[20000]} runs at n = 20000, "
          f"{ROUNDS[100000]} at n = 100000")
    coretype, shipped = faiss_coretype()
    wanted = ", ".join(timing.openblas_coretypes()) or "none"
    if coretype:
        print(f"  faiss's OpenBLAS as shipped runs kernel {shipped}; faiss+CT: OPENBLAS_CORETYPE={coretype}, the first "
              f"this processor's flags call for that it accepts (in order: {wanted})")
    else:
        print(f"  faiss's OpenBLAS as shipped runs kernel {shipped}; it accepts no core type this processor's flags "
              f"call for ({wanted}), so faiss runs as shipped only")
    policy, chosen = faiss_wait_policy(coretype)
    print(f"  faiss's OpenMP wait policy: {chosen}")
    envs = {"faiss": faiss_env(None, policy)}
    if coretype:
        envs["faiss+CT"] = faiss_env(coretype, policy)
    target = "faiss+CT" if coretype else "faiss"
    peers = [*envs, "sklearn", "tree"]
    header = {"faiss": "faiss", "faiss+CT": "faiss+CT", "sklearn": "sklearn", "tree": "cKDTree"}
    print(f"{'n':>7}{'dim':>5} |{'kavil':>8} |" + " |".join(f"{header[p]:>8}{'ratio':>7}{'same':>8}" for p in peers))
    missed, ratios, pools = [], [], {}
    with tempfile.TemporaryDirectory() as d:
        for n, dim in CASES:
            times, same, first = run_case(n, dim, d, envs)
            for lib, r in first.items():
                pools.setdefault(lib, r["pools"])
            cols = []
            for lib in peers:
                if lib in times:
                    cols.append(f"{times[lib]:8.3f}{times['kavil'] / times[lib]:7.2f}{same[lib]:8.2%}")
                else:
                    cols.append(f"{'-':>8}{'':7}{'':8}")
            print(f"{n:>7}{dim:>5} |{times['kavil']:8.3f} |" + " |".join(cols), flush=True)
            ratio = times["kavil"] / times[target]
            ratios.append(ratio)
            if ratio > 1.0:
                missed.append(f"n={n} dim={dim}: {ratio:.2f}x {target} (target 1.0x)")
    for lib, lines in pools.items():
        for line in lines:
            print(f"  {lib} process: {line}")
    print(f"all answers checked; kavil / {target} from {min(ratios):.2f} to {max(ratios):.2f}")
    print("targets: all met" if not missed else "targets missed:\n  " + "\n  ".join(missed))


if __name__ == "__main__":
    if not timing.worker_main(worker):
        main()
