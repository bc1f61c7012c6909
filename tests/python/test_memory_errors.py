"""Every MemoryError the three modules raise says what needed how much.

Under a 2 GiB address-space cap, in fresh interpreters: sizes, lists and
configured counts far beyond the cap are refused in the allocation guard's
words ("<what> needs N GB, more than the M GB available"), or, where the guard
let a request through and the heap then refused it, "<what> needs N GB, which
could not be allocated"; never "std::bad_alloc" or an empty text.  Rows from a
generator are refused as the result grows, and an object whose __array__
hands over a broadcast view is priced as that view before anything is copied.
A result refused while it is converted into Python objects, by the guard or
by the heap, is a MemoryError naming it too.
"""
import json

import pytest
from conftest import needs, run_calls, run_python

CAP_MIB = 2048
UNDER_A_CAP = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, ({CAP_MIB} << 20, {CAP_MIB} << 20))
import numpy as np
import kavil_annex as ka, kavil_geom as g

D = np.array([[0.0, 1.0], [0.5, 2.0]])

class LyingLength(list):
    def __len__(self):
        return 10**15

class Exporting:  # hands NumPy a broadcast view: 16 bytes that convert to 1.6 GB
    def __array__(self, dtype=None, copy=None):
        return np.broadcast_to(np.float64(1), (10**8, 2))

def conv(**fields):
    config = g.DiagramConvConfigDiagramConv1DF()
    for name, value in fields.items():
        setattr(config, name, value)
    return g.DiagramConv1DF(config)

def train_hmm():
    config = ka.anomaly.RegimeConfig()
    config.num_regimes = 2**31 - 1
    return ka.anomaly.RegimeChangeDetector(config).train_hmm([[1.0, 2.0]] * 4, [0, 1, 0, 1])

def build_stalks():
    config = ka.sheaf.parallel.ParallelSheafConfig()
    config.num_stalks = 10**9
    ka.sheaf.parallel.ParallelSheafBuilder(config).build()

def graph():
    return g.MapperAlgorithmD().compute(np.zeros((3, 2)), 3, 2).graph
