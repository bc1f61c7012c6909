"""Feature cache: batch put and batch get of 10^6 entries over 1000 symbols.

kavil_annex.cache.FeatureCache against a pure-Python cache doing the same
work: float32 rounding of every feature (array('f')), per-symbol storage in
arrival order, and the first stored entry within the tolerance (a bisection
while a symbol's timestamps arrive in order, a scan otherwise).  Entries go in
and come out in batches of 10^4, time-major, as a feed would deliver them;
lookups ask for every stored entry in random order, jittered within the
tolerance, plus one miss in ten.

Also reported: how much of kavil's time is argument conversion (the same
calls with one list a single item short, which convert every argument and
are then refused before any cache work) and, for gets, how much is building
the result lists (hit run minus an all-miss run over the same ids).
"""
import bisect
import gc
import random
import statistics
import time
from array import array

from kavil_annex import cache as kc

SYMBOLS = 1000
PER_SYMBOL = 1000
TOTAL = SYMBOLS * PER_SYMBOL
BATCH = 10_000
SPACING_NS = 1_000_000  # one tick per millisecond per symbol
TTL_NS = 250_000
T0 = 1_700_000_000_000_000_000


class PyFeatureCache:
    """The baseline: same results as FeatureCache for stores that never wrap."""

    def __init__(self, ttl_ns):
        self.ttl = ttl_ns
        self.shards = {}  # symbol -> [timestamps, float32 arrays, in time order?]

    def put_features_batch(self, ids, ts, feats):
        shards = self.shards
        for s, t, f in zip(ids, ts, feats):
            shard = shards.get(s)
            if shard is None:
                shard = shards[s] = [[], [], True]
            times = shard[0]
            if times and times[-1] > t:
                shard[2] = False
            times.append(t)
            shard[1].append(array("f", f))

    def get_features_batch(self, ids, ts):
        ttl = self.ttl
        found, out = [], []
        for s, t in zip(ids, ts):
            shard = self.shards.get(s)
            hit = None
            if shard is not None:
                times = shard[0]
                if shard[2]:
                    j = bisect.bisect_right(times, t - ttl)
                    if j < len(times) and times[j] < t + ttl:
                        hit = j
                else:
                    hit = next((j for j, x in enumerate(times) if abs(x - t) < ttl), None)
            if hit is None:
                found.append(False)
                out.append([])
            else:
                found.append(True)
                out.append(shard[1][hit].tolist())
        return found, out


def workload(dim, seed=11):
    rng = random.Random(seed)
    pool = [[rng.uniform(-10.0, 10.0) for _ in range(dim)] for _ in range(997)]
    ids, ts, feats = [], [], []
    for k in range(PER_SYMBOL):
        for s in range(SYMBOLS):
            ids.append(s)
            ts.append(T0 + k * SPACING_NS)
            feats.append(pool[(s * 31 + k * 17) % len(pool)])
    order = list(range(TOTAL))
    rng.shuffle(order)
    q_ids = [ids[i] for i in order]
    q_ts = [
        ts[i] + (SPACING_NS // 2 if rng.random() < 0.1 else rng.randrange(-TTL_NS // 2, TTL_NS // 2))
        for i in order
    ]
    batches = lambda *cols: [tuple(c[i : i + BATCH] for c in cols) for i in range(0, TOTAL, BATCH)]
    return batches(ids, ts, feats), batches(q_ids, q_ts)


def new_kavil():
    config = kc.CacheConfig()
    config.ttl_ns = TTL_NS
    return kc.FeatureCache(config)


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def put_all(cache, puts):
    for ids, ts, feats in puts:
        cache.put_features_batch(ids, ts, feats)
    return cache


def get_all(cache, gets, keep):
    kept = []
    for ids, ts in gets:
        res = cache.get_features_batch(ids, ts)
        if keep:
            kept.append(res)
    return kept


def refused(call, *args):
    try:
        call(*args)
    except ValueError:
        return
    raise AssertionError("a short list was accepted")


def run(dim, runs):
    puts, gets = workload(dim)
    shorted_puts = [(ids, ts[:-1], feats) for ids, ts, feats in puts]
    shorted_gets = [(ids, ts[:-1]) for ids, ts in gets]
    miss_gets = [(ids, [t + 2 * PER_SYMBOL * SPACING_NS for t in ts]) for ids, ts in gets]

    # Same answers first: every lookup, both caches.
    k_cache = put_all(new_kavil(), puts)
    p_cache = put_all(PyFeatureCache(TTL_NS), puts)
    k_res = get_all(k_cache, gets, True)
    p_res = get_all(p_cache, gets, True)
    assert k_res == [tuple(r) for r in p_res], "kavil and the baseline disagree"
    hits = sum(sum(found) for found, _ in k_res)
    assert k_cache.get_stats().total_entries == TOTAL
    del k_res, p_res

    times = {key: [] for key in ("k_put", "p_put", "k_put_conv", "k_get", "p_get", "k_get_conv", "k_get_miss")}
    for _ in range(runs):
        del k_cache, p_cache
        t, k_cache = timed(lambda: put_all(new_kavil(), puts))
        times["k_put"].append(t)
        t, p_cache = timed(lambda: put_all(PyFeatureCache(TTL_NS), puts))
        times["p_put"].append(t)
        times["k_put_conv"].append(
            timed(lambda: [refused(k_cache.put_features_batch, *b) for b in shorted_puts])[0])
        times["k_get"].append(timed(lambda: get_all(k_cache, gets, False))[0])
        times["p_get"].append(timed(lambda: get_all(p_cache, gets, False))[0])
        times["k_get_conv"].append(
            timed(lambda: [refused(k_cache.get_features_batch, *b) for b in shorted_gets])[0])
        times["k_get_miss"].append(timed(lambda: get_all(k_cache, miss_gets, False))[0])
    del k_cache, p_cache
    med = {key: statistics.median(v) for key, v in times.items()}

    print(f"features of length {dim}: {TOTAL} entries, {SYMBOLS} symbols, batches of {BATCH}, "
          f"{hits} hits; medians of {runs} runs")
    print(f"  put  kavil {med['k_put']:7.3f} s  {TOTAL / med['k_put'] / 1e6:6.2f} M entries/s"
          f"  (argument conversion {100 * med['k_put_conv'] / med['k_put']:.0f}%)")
    print(f"       python {med['p_put']:6.3f} s  {TOTAL / med['p_put'] / 1e6:6.2f} M entries/s"
          f"  ratio kavil/python {med['k_put'] / med['p_put']:.2f}")
    result_lists = max(0.0, med["k_get"] - med["k_get_miss"])
    print(f"  get  kavil {med['k_get']:7.3f} s  {TOTAL / med['k_get'] / 1e6:6.2f} M entries/s"
          f"  (argument conversion {100 * med['k_get_conv'] / med['k_get']:.0f}%,"
          f" building result lists about {100 * result_lists / med['k_get']:.0f}%)")
    print(f"       python {med['p_get']:6.3f} s  {TOTAL / med['p_get'] / 1e6:6.2f} M entries/s"
          f"  ratio kavil/python {med['k_get'] / med['p_get']:.2f}")


if __name__ == "__main__":
    run(16, runs=5)
    run(128, runs=3)
