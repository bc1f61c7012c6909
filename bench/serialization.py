"""Serialization frames: wrapping and unwrapping a bytes payload.

kavil_annex.serialization's FlatBuffers- and Arrow-named frames against
msgpack (a bin object) and pickle protocol 5, for payloads of 1 KB, 1 MB and
100 MB.  Every peer's round trip is checked to give the payload back before
anything is timed.  Prints the median time of a wrap, an unwrap and both per
call, the ratio kavil/msgpack of the round trip (target: at most 2 at 1 MB and
100 MB), and at 1 KB the per-call cost in microseconds, which is all
overhead (argument conversion, result building) at that size.
"""
import gc
import pickle
import statistics
import time

import msgpack

from kavil_annex import serialization as ser

SIZES = [("1 KB", 1 << 10), ("1 MB", 1 << 20), ("100 MB", 100 << 20)]
# Calls per timed sample and samples per size: enough calls that a sample
# lasts well above the clock's resolution.
PLAN = {1 << 10: (20000, 9), 1 << 20: (40, 9), 100 << 20: (1, 7)}


def peers():
    ctx = ser.SerializationContext(ser.FLATBUFFERS, ser.SchemaVersion(1, 0, 0))
    flat, arrow = ser.FlatBuffersSerializer(), ser.ArrowSerializer()
    return [
        ("kavil flatbuffers", lambda b: flat.serialize(b, ctx), lambda f: flat.deserialize(f, ctx)),
        ("kavil arrow", lambda b: arrow.serialize(b, ctx), lambda f: arrow.deserialize(f, ctx)),
        ("msgpack", msgpack.packb, msgpack.unpackb),
        ("pickle 5", lambda b: pickle.dumps(b, protocol=5), pickle.loads),
    ]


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
    for name, wrap, unwrap in entries:
        frame = wrap(payload)
        assert unwrap(frame) == payload, f"{name}: round trip changed the payload"
        wrapped[name] = frame
    times = {name: ([], []) for name, _, _ in entries}
    gc.disable()
    try:
        for _ in range(samples):
            for name, wrap, unwrap in entries:
                times[name][0].append(per_call(wrap, payload, calls))
                times[name][1].append(per_call(unwrap, wrapped[name], calls))
    finally:
        gc.enable()
    return {name: (statistics.median(w), statistics.median(u)) for name, (w, u) in times.items()}


def main():
    print("median seconds per call; ratio = (wrap + unwrap) / msgpack's; shared machine, timings are noisy")
    print(f"{'payload':<8}{'peer':<19}{'wrap':>12}{'unwrap':>12}{'both':>12}{'ratio':>8}")
    for label, size in SIZES:
        payload = bytes(range(256)) * (size // 256)
        calls, samples = PLAN[size]
        result = measure(payload, calls, samples)
        base = sum(result["msgpack"])
        for name, (w, u) in result.items():
            flag = ""
            if name.startswith("kavil") and size >= 1 << 20 and (w + u) / base > 2:
                flag = "  (above 2)"
            print(f"{label:<8}{name:<19}{w:>12.3e}{u:>12.3e}{w + u:>12.3e}{(w + u) / base:>8.2f}{flag}")
        if size == 1 << 10:
            parts = ", ".join(f"{n} {sum(t) * 1e6:.2f}" for n, t in result.items())
            print(f"1 KB round trip per call, microseconds: {parts}")


if __name__ == "__main__":
    main()
