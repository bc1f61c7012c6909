import importlib
import importlib.util
import subprocess
import sys

import pytest

MODULES = ["kavil_persist", "kavil_geom", "kavil_annex"]


@pytest.mark.parametrize("name", MODULES)
def test_reexecuting_a_module_returns_the_cached_module(name):
    mod = importlib.import_module(name)
    spec = importlib.util.find_spec(name)
    again = importlib.util.module_from_spec(spec)
    assert again is mod


def test_modules_import_independently_in_a_fresh_process():
    code = "import kavil_annex, kavil_geom, kavil_persist; print('ok')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
