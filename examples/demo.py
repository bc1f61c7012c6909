"""kavil demo: persistence diagrams of two small point clouds and their vectorizations, a Mapper graph, distance matrices and nearest neighbours, and the anomaly manager on a synthetic market stream.

With --picture PATH (as `make demo` runs it) the noisy circle's diagram, landscape, image and Betti
curves and the Mapper graph's sizes are also drawn into one PNG (examples/demo_picture.py, matplotlib)."""
import argparse
import math
import time

import numpy as np

import kavil_geom
import kavil_persist


def noisy_circle(n, noise, rng):
    t = rng.uniform(0.0, 2.0 * math.pi, n)
    return np.column_stack([np.cos(t), np.sin(t)]) + rng.normal(0.0, noise, (n, 2))


def figure_eight(n, noise, rng):
    # Two unit circles touching at the origin.
    t = rng.uniform(0.0, 2.0 * math.pi, n)
    side = np.where(np.arange(n) % 2 == 0, 1.0, -1.0)
    pts = np.column_stack([side * (1.0 - np.cos(t)), np.sin(t)])
    return pts + rng.normal(0.0, noise, (n, 2))


def print_diagram(title, result, top=4):
    """The longest-lived pairs of each dimension as a table."""
    pairs = result["pairs"]
    print(f"\n{title}: {len(pairs)} pairs, Betti numbers {result['betti_numbers']}, "
          f"{result['diagnostics']['elapsed_ms']:.2f} ms")
    print(f"  {'dim':>3}  {'birth':>9}  {'death':>9}  {'lifetime':>9}")
    for dim in sorted({p[2] for p in pairs}):
        ranked = sorted((p for p in pairs if p[2] == dim), key=lambda p: p[1] - p[0], reverse=True)
        for birth, death, _ in ranked[:top]:
            print(f"  {dim:>3}  {birth:9.4f}  {death:9.4f}  {death - birth:9.4f}")
        if len(ranked) > top:
            print(f"  {dim:>3}  ... {len(ranked) - top} shorter pairs")


def vectorize(result):
    """The loop pairs as a persistence landscape and image, and the Betti curves of both dimensions."""
    from kavil_annex import algorithms

    pairs = result["pairs"]
    loops = np.array([(b, d) for b, d, dim in pairs if dim == 1]).reshape(-1, 2)
    components = np.array([(b, d) for b, d, dim in pairs if dim == 0]).reshape(-1, 2)
    return {
        "landscape": algorithms.compute_landscape_f64(loops, num_levels=3, resolution=0.005),
        "image": algorithms.compute_persistence_image_f64(loops, resolution=16, sigma=1.0),
        "betti_curves": [algorithms.compute_betti_curve_f64(components), algorithms.compute_betti_curve_f64(loops)],
    }


def print_vectorizations(title, vectors):
    landscape = vectors["landscape"]
    top = np.array(landscape.landscape_levels[0])
    peak_x = landscape.x_min + top.argmax() * (landscape.x_max - landscape.x_min) / (len(top) - 1)
    print(f"\n{title}: {landscape!r} on {len(top)} grid points")
    print(f"  level 1 peaks at {top.max():.4f} (x = {peak_x:.4f}, half the longest loop's lifetime), "
          f"level 2 (two loops alive at once) at most {max(landscape.landscape_levels[1]):.4f}")
    image = vectors["image"]
    pixels = np.array(image.image)
    row, col = np.unravel_index(pixels.argmax(), pixels.shape)
    print(f"  {image!r}: {pixels.shape}, brightest pixel at persistence row {row}, birth column {col} "
          f"({pixels.max():.3f}); persistence {image.persistence_min:.4f} to {image.persistence_max:.4f}")
    curve = vectors["betti_curves"][0]
    print(f"  Betti-0 curve: {len(curve)} steps, {curve[0][1]} components at {curve[0][0]:.1f}, "
          f"{curve[len(curve) // 2][1]} at {curve[len(curve) // 2][0]:.4f}, {curve[-1][1]} from {curve[-1][0]:.4f} on")


def mapper_graph(points):
    """Mapper graph over the x coordinate: 12 intervals overlapping by 30 %."""
    config = kavil_geom.MapperConfigMapperAlgorithmD()
    config.cover_resolution = 12
    config.cover_overlap = 0.3
    return kavil_geom.MapperAlgorithmD(config).compute(points, len(points), points.shape[1])