"""

# (id, call, what the message names as needing the memory).
NAMED = [
    ("landscape levels", "ka.algorithms.compute_landscape_f64(D, num_levels=10**7)", "the persistence landscape"),
    ("image resolution", "ka.algorithms.compute_persistence_image_f64(D, resolution=10**7)",
     "the persistence image"),
    ("ring buffer", "ka.cache.RingBuffer(2**31)", "the ring buffer"),
    ("morphism pool", "ka.sheaf.morphism.MorphismMemoryPool(2**31)", "the morphism pool"),
    ("stalk", "ka.sheaf.parallel.StalkData(0, 10**9)", "the stalk's value array"),
    ("sheaf benchmark", "ka.sheaf.parallel.benchmark_parallel_sheaf(10**7, 2, 2)", "the sheaf benchmark"),
    ("conv kernel", "conv(kernel_size=2**31 - 1)", "the layer's weight table"),
    ("conv channels", "conv(in_channels=10**9, out_channels=1)", "the layer's weight table"),
    ("hmm regimes", "train_hmm()", "the HMM model"),
    ("parallel builder", "build_stalks()", "building the stalks"),
    ("transient errors range", "setattr(ka.error.RetryConfig(), 'transient_errors', range(10**15))",
     "converting the list"),
    ("transient errors lying", "setattr(ka.error.RetryConfig(), 'transient_errors', LyingLength())",
     "converting the list"),
    ("new fields range", "setattr(ka.serialization.PH5PH6ArtifactMetadata(), 'new_fields', range(10**15))",
     "converting the list"),
    ("extension fields lying",
     "setattr(ka.serialization.PH5PH6ArtifactMetadata(), 'extension_fields', LyingLength())", "converting the list"),
    ("mapper nodes range", "setattr(graph(), 'nodes', range(10**15))", "converting the list"),
    ("mapper edges lying", "setattr(graph(), 'edges', LyingLength())", "converting the list"),
    ("failing operations range", "setattr(ka.error.CircuitBreakerStats(), 'failing_operations', range(10**15))",
     "converting the strings"),
    ("failing operations lying", "setattr(ka.error.CircuitBreakerStats(), 'failing_operations', LyingLength())",
     "converting the strings"),
    ("supported versions", "ka.serialization.VersionNegotiator().negotiate_version("
     "'s', ka.serialization.SchemaVersion(1, 0, 0), range(10**15))", "converting the list"),
    ("stalk positions", "ka.sheaf.SheafEngine().build_sheaf(LyingLength(), [])", "converting the list"),
]


@pytest.fixture(scope="module")
def named_outcomes():
    """[type, message, VmPeak growth, VmHWM growth] (MiB) of every row of NAMED, in one interpreter."""
    return run_calls(NAMED, UNDER_A_CAP)


@pytest.mark.parametrize("name, call, subject", NAMED, ids=[row[0] for row in NAMED])
def test_memory_errors_name_what_was_needed(named_outcomes, name, call, subject):
    kind, message, _, _ = named_outcomes[name]
    assert kind == "MemoryError", message
    assert needs(subject).fullmatch(message), message


# Each in an interpreter of its own, so that the peak it measures is its own.
GROWING = [
    # 10**9 rows of one number: 56 GB as vectors, refused as the rows arrive.
    ("generator into emission_means",
     "setattr(ka.anomaly.HMMModel(), 'emission_means', ([0.0] for _ in range(10**9)))", "converting the numbers"),
    ("generator into put_features_batch",
     "ka.cache.FeatureCache(ka.cache.CacheConfig()).put_features_batch([1], [2], ([0.0] for _ in range(10**9)))",
     "converting the numbers"),
    # The view's 1.6 GB copy is priced with the call's result and refused
    # before NumPy makes it.
    ("__array__ at pairwise_distances", "g.pairwise_distances(Exporting(), 10**8, 2)",
     "allocating points and the result"),
    ("__array__ at KNNComputerD.compute", "g.KNNComputerD().compute(Exporting(), 10**8, 2)",
     "allocating points and the result"),
]


@pytest.mark.parametrize("name, call, subject", GROWING, ids=[row[0] for row in GROWING])
def test_refused_before_the_process_outgrows_the_cap(name, call, subject):
    kind, message, _, growth = run_calls([(name, call)], UNDER_A_CAP, timeout=120)[name]
    assert kind == "MemoryError", message
    assert needs(subject).fullmatch(message), message
    if subject.startswith("allocating"):
        assert growth < 16, growth  # nothing was copied
    else:
        assert growth < CAP_MIB * 7 // 8, growth  # the rows grew, and stopped short of the cap


# A result converted into Python objects beyond what is left: 10**7 numbers,
# 400 MB as a list, with 300 MiB of address space left (the guard refuses),
# or with plenty left but a data limit 250 MiB above what the process holds
# (the guard does not read it, so the heap refuses what the guard let
# through).  What the call builds in C++ (160 MB at most) fits either way.
CONVERTING = """
import json, resource
import numpy as np
import kavil_annex as ka

def status(key):
    return int(dict(line.split(":", 1) for line in open("/proc/self/status"))[key].split()[0]) << 10

def limit(refusal):
    room = status("VmSize") + ((300 << 20) if refusal == "guard" else (4 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (room, room))
    if refusal == "heap":
        data = status("VmData") + (250 << 20)
        resource.setrlimit(resource.RLIMIT_DATA, (data, data))

def number_field():
    point = ka.anomaly.DriftPoint()
    point.reference_lifetimes = np.ones(10**7, dtype=np.float32)
    return lambda: point.reference_lifetimes

def result_list():
    calculator = ka.anomaly.OnlinePValueCalculator(ka.anomaly.PValueConfig())
    p = np.full(10**7, 1e-9)
    return lambda: calculator.bonferroni_correction(p)
"""

CONVERTED = [
    ("number_field", "reading DriftPoint.reference_lifetimes"),
    ("result_list", "the result of OnlinePValueCalculator.bonferroni_correction"),
]


@pytest.mark.parametrize("refusal, answer", [("guard", "more than the"), ("heap", "which could not be allocated")])
@pytest.mark.parametrize("make, subject", CONVERTED, ids=[row[0] for row in CONVERTED])
def test_a_refused_result_conversion_is_a_memory_error_naming_it(make, subject, refusal, answer):
    code = f"""
        call = {make}()
        limit({refusal!r})
        try:
            call()
            print(json.dumps(["returned", "", False]))
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e), e.__cause__ is not None or e.__context__ is not None]))
    """
    result = run_python(code, prelude=CONVERTING)
    assert result.returncode == 0, result.stderr
    kind, message, chained = json.loads(result.stdout)
    assert kind == "MemoryError", message  # not pybind11's TypeError or RuntimeError
    assert needs(subject).fullmatch(message) and answer in message, message
    assert not chained, message
