"""Timing helpers shared by the benchmark scripts (nothing to run on its own):
run-by-run interleaving within one process or across fresh processes, peak
resident memory of one call, a clean BLAS environment (or, for a run that
opts in, the OpenBLAS core type meant for this processor) and a report of the
thread pools that ran.

Import this module before NumPy: OpenBLAS reads its environment when it loads.
"""
import json
import os
import statistics
import subprocess
import sys
import time

# Some machines set these for an older OpenBLAS; a current one (NumPy's) then
# picks a slower kernel.  Cleared for the benchmarks' own runs only.
CLEARED = [name for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if os.environ.pop(name, None) is not None]

# A run opts in to a core type through this variable (with_coretype): a peer's
# bundled OpenBLAS too old to know the processor otherwise runs a generic
# kernel.  Set here, after the clearing, so only that run's OpenBLAS sees it.
CORETYPE_OPT_IN = "KAVIL_BENCH_OPENBLAS_CORETYPE"
if os.environ.get(CORETYPE_OPT_IN):
    os.environ["OPENBLAS_CORETYPE"] = os.environ[CORETYPE_OPT_IN]


def median(values):
    return statistics.median(values)


def timed(fn, *args):
    """(seconds, result) of one call."""
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def thread_timed(fn, *args):
    """(CPU seconds of the calling thread, result) of one call: for libraries
    that compute on the calling thread, what a busy machine's other work does
    not add to."""
    start = time.thread_time()
    result = fn(*args)
    return time.thread_time() - start, result


def median_seconds(ours, theirs, runs):
    """Medians of alternating runs, so both see the same machine load."""
    times = interleave({"ours": ours, "theirs": theirs}, runs)
    return median(times["ours"]), median(times["theirs"])


def interleave(calls, runs, settle=0.0):
    """Times each of `calls` (name -> function of no argument) `runs` times, one
    call of each in turn, so all see the same machine load; name -> seconds.
    `settle` seconds of idleness before each call let the threads the previous
    call left spinning go to sleep."""
    times = {name: [] for name in calls}
    for _ in range(runs):
        for name, fn in calls.items():
            time.sleep(settle)
            seconds, result = timed(fn)
            del result
            times[name].append(seconds)
    return times


def interleave_cpu(calls, runs):
    """Like interleave, but name -> (wall seconds, CPU seconds) per run; the CPU
    time is this process's, so it says more than the wall time on a loaded
    machine wherever the call runs on the calling thread alone."""
    times = {name: ([], []) for name in calls}
    for _ in range(runs):
        for name, fn in calls.items():
            cpu = time.process_time()
            seconds, result = timed(fn)
            times[name][1].append(time.process_time() - cpu)
            times[name][0].append(seconds)
            del result
    return times


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def peak_growth(fn):
    """(result, bytes): fn's result and the peak resident memory it added over
    the resident size just before it (the peak mark is reset first)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    result = fn()
    return result, (status_kib("VmHWM") - before) * 1024


def run_worker(script, args, env=None, timeout=None):
    """Runs `script --worker <args as JSON>` in a fresh interpreter and returns
    the JSON the worker printed; None when it does not finish within
    `timeout` seconds."""
    cmd = [sys.executable, script, "--worker", json.dumps(args)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        raise SystemExit(f"worker {args} failed:\n{out.stderr}")
    return json.loads(out.stdout.splitlines()[-1])


def alternate(script, workers, rounds, envs=None):
    """Runs each worker (name -> args) in a fresh process, in turn, `rounds`
    times, with the environment envs[name] where given; name -> list of what
    each run returned."""
    envs = envs or {}
    results = {name: [] for name in workers}
    for _ in range(rounds):
        for name, args in workers.items():
            results[name].append(run_worker(script, args, envs.get(name)))
    return results


def worker_main(handler):
    """Entry of a worker process: `script --worker <JSON>` prints handler(args)
    as JSON.  True when this process is a worker."""
    if len(sys.argv) != 3 or sys.argv[1] != "--worker":
        return False
    print(json.dumps(handler(json.loads(sys.argv[2]))))
    return True


def pools():
    """One line per BLAS or OpenMP library loaded in this process."""
    from threadpoolctl import threadpool_info

    lines = []
    for p in threadpool_info():
        name = os.path.basename(p["filepath"])
        kernel = f", kernel {p['architecture']}" if p.get("architecture") else ""
        version = f" {p['version']}" if p.get("version") else ""
        lines.append(f"{p['internal_api']}{version} ({name}){kernel}, {p['num_threads']} threads")
    return lines


def with_coretype(coretype, env=None):
    """A worker environment (env, or this process's) whose OpenBLAS runs the
    core type `coretype`."""
    return dict(os.environ if env is None else env, **{CORETYPE_OPT_IN: coretype})


def cpu_flags():
    """(vendor, set of feature flags) of the first processor in /proc/cpuinfo."""
    vendor, flags = "", set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            key = key.strip()
            if key == "vendor_id":
                vendor = value.strip()
            elif key == "flags":
                flags = set(value.split())
                break
    return vendor, flags


def openblas_coretypes():
    """OpenBLAS core types this processor runs, most specific first (the
    names OPENBLAS_CORETYPE takes), from its feature flags rather than its
    model number, which a virtual machine may report as any model.  An older
    OpenBLAS knows only some of them: the first one it accepts is the one
    meant for this processor."""
    vendor, flags = cpu_flags()
    names = []
    skylake_x = {"avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl"}
    if skylake_x <= flags:
        if {"avx512_bf16", "amx_bf16", "amx_tile"} <= flags:
            names.append("SapphireRapids")
        if "avx512_bf16" in flags:
            names.append("Cooperlake")
        names.append("SkylakeX")
    if {"avx2", "fma"} <= flags:
        names += ["Zen", "Haswell"] if vendor == "AuthenticAMD" else ["Haswell"]
    if "avx" in flags:
        names.append("Sandybridge")
    return names


def openblas_kernels(path_part):
    """Kernel names of the OpenBLAS libraries loaded in this process from a
    path containing `path_part` (say, a peer's package folder)."""
    from threadpoolctl import threadpool_info

    return [p.get("architecture") for p in threadpool_info()
            if p["internal_api"] == "openblas" and path_part in p["filepath"]]


def environment_lines():
    """What a reader needs to judge the times: CPUs, load, OpenMP waiting."""
    load = os.getloadavg()[0]
    wait = os.environ.get("OMP_WAIT_POLICY", "unset (libgomp spins, then sleeps)")
    cleared = ", ".join(CLEARED) if CLEARED else "none set"
    return [
        f"{os.cpu_count()} logical CPUs, load average {load:.1f} at start (above 1: other work shares the machine)",
        f"OMP_WAIT_POLICY {wait}; OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE cleared for these runs: {cleared}",
    ]