def print_mapper(title, points, result):
    """The Mapper graph's sizes and its connected components."""
    components = kavil_geom.MapperAlgorithmD.connected_components(result.graph)
    sizes = sorted((len(c) for c in components), reverse=True)
    print(f"\n{title}: {len(result.cover_sets)} cover sets, {result.graph.n_nodes()} nodes, "
          f"{result.graph.n_edges()} edges, {len(components)} connected components")
    print(f"  component sizes: {sizes[:12]}{' ...' if len(sizes) > 12 else ''}")
    # Without a clusterer every node is one point, so a component is the
    # nodes that hold the same point in overlapping cover sets.
    for component in [c for c in components if len(c) > 1][:3]:
        point = result.graph.nodes[component[0]].point_indices[0]
        x, y = points[point]
        print(f"  nodes {component} all hold point {point} at ({x:.3f}, {y:.3f})")


def print_distances(title, points):
    """Euclidean and cosine distance matrices: a summary and a check against NumPy."""
    x = points.astype(np.float32)
    n, dim = x.shape
    d = kavil_geom.pairwise_distances(x, n, dim)
    off = d[~np.eye(n, dtype=bool)]
    nearest = np.where(np.eye(n, dtype=bool), np.inf, d).argmin(axis=1)
    numpy_d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(axis=2))
    print(f"\n{title}: {d.shape} {d.dtype}, off-diagonal min {off.min():.4f} max {off.max():.4f} "
          f"mean {off.mean():.4f} (a unit circle's mean chord is {4 / math.pi:.4f})")
    print(f"  nearest neighbour of point 0: {nearest[0]} at {d[0, nearest[0]]:.4f}; "
          f"largest difference from NumPy: {np.abs(d - numpy_d).max():.2e}")
    config = kavil_geom.DistanceConfigDistanceMatrixComputerF()
    config.metric = kavil_geom.DistanceMetricDistanceMatrixComputerF.COSINE
    cos = kavil_geom.DistanceMatrixComputerF(config).compute(x, n, dim)
    print(f"  cosine distance: opposite points reach {cos.max():.4f}, symmetric {np.array_equal(cos, cos.T)}")


def print_neighbours(title, points, k=6):
    """k nearest neighbours, checked against the distance matrix, and how many are mutual."""
    x = points.astype(np.float32)
    n, dim = x.shape
    distances, indices = kavil_geom.knn(x, n, dim, k)
    matrix = kavil_geom.pairwise_distances(x, n, dim)
    same = np.array_equal(distances, np.take_along_axis(matrix, indices.astype(np.intp), axis=1))
    pairs = {(q, int(r)) for q in range(n) for r in indices[q]}
    mutual = sum((r, q) in pairs for q, r in pairs) / len(pairs)
    print(f"\n{title}: k = {k}, distance to the {k}th neighbour: median {np.median(distances[:, -1]):.4f}, "
          f"max {distances[:, -1].max():.4f}; same bits as the distance matrix: {same}")
    print(f"  point 0's neighbours {indices[0].tolist()}; {mutual:.0%} of the neighbour pairs are mutual")


def clouds(rng):
    """The demo's point clouds, drawn from one generator in a fixed order."""
    return {
        "circle": noisy_circle(100, 0.05, rng),
        "eight": figure_eight(160, 0.04, rng),
        "mapper": figure_eight(160, 0.04, rng),
        "distances": noisy_circle(300, 0.05, rng),
        "neighbours": figure_eight(2000, 0.02, rng),
    }


def persistence(points):
    options = kavil_persist.PersistenceOptions()
    options.max_dim = 1
    options.max_radius = 2.0
    return kavil_persist.compute_persistence(points, options)


def picture_results(shapes):
    """The noisy circle's persistence and its vectors, and the figure eight's
    Mapper graph: what the demo prints first and what its picture shows."""
    circle = persistence(shapes["circle"])
    return {"circle": circle, **vectorize(circle), "mapper_points": shapes["mapper"],
            "mapper": mapper_graph(shapes["mapper"])}


def draw_picture(path, results):
    try:
        import demo_picture  # matplotlib: make demo installs it
    except ModuleNotFoundError as e:
        print(f"\nNo picture: {e.name} is not installed (make demo installs examples/requirements.txt)")
        return
    demo_picture.draw(results, path)
    print(f"\nPicture of the circle's vectors and the Mapper graph: {path}")


def main(picture=None):
    shapes = clouds(np.random.default_rng(7))
    results = picture_results(shapes)
    print_diagram("Noisy circle (100 points)", results["circle"])
    print_vectorizations("The circle's diagram as vectors", results)
    print_diagram("Figure eight (160 points)", persistence(shapes["eight"]))
    print_mapper("Mapper of the figure eight (160 points)", shapes["mapper"], results["mapper"])
    print_distances("Distances of the noisy circle (300 points)", shapes["distances"])
    print_neighbours("Nearest neighbours on the figure eight (2000 points)", shapes["neighbours"])
    events_and_engine()
    error_handling_and_batching()
    npy_round_trip()
    in_place_primitives()
    memory_and_compression()
    feature_cache()
    anomaly_manager()
    if picture:
        draw_picture(picture, results)


