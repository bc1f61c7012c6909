import json
import pickle

import pytest

from kavil_annex import error
from conftest import run_python

EC = error.ErrorCode

NAMED_CODES = {
    "SUCCESS": 0,
    "IO_TIMEOUT": 0x100, "IO_READ_ERROR": 0x101, "IO_WRITE_ERROR": 0x102,
    "GPU_OOM": 0x200, "GPU_TIMEOUT": 0x201, "GPU_KERNEL_ERROR": 0x202,
    "NUM_NAN": 0x300, "NUM_INF": 0x301, "NUM_CONVERGENCE_FAILURE": 0x302,
    "DET_MISMATCH": 0x400, "DET_SEED_MISMATCH": 0x401, "DET_THREAD_ORDER_MISMATCH": 0x402,
    "CPU_OVERLOAD": 0x500, "CPU_QUEUE_SATURATION": 0x501, "CPU_AFFINITY_ERROR": 0x502,
    "PH_ABORT": 0x600, "PH_TIME_BUDGET_EXCEEDED": 0x601, "PH_WINDOW_TOO_LARGE": 0x602,
}

DEFAULT_JSON = (
    '{"error_code":0,"operation_name":"","params_hash":0,"window_start_ns":0,"window_end_ns":0,'
    '"duration_ms":0,"error_message":"","recovery_reason":"","timestamp_ns":0,"metadata":{}}'
)


# ---- ErrorCode -------------------------------------------------------------

def test_error_code_members_and_values():
    assert {name: int(member) for name, member in EC.__members__.items()} == NAMED_CODES
    for name, value in NAMED_CODES.items():
        member = getattr(EC, name)
        assert member.value == value and member.name == name
        assert getattr(error, name) is member
        assert EC(value) == member


def test_error_code_is_strict_about_ints():
    assert EC.GPU_OOM != 512 and not (EC.GPU_OOM == 512)
    assert int(EC.GPU_OOM) == 512
    assert EC.GPU_OOM == EC(512)
    ev = error.ErrorEvent()
    with pytest.raises(TypeError):
        ev.error_code = 512
    assert ev.error_code == EC.SUCCESS


def test_error_code_is_open_and_pickles():
    unnamed = EC(value=0x604)
    assert int(unnamed) == 0x604
    assert unnamed not in EC.__members__.values()
    for member in (EC.PH_WINDOW_TOO_LARGE, unnamed, EC(-3)):
        assert pickle.loads(pickle.dumps(member)) == member


# ---- CallContract ----------------------------------------------------------

def test_call_contract_defaults_and_ranges():
    c = error.CallContract()
    assert (c.time_budget_ms, c.strict_time_enforcement, c.operation_name) == (0.0, False, "")
    assert (c.params_hash, c.window_start_ns, c.window_end_ns) == (0, 0, 0)
    c.params_hash = 2**64 - 1
    c.window_start_ns = -(2**63)
    c.window_end_ns = 2**63 - 1
    assert (c.params_hash, c.window_start_ns, c.window_end_ns) == (2**64 - 1, -(2**63), 2**63 - 1)


@pytest.mark.parametrize(
    "cls, field, bad",
    [
        (error.CallContract, "params_hash", -1),
        (error.CallContract, "params_hash", 2**64),
        (error.CallContract, "window_start_ns", 2**63),
        (error.CallContract, "window_end_ns", 1.5),
        (error.CallContract, "operation_name", 3),
        (error.ErrorEvent, "params_hash", -1),
        (error.ErrorEvent, "window_start_ns", 1.0),
        (error.ErrorEvent, "duration_ms", "x"),
        (error.ErrorEvent, "metadata", {"k": 1}),
        (error.ErrorEvent, "error_code", 256),
    ],
)
def test_bad_assignments_raise_type_error_and_change_nothing(cls, field, bad):
    obj = cls()
    before = getattr(obj, field)
    with pytest.raises(TypeError):
        setattr(obj, field, bad)
    assert getattr(obj, field) == before


# ---- ErrorEvent renderings ---------------------------------------------------

def make_event(**fields):
    ev = error.ErrorEvent()
    for k, v in fields.items():
        setattr(ev, k, v)
    return ev


def test_default_event_renderings():
    ev = error.ErrorEvent()
    assert ev.to_json() == DEFAULT_JSON
    assert ev.to_structured_log() == 'error_code=0 operation= duration_ms=0 error_message=""'


