import json
import re

import pytest

from kavil_annex import error

EC = error.ErrorCode

METRIC_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
HELP_RE = re.compile(rf"# HELP ({METRIC_NAME}) (.*)")
TYPE_RE = re.compile(rf"# TYPE ({METRIC_NAME}) (counter|gauge|histogram|summary|untyped)")
SAMPLE_RE = re.compile(rf"({METRIC_NAME}) (\S+)")


def parse_prometheus(text):
    """A small checker of the text exposition format; returns {name: value}."""
    assert text.endswith("\n")
    samples, helped, typed = {}, set(), {}
    for line in text[:-1].split("\n"):
        if m := HELP_RE.fullmatch(line):
            assert m.group(1) not in helped, line
            helped.add(m.group(1))
        elif m := TYPE_RE.fullmatch(line):
            name = m.group(1)
            assert name not in typed and name not in samples, line
            typed[name] = m.group(2)
        elif m := SAMPLE_RE.fullmatch(line):
            name, value = m.groups()
            assert name not in samples, line
            samples[name] = float(value)
        else:
            raise AssertionError(f"not exposition format: {line!r}")
    assert set(samples) == set(typed) == helped
    return samples


def component(**fields):
    cfg = error.ObservabilityConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return error.ErrorObservability(cfg)


def event(code, op, duration=0.0):
    ev = error.ErrorEvent()
    ev.error_code, ev.operation_name, ev.duration_ms = code, op, duration
    return ev


EMPTY_REPORT = '{"total_error_events":0,"error_code_counts":{},"operation_error_counts":{}}'
EMPTY_METRICS = (
    "# HELP kavil_tda_total_error_events Total error events\n"
    "# TYPE kavil_tda_total_error_events counter\n"
    "kavil_tda_total_error_events 0\n"
)


def test_config_defaults():
    cfg = error.ObservabilityConfig()
    assert cfg.enable_structured_logging and cfg.enable_metric_increment and cfg.enable_performance_correlation
    assert (cfg.log_format, cfg.metric_prefix) == ("json", "kavil.tda")


def test_new_component_exports():
    obs = component()
    assert obs.export_error_report() == EMPTY_REPORT
    assert obs.export_metrics() == EMPTY_METRICS
    s = obs.get_stats()
    assert s.total_error_events == 0
    assert s.error_code_counts == s.operation_error_counts == s.duration_histograms == s.performance_correlations == {}


def test_single_event():
    obs = component()
    obs.log_error_event(event(EC.GPU_OOM, "fit", 12.5))
    s = obs.get_stats()
    assert s.total_error_events == 1
    assert s.error_code_counts == {EC.GPU_OOM: 1}
    assert s.operation_error_counts == {"fit": 1}
    assert s.duration_histograms == {"fit": [12.5]}
    assert obs.export_error_report() == '{"total_error_events":1,"error_code_counts":{"512":1},"operation_error_counts":{"fit":1}}'
    assert obs.export_metrics() == EMPTY_METRICS.replace(" 0\n", " 1\n") + (
        "# HELP kavil_tda_error_code_512 Error count by code\n"
        "# TYPE kavil_tda_error_code_512 counter\n"
        "kavil_tda_error_code_512 1\n"
    )


def test_counts_after_a_sequence_match_a_reference():
    sequence = [
        (EC.GPU_OOM, "fit", 1.0), (EC.NUM_NAN, "fit", 2.0), (EC.GPU_OOM, "predict", 3.0),
        (EC.IO_TIMEOUT, "load", 4.0), (EC.GPU_OOM, "fit", 5.0), (EC(-5), "odd \"name\"", 6.0),
    ]
    obs = component()
    for code, op, d in sequence:
        obs.log_error_event(event(code, op, d))
    codes, ops, hist = {}, {}, {}
    for code, op, d in sequence:
        codes[code] = codes.get(code, 0) + 1
        ops[op] = ops.get(op, 0) + 1
        hist.setdefault(op, []).append(d)
    s = obs.get_stats()
    assert s.total_error_events == len(sequence)
    assert s.error_code_counts == codes and s.operation_error_counts == ops and s.duration_histograms == hist

    report = json.loads(obs.export_error_report("24h"))
    assert report == {
        "total_error_events": len(sequence),
        "error_code_counts": {str(int(c)): n for c, n in codes.items()},
        "operation_error_counts": ops,
    }
    assert obs.export_error_report("24h") == obs.export_error_report()
    assert '"odd \\"name\\"":1' in obs.export_error_report()

    samples = parse_prometheus(obs.export_metrics("prometheus"))
    expected = {"kavil_tda_total_error_events": len(sequence)}
    for c, n in codes.items():
        expected["kavil_tda_error_code_" + str(int(c)).replace("-", "_")] = n
    assert samples == expected
    assert "kavil_tda_error_code__5" in samples


