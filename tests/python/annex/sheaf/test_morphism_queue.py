"""AsyncMorphismQueue from Python: worker threads around start, stop, del, fork and exit.

Each scenario runs in its own interpreter, so thread counts start clean and a
hang or crash is a failed test, not a dead runner.
"""
import pytest

from kavil_annex.sheaf import morphism as mo

from conftest import THREAD_COUNT, WAIT_FOR_CHILD, run_python


def test_worker_counts_checked():
    q = mo.AsyncMorphismQueue()
    with pytest.raises(ValueError, match="^num_workers must be non-negative$"):
        q.start(-1)
    with pytest.raises(ValueError, match="^num_workers exceeds the supported thread count$"):
        q.start(100000)
    with pytest.raises(TypeError):
        q.start(2**31)
    q.stop()


def test_threads_around_start_stop_and_del():
    out = run_python(
        """
from kavil_annex.sheaf import morphism as mo
base = threads()
q = mo.AsyncMorphismQueue()
q.stop()                      # idle: returns at once
q.start(0)
assert threads() == base
q.start()                     # two workers by default
assert settle(base + 2) == base + 2
q.start(5)                    # already running: none added
assert threads() == base + 2
q.stop()                      # joined: their tasks leave /proc just after
assert settle(base) == base, threads()
q.start(3)
assert settle(base + 3) == base + 3
del q                         # the destructor stops and joins
assert settle(base) == base, threads()
print("ok")
""",
        prelude=THREAD_COUNT,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_forked_child_runs_a_queue_of_its_own():
    out = run_python(
        """
from kavil_annex.sheaf import morphism as mo
base = threads()
q = mo.AsyncMorphismQueue()
q.start(2)
assert settle(base + 2) == base + 2
pid = os.fork()
if pid == 0:
    # The parent's workers do not exist here: nothing to join or wait for.
    assert threads() == 1
    q.stop()
    q.start(1)
    assert settle(2) == 2
    q.stop()                  # joins the child's own worker
    code = 0 if settle(1) == 1 else 3
    del q
    os._exit(code)
print(wait_for_child(pid))
assert threads() == base + 2  # the parent's queue is untouched
q.stop()
assert settle(base) == base
""",
        prelude=THREAD_COUNT + WAIT_FOR_CHILD,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == "0"


def test_forked_child_destroys_an_inherited_queue_and_exits():
    out = run_python(
        """
import gc, os, sys
from kavil_annex.sheaf import morphism as mo
q = mo.AsyncMorphismQueue()
q.start(2)
pid = os.fork()
if pid == 0:
    del q
    gc.collect()
    sys.exit(5)  # a normal interpreter exit
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == "5"


@pytest.mark.parametrize("keep", ["module_global", "cycle"])
def test_process_exits_cleanly_with_a_running_queue(keep):
    setup = {
        "module_global": "q = mo.AsyncMorphismQueue(); q.start(4)",
        "cycle": "class Box: pass\nb = Box(); b.self = b; b.q = mo.AsyncMorphismQueue(); b.q.start(4)",
    }[keep]
    out = run_python("from kavil_annex.sheaf import morphism as mo\n" + setup + "\nprint('done')\n", timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done"
    assert out.stderr == ""
