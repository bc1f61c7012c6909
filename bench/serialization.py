"""Serialization: wrapping and unwrapping a bytes payload, a PH5/PH6 artifact
and a CompactSummary.

kavil_annex.serialization's FlatBuffers- and Arrow-named frames and its PH5/PH6
artifact (a 128-byte header before the payload) against NumPy (np.save and
np.load of the payload as a uint8 array, through BytesIO), msgpack (a bin
object) and pickle protocol 5, for payloads of 10 KB to 100 MB.  Every peer's
round trip is checked to give the payload back before anything is timed.
Prints the median time of a wrap, an unwrap and both per call, the ratios of
the round trip to msgpack's (target: at most 2 at 1 MB and above) and to
NumPy's, and the peak memory one wrap and one unwrap add (the growth of the
resident size in a fresh process over the size just before the call).

The CompactSummary travels only inside a PH6 artifact and has no Python class:
Python cannot build one, and reading one decodes the artifact and the summary
and then fails to hand the record over (RuntimeError, by design).  Its row
times that read against msgpack and pickle reading the same numbers as a dict
of int lists.
"""
import gc
import io
import pathlib
import pickle
import statistics
import sys
import time

import _timing as timing  # before NumPy: it cleans the BLAS environment

import msgpack
import numpy as np

from kavil_annex import serialization as ser

# The summary layout, written with struct by the tests' helpers.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "annex" / "serialization"))
from conftest import summary, summary_extension  # noqa: E402

SIZES = [("10 KB", 10 << 10), ("100 KB", 100 << 10), ("1 MB", 1 << 20), ("10 MB", 10 << 20),
         ("100 MB", 100 << 20)]
# Calls per timed sample and samples per size: enough calls that a sample
# lasts well above the clock's resolution.
PLAN = {10 << 10: (5000, 9), 100 << 10: (1000, 9), 1 << 20: (40, 9), 10 << 20: (4, 9), 100 << 20: (1, 7)}


def numpy_wrap(b):
    buf = io.BytesIO()
    np.save(buf, np.frombuffer(b, dtype=np.uint8))
    return buf.getvalue()


def numpy_unwrap(frame):
    return np.load(io.BytesIO(frame))


def peers():
    """name -> (wrap, unwrap); unwrap gives bytes or, for NumPy, a uint8 array."""
    ctx = ser.SerializationContext(ser.FLATBUFFERS, ser.SchemaVersion(1, 0, 0))
    flat, arrow, artifact = ser.FlatBuffersSerializer(), ser.ArrowSerializer(), ser.PH5PH6SchemaSerializer()
    return {
        "kavil flatbuffers": (lambda b: flat.serialize(b, ctx), lambda f: flat.deserialize(f, ctx)),
        "kavil arrow": (lambda b: arrow.serialize(b, ctx), lambda f: arrow.deserialize(f, ctx)),
        "kavil artifact": (lambda b: artifact.serialize(b, ctx), lambda f: artifact.deserialize(f, ctx)),
        "numpy": (numpy_wrap, numpy_unwrap),
        "msgpack": (msgpack.packb, msgpack.unpackb),
        "pickle 5": (lambda b: pickle.dumps(b, protocol=5), pickle.loads),
    }