@pytest.mark.parametrize(
    "prefix, name",
    [
        ("kavil.tda", "kavil_tda"),
        ("my_app:errors", "my_app:errors"),
        ("9lives", "_9lives"),
        ("a b-c/d", "a_b_c_d"),
        ("café", "caf_"),
        ("", ""),
    ],
)
def test_prefix_is_made_a_valid_metric_name(prefix, name):
    obs = component(metric_prefix=prefix)
    obs.log_error_event(event(EC.CPU_OVERLOAD, "x"))
    samples = parse_prometheus(obs.export_metrics())
    assert samples == {f"{name}_total_error_events": 1, f"{name}_error_code_1280": 1}
    obs.reset_stats()
    assert parse_prometheus(obs.export_metrics()) == {f"{name}_total_error_events": 0}


@pytest.mark.parametrize("fmt", ["Prometheus", "json", "", "prometheus "])
def test_other_formats_give_the_json_report(fmt):
    obs = component()
    obs.log_error_event(event(EC.GPU_OOM, "fit"))
    assert obs.export_metrics(fmt) == obs.export_error_report()


def test_simple_event_counts_like_an_event_and_adds_zero_duration():
    obs = component()
    contract = error.CallContract()
    contract.params_hash = 2**64 - 1
    obs.log_error_event_simple("fit", EC.GPU_OOM, contract)
    obs.log_error_event_simple("fit", EC.NUM_NAN, contract, error_message="boom")
    s = obs.get_stats()
    assert s.total_error_events == 2
    assert s.error_code_counts == {EC.GPU_OOM: 1, EC.NUM_NAN: 1}
    assert s.operation_error_counts == {"fit": 2}
    assert s.duration_histograms == {"fit": [0.0, 0.0]}


def test_histogram_only_updates():
    obs = component()
    obs.update_error_histogram("fit", EC.GPU_OOM, 3.5)
    obs.correlate_performance_with_errors("fit", 0.25, EC.NUM_NAN)
    s = obs.get_stats()
    assert s.duration_histograms == {"fit": [3.5, 0.25]}
    assert s.total_error_events == 0 and s.error_code_counts == {} and s.operation_error_counts == {}
    assert obs.export_error_report() == EMPTY_REPORT

    off = component(enable_performance_correlation=False)
    off.correlate_performance_with_errors("fit", 0.25, EC.NUM_NAN)
    assert off.get_stats().duration_histograms == {}


def test_increment_metric_changes_nothing():
    obs = component()
    obs.increment_metric("requests")
    obs.increment_metric("requests", {"route": "/fit"})
    assert obs.export_error_report() == EMPTY_REPORT
    assert obs.export_metrics() == EMPTY_METRICS
    assert obs.get_stats().performance_correlations == {}


def test_reset_keeps_the_prefix():
    obs = component(metric_prefix="svc")
    for op in ("a", "b"):
        obs.log_error_event(event(EC.GPU_OOM, op, 1.0))
    obs.reset_stats()
    s = obs.get_stats()
    assert s.total_error_events == 0 and s.duration_histograms == {}
    assert obs.export_error_report() == EMPTY_REPORT
    assert obs.export_metrics() == EMPTY_METRICS.replace("kavil_tda", "svc")


def test_component_copies_its_config_and_events():
    cfg = error.ObservabilityConfig()
    obs = error.ErrorObservability(cfg)
    cfg.metric_prefix = "changed"
    ev = event(EC.GPU_OOM, "fit", 1.0)
    obs.log_error_event(ev)
    ev.operation_name = "other"
    assert "kavil_tda_total_error_events 1\n" in obs.export_metrics()
    assert obs.get_stats().operation_error_counts == {"fit": 1}


def test_stats_dicts_are_copies():
    obs = component()
    obs.log_error_event(event(EC.GPU_OOM, "fit", 1.0))
    s = obs.get_stats()
    s.duration_histograms["fit"].append(9.0)
    s.error_code_counts[EC.NUM_NAN] = 3
    assert s.duration_histograms == {"fit": [1.0]} and s.error_code_counts == {EC.GPU_OOM: 1}


def test_nan_and_infinite_durations_are_kept():
    obs = component()
    obs.log_error_event(event(EC.NUM_NAN, "fit", float("nan")))
    obs.log_error_event(event(EC.NUM_INF, "fit", float("inf")))
    hist = obs.get_stats().duration_histograms["fit"]
    assert hist[0] != hist[0] and hist[1] == float("inf")


@pytest.mark.parametrize(
    "call",
    [
        lambda o: o.log_error_event(None),
        lambda o: o.log_error_event_simple("fit", 512, error.CallContract()),
        lambda o: o.log_error_event_simple("fit", EC.GPU_OOM, None),
        lambda o: o.update_error_histogram("fit", EC.GPU_OOM, "1"),
        lambda o: o.increment_metric("m", {"k": 1}),
        lambda o: o.export_metrics(None),
    ],
)
def test_wrong_types_raise_type_error(call):
    obs = component()
    with pytest.raises(TypeError):
        call(obs)
    assert obs.export_error_report() == EMPTY_REPORT