def test_gpu_oom_example():
    ev = make_event(error_code=EC.GPU_OOM, operation_name="fit", duration_ms=12.5,
                    error_message="out of memory", metadata={"device": "0"})
    assert ev.to_structured_log() == 'error_code=512 operation=fit duration_ms=12.5 error_message="out of memory" device="0"'
    assert ev.to_json() == (
        '{"error_code":512,"operation_name":"fit","params_hash":0,"window_start_ns":0,"window_end_ns":0,'
        '"duration_ms":12.5,"error_message":"out of memory","recovery_reason":"","timestamp_ns":0,'
        '"metadata":{"device":"0"}}'
    )


def test_recovery_reason_appears_only_when_set():
    ev = make_event(error_message="m", recovery_reason="retried")
    assert ev.to_structured_log() == 'error_code=0 operation= duration_ms=0 error_message="m" recovery_reason="retried"'
    assert json.loads(ev.to_json())["recovery_reason"] == "retried"


def test_full_ranges_render_exactly():
    ev = make_event(params_hash=2**64 - 1, window_start_ns=-1, window_end_ns=2**63 - 1)
    doc = ev.to_json()
    assert '"params_hash":18446744073709551615,' in doc
    assert '"window_start_ns":-1,"window_end_ns":9223372036854775807,' in doc
    assert "18446744073709551615" not in ev.to_structured_log()


@pytest.mark.parametrize(
    "duration, text",
    [(0.0, "0"), (12.5, "12.5"), (0.5, "0.5"), (0.0001, "0.0001"), (1e-05, "1e-05"),
     (1234567.0, "1.23457e+06"), (123456.0, "123456"), (-2.25, "-2.25"), (1e100, "1e+100")],
)
def test_duration_uses_printf_g_form(duration, text):
    assert text == "%g" % duration
    ev = make_event(duration_ms=duration)
    assert f'"duration_ms":{text},' in ev.to_json()
    assert f" duration_ms={text} " in ev.to_structured_log()


@pytest.mark.parametrize("duration, text", [(float("inf"), "inf"), (float("-inf"), "-inf"), (float("nan"), "nan")])
def test_non_finite_duration_is_null_in_json(duration, text):
    ev = make_event(duration_ms=duration)
    assert json.loads(ev.to_json())["duration_ms"] is None
    assert f" duration_ms={text} " in ev.to_structured_log()


HOSTILE = 'say "hi"\\\n\t\x00\x1f\x7f é €'


def test_json_escapes_strings_and_round_trips():
    ev = make_event(operation_name=HOSTILE, error_message=HOSTILE, recovery_reason=HOSTILE,
                    metadata={HOSTILE: HOSTILE})
    doc = ev.to_json()
    assert "\n" not in doc
    parsed = json.loads(doc)
    assert parsed["operation_name"] == parsed["error_message"] == parsed["recovery_reason"] == HOSTILE
    assert parsed["metadata"] == {HOSTILE: HOSTILE}
    # The key=value form copies text unchanged.
    assert f'error_message="{HOSTILE}"' in ev.to_structured_log()


def test_metadata_is_copied_in_and_out():
    ev = error.ErrorEvent()
    got = ev.metadata
    got["x"] = "y"
    assert ev.to_json() == DEFAULT_JSON
    ev.metadata = {"k": "v"}
    assert json.loads(ev.to_json())["metadata"] == {"k": "v"}
    assert ev.to_json().endswith('"metadata":{"k":"v"}}')
    ev.metadata = {}
    assert ev.to_json() == DEFAULT_JSON


def test_error_code_read_from_an_event_is_a_value():
    ev = make_event(error_code=EC.GPU_OOM)
    code = ev.error_code
    ev.error_code = EC.NUM_NAN
    assert code == EC.GPU_OOM


def test_locale_does_not_change_numbers():
    code = (
        "import locale\n"
        "for name in ('de_DE.UTF-8', 'de_DE.utf8', 'fr_FR.UTF-8'):\n"
        "    try:\n"
        "        locale.setlocale(locale.LC_ALL, name); break\n"
        "    except locale.Error: pass\n"
        "from kavil_annex import error\n"
        "ev = error.ErrorEvent(); ev.duration_ms = 1234.5\n"
        "print(ev.to_structured_log())\n"
    )
    out = run_python(code, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == 'error_code=0 operation= duration_ms=1234.5 error_message=""'