def payload_of(size):
    return bytes(range(256)) * (size // 256) + bytes(size % 256)


def as_bytes(value):
    return value.tobytes() if isinstance(value, np.ndarray) else value


# --- the CompactSummary read ----------------------------------------------------

ENTRIES = [(i, 2 * i, 200, 3 * i) for i in range(10)]
SHORTS = list(range(5))
PAIRS = [(i, i + 1) for i in range(10)]
EXTENSION_VALUES = list(range(8))


def summary_artifact():
    stream = summary(entries=ENTRIES, shorts=SHORTS, pairs=PAIRS, extension=summary_extension(EXTENSION_VALUES))
    ctx = ser.SerializationContext()
    return ser.PH5PH6SchemaSerializer().serialize_ph6_artifact(stream, ser.PH5PH6ArtifactMetadata(), ctx)


def summary_record():
    """The same numbers as plain Python data, for the peers."""
    return {"entries": [list(e) for e in ENTRIES], "short_values": SHORTS, "pairs": [list(p) for p in PAIRS],
            "counters": [0, 0, 0], "totals": [0, 0], "raw_value": 0, "short_value": 0, "last_counter": 0,
            "extension": {"values": EXTENSION_VALUES, "records": [[0] * 4 for _ in range(8)], "slot_counts": [0] * 8,
                          "slot_raw_values": [0] * 8, "flag": False, "byte_value": 0, "raw_scalar": 0, "tail": [0] * 4}}


def summary_readers():
    """name -> (read, its input).  kavil's read decodes the artifact and the
    summary, then raises the binding layer's RuntimeError for the record."""
    artifact, ctx, serializer = summary_artifact(), ser.SerializationContext(), ser.PH5PH6SchemaSerializer()

    def kavil_read(data):
        try:
            serializer.deserialize_compact_summary(data, ctx)
        except RuntimeError as e:
            assert "Unable to convert call argument '0'" in str(e), f"summary read failed: {e}"

    record = summary_record()
    return {
        "kavil summary": (kavil_read, artifact),
        "msgpack": (msgpack.unpackb, msgpack.packb(record)),
        "pickle 5": (pickle.loads, pickle.dumps(record, protocol=5)),
    }


# --- timing and memory ------------------------------------------------------------


def per_call(fn, arg, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        fn(arg)
    return (time.perf_counter() - t0) / calls


def measure(payload, calls, samples):
    """Median seconds per call of wrap and unwrap for each peer; samples of
    the peers alternate so that all see the same machine load."""
    entries = peers()
    wrapped = {}
    for name, (wrap, unwrap) in entries.items():
        frame = wrap(payload)
        assert as_bytes(unwrap(frame)) == payload, f"{name}: round trip changed the payload"
        wrapped[name] = frame
    times = {name: ([], []) for name in entries}
    gc.disable()
    try:
        for _ in range(samples):
            for name, (wrap, unwrap) in entries.items():
                times[name][0].append(per_call(wrap, payload, calls))
                times[name][1].append(per_call(unwrap, wrapped[name], calls))
    finally:
        gc.enable()
    return {name: (statistics.median(w), statistics.median(u)) for name, (w, u) in times.items()}


def worker(a):
    """Peak resident growth of one call, in bytes, in this fresh process."""
    if a["op"] == "summary":
        read, data = summary_readers()[a["peer"]]
        return timing.peak_growth(lambda: read(data))[1]
    wrap, unwrap = peers()[a["peer"]]
    payload = payload_of(a["size"])
    if a["op"] == "wrap":
        return timing.peak_growth(lambda: wrap(payload))[1]
    frame = wrap(payload)
    return timing.peak_growth(lambda: unwrap(frame))[1]


def peak(peer, op, size=0):
    return timing.run_worker(__file__, {"peer": peer, "op": op, "size": size})


def mib(n):
    return f"{n / 2**20:.1f}"


def main():
    print("median seconds per call; shared machine, timings are noisy")
    for line in timing.environment_lines():
        print("  " + line)
    print("ratio = (wrap + unwrap) / the peer's; peak = resident growth of one call, MiB")
    print(f"{'payload':<8}{'peer':<19}{'wrap':>11}{'unwrap':>11}{'both':>11}{'/msgpack':>10}{'/numpy':>8}"
          f"{'wrap peak':>11}{'unwrap peak':>13}")
    for label, size in SIZES:
        payload = payload_of(size)
        calls, samples = PLAN[size]
        result = measure(payload, calls, samples)
        base, numpy_base = sum(result["msgpack"]), sum(result["numpy"])
        for name, (w, u) in result.items():
            flag = ""
            if name.startswith("kavil") and size >= 1 << 20 and (w + u) / base > 2:
                flag = "  (above 2)"
            print(f"{label:<8}{name:<19}{w:>11.3e}{u:>11.3e}{w + u:>11.3e}{(w + u) / base:>10.2f}"
                  f"{(w + u) / numpy_base:>8.2f}{mib(peak(name, 'wrap', size)):>11}"
                  f"{mib(peak(name, 'unwrap', size)):>13}{flag}")
        if size == 10 << 10:
            parts = ", ".join(f"{n} {sum(t) * 1e6:.2f}" for n, t in result.items())
            print(f"10 KB round trip per call, microseconds: {parts}")

    readers = summary_readers()
    times = {name: [] for name in readers}
    gc.disable()
    try:
        for _ in range(9):
            for name, (read, data) in readers.items():
                times[name].append(per_call(read, data, 20000))
    finally:
        gc.enable()
    base = statistics.median(times["msgpack"])
    print(f"\nCompactSummary read ({len(summary_artifact())}-byte PH6 artifact; peers read the same numbers):")
    for name, samples in times.items():
        t = statistics.median(samples)
        print(f"  {name:<15}{t * 1e6:>9.2f} us per call{t / base:>8.2f} x msgpack"
              f"   peak {peak(name, 'summary') / 2**10:.0f} KiB")


if __name__ == "__main__":
    if not timing.worker_main(worker):
        main()