def events_and_engine():
    """A hollow and a filled triangle from simplex events, then the PH5PH6 engine."""
    hollow = [("add", [0]), ("add", [1]), ("add", [2]), ("add", [0, 1]), ("add", [0, 2]), ("add", [1, 2])]
    print_diagram("Hollow triangle from events", kavil_persist.update_persistence(hollow))
    print_diagram("Filled triangle from events", kavil_persist.update_persistence(hollow + [("add", [0, 1, 2])]))

    engine = kavil_persist.PH5PH6Engine()
    cloud = noisy_circle(40, 0.05, np.random.default_rng(3)) * 0.4
    features = engine.compute_persistence_hybrid(cloud, 1)
    metrics = engine.get_computation_metrics()
    finite = sorted((f for f in features if math.isfinite(f[1])), key=lambda f: f[1], reverse=True)
    print(f"\nPH5PH6 engine: {len(features)} features in {metrics.computation_time_ms:.2f} ms, "
          f"longest finite {finite[:2]}, stable over 5 runs: {engine.run_stability_test(cloud, 1, 5)}")


def error_handling_and_batching():
    """Error events, retry backoff, error observability and micro-batching."""
    from kavil_annex import batching, error

    event = error.ErrorEvent()
    event.error_code, event.operation_name, event.duration_ms = error.GPU_OOM, "fit", 12.5
    event.error_message = "out of memory"
    print("\n" + event.to_structured_log())

    config = error.RetryConfig()
    config.enable_jitter = False
    retry = error.RetryBackoffManager(config)
    print("backoff ms for attempts 1-4:", [retry.calculate_backoff(n, "fit") for n in range(1, 5)])

    observability = error.ErrorObservability(error.ObservabilityConfig())
    observability.log_error_event(event)
    print(observability.export_error_report())

    breaker_config = error.CircuitBreakerConfig()
    breaker_config.max_consecutive_failures, breaker_config.cooldown_ms = 3, 200
    breaker = error.CircuitBreaker(breaker_config)
    for _ in range(3):
        breaker.record_failure("fit", error.GPU_OOM)
    print("breaker:", breaker.get_state().name, "allows predict:", breaker.should_allow_operation("predict"))
    deadline = time.monotonic() + 10
    while breaker.get_state() == error.OPEN and time.monotonic() < deadline:
        time.sleep(0.01)
    print("after the cooldown:", breaker.get_state().name)

    manager = error.ErrorHandlingManager.instance()
    manager.set_circuit_breaker_config(breaker_config)
    manager.log_error("fit", error.GPU_OOM, error.CallContract(), "out of memory")
    print("manager healthy:", manager.is_healthy(),
          "events:", manager.get_stats().observability_stats.total_error_events)

    processor = batching.MicroBatchProcessor(batch_size=4)
    for i in range(10):
        processor.submit([float(i)])
    print("batches:", processor.batches_completed, "processed:", processor.processed,
          "pending:", processor.pending)


def npy_round_trip():
    """An array written as an NPY file and read back, checked against NumPy."""
    import os
    import tempfile

    from kavil_annex import npy

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.npy")
        npy.save_numpy_to_npy(path, np.arange(12.0).reshape(3, 4))
        print("\n" + repr(npy.load_npy(path).header),
              "equal to np.load:", np.array_equal(np.load(path), npy.load_npy_to_numpy(path)))


def in_place_primitives():
    """Primitives that overwrite the float64 array they are given and return it."""
    from kavil_annex import filtration, simd_nn

    scores = np.array([1.0, 2.0, 3.0])
    print("softmax:", simd_nn.softmax(scores) is scores, scores.round(4))
    pairs = np.array([[0.3, 1.0], [0.1, 2.0], [0.2, np.inf]])
    print("sorted by birth:", filtration.sort_pairs_by_birth(pairs).tolist())


def memory_and_compression():
    """Memory pools with their allocation counters, and the compression records."""
    from kavil_annex import compression, memory

    memory.reset_global_memory_stats()
    pool = memory.RawArrayPool(1 << 20)
    blocks = [pool.allocate(n) for n in (10, 100, 1000)]
    print("\nRawArrayPool: total_allocated", pool.total_allocated, "of", len(blocks), "blocks;",
          "counters: allocations", memory.get_global_allocation_count(),
          "current bytes", memory.get_global_current_bytes())
    sizes = memory.SizeClassAllocator()
    print("size classes of 1, 17, 5000 bytes:", [sizes.get_size_class(n) for n in (1, 17, 5000)])
    print("slab overhead of 1000 objects of 32 bytes:", memory.estimate_memory_overhead(1000, 32))
    print(compression.PCACompression().compress([1.0, 2.0, 3.0]))


def feature_cache():
    """Per-symbol features stored as a feed delivers them and looked up near a time."""
    import time

    from kavil_annex import cache

    config = cache.CacheConfig()
    config.max_entries = 3
    config.ttl_ns = 500_000
    fc = cache.FeatureCache(config)
    t0 = time.monotonic_ns()
    for tick in range(5):                       # a ring of 3: ticks 3 and 4 overwrite slots 0 and 1
        fc.put_features_batch([1, 2], [t0 + tick * 1_000_000] * 2, [[tick, 0.1], [tick, 0.2]])
    print("\nFeatureCache: tick 2 of symbol 1:", fc.get_feature(1, t0 + 2_000_000 + 1000),
          "tick 0:", fc.get_feature(1, t0)[0])
    print("latest of symbol 2:", fc.get_latest_feature(2)[1:], "stats:",
          {k: getattr(fc.get_stats(), k) for k in ("total_entries", "hit_rate", "accesses")})
    cache.CacheManager.instance().register_cache("demo", fc)
    cache.CacheManager.instance().cleanup_all_caches()
    print("after cleanup_all_caches:", fc.get_stats().total_entries, "entries")



def anomaly_manager():
    """A synthetic market stream through the anomaly manager: Betti numbers and
    lifetimes that shift half-way, features that move to a new regime, and one
    price spike."""
    from kavil_annex import anomaly

    rng = np.random.default_rng(11)
    n, shift, spike = 1200, 600, 900
    timestamps = [1_700_000_000_000_000_000 + i * 1_000_000_000 for i in range(n)]   # one per second
    prices = (100.0 + rng.normal(0.0, 0.05, n)).tolist()
    prices[spike] += 3.0
    volumes = rng.lognormal(10.0, 0.2, n).tolist()
    betti = np.column_stack([rng.poisson(1.0, n), rng.poisson(np.where(np.arange(n) < shift, 2.0, 5.0))])
    lifetimes = rng.gamma(np.where(np.arange(n) < shift, 2.0, 3.0)[:, None], 0.1, (n, 20))
    centres = np.where(np.arange(n)[:, None] < shift, [0.2, 0.4, 0.1], [0.5, 0.1, 0.3])
    features = centres + rng.normal(0.0, 0.01, (n, 3))

    manager = anomaly.AnomalyDetectionManager.instance()
    # Windows of 50 Betti vectors; a chi-square distance of 1 or more counts.
    betti_config = anomaly.ChangeConfig()
    betti_config.min_window_size, betti_config.min_change_threshold = 50, 1.0
    manager.set_betti_detector_config(betti_config)
    # The earth mover's sum grows with the sample sizes (about 40 between
    # two windows of one distribution here): a fixed threshold well above it.
    drift_config = anomaly.DriftConfig()
    drift_config.reference_window_size, drift_config.detection_window_size = 200, 50
    drift_config.drift_threshold, drift_config.enable_adaptive_threshold = 200.0, False
    manager.set_drift_detector_config(drift_config)
    manager.set_market_detector_config(anomaly.MarketConfig())
    regime_config = anomaly.RegimeConfig()
    regime_config.num_regimes = 2
    manager.set_regime_config(regime_config)
    report = manager.detect_all_anomalies(timestamps, prices, volumes, betti.astype(float).tolist(),
                                          lifetimes.tolist(), features.tolist())
    print("\n" + report.summary_report)

    def second(t):
        return (t - timestamps[0]) // 1_000_000_000

    changes = report.betti_changes
    if changes:
        strongest = max(changes, key=lambda c: c.change_magnitude)
        print(f"Betti changes from second {second(changes[0].timestamp_ns)} to {second(changes[-1].timestamp_ns)}, "
              f"strongest at {second(strongest.timestamp_ns)}: mean Betti "
              f"{[round(b, 2) for b in strongest.betti_before]} -> {[round(b, 2) for b in strongest.betti_after]}")
    if report.drift_points:
        print(f"lifetime drift first flagged at second {second(report.drift_points[0].timestamp_ns)}")
    for event in sorted(report.market_anomalies, key=lambda e: e.anomaly_score, reverse=True)[:2]:
        print(f"market anomaly at second {second(event.timestamp_ns)}: {event.description}, "
              f"score {event.anomaly_score:.2f}, factors {[round(f, 2) for f in event.contributing_factors]}")
    for change in report.regime_changes:
        print(f"regime change at second {second(change.timestamp_ns)}: {change.change_description}, "
              f"confidence {change.change_confidence:.3f}")
    regimes = manager.get_regime_detector().detect_regimes(features.tolist(), timestamps)
    print("regimes:", [(r.regime_id, second(r.start_timestamp_ns), r.duration_points, r.description) for r in regimes])
    manager.send_alerts(manager.generate_alerts(report))    # "[kavil::anomaly] ..." lines on standard error


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--picture", metavar="PATH", help="also draw the results into this PNG")
    main(parser.parse_args().picture)
