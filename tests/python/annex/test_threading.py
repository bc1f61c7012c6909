"""kavil_annex.threading: topology record, lookups and placement calls."""
import os

import pytest

from kavil_annex import threading as kt


def test_default_topology():
    t = kt.CpuTopology()
    assert (t.num_packages, t.num_cores, t.num_threads, t.numa_nodes) == (0, 0, 0, 1)
    assert t.core_of(5) == 5
    assert t.numa_node_of(5) == 0
    assert t.package_of(5) == 0
    assert t.same_core_as(1, 2) is False
    assert t.same_core_as(2, 2) is True
    assert t.same_numa_as(1, 2) is True
    assert repr(t) == "CpuTopology(packages=0, cores=0, threads=0, numa_nodes=1)"


def test_detected_topology_is_flat_over_the_online_cpus():
    t = kt.detect_cpu_topology()
    n = os.cpu_count()
    assert (t.num_packages, t.num_cores, t.num_threads, t.numa_nodes) == (1, n, n, 1)
    assert [t.core_of(i) for i in range(n)] == list(range(n))
    assert t.core_of(n) == n
    assert t.core_of(-1) == -1
    assert t.package_of(n - 1) == 0 and t.numa_node_of(n - 1) == 0
    assert t.same_core_as(0, n) is False
    assert repr(t) == f"CpuTopology(packages=1, cores={n}, threads={n}, numa_nodes=1)"
    assert kt.detect_cpu_topology() is not t


@pytest.mark.parametrize("field", ["num_packages", "num_cores", "num_threads", "numa_nodes"])
def test_fields_are_read_only(field):
    t = kt.detect_cpu_topology()
    with pytest.raises(AttributeError):
        setattr(t, field, 4)


def test_pinning_changes_nothing_and_queries_answer_zero():
    before = os.sched_getaffinity(0)
    assert kt.pin_current_thread_to_core(0) is None
    assert kt.pin_current_thread_to_package(0) is None
    assert kt.pin_current_thread_to_numa_node(-3) is None
    assert os.sched_getaffinity(0) == before
    assert kt.get_current_cpu() == 0
    assert kt.get_current_numa_node() == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda: kt.pin_current_thread_to_core(2**40),
        lambda: kt.pin_current_thread_to_package(-(2**31) - 1),
        lambda: kt.pin_current_thread_to_numa_node(1.5),
        lambda: kt.CpuTopology().core_of("3"),
        lambda: kt.CpuTopology().same_numa_as(0, 2**31),
    ],
)
def test_out_of_range_or_non_integer_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_names():
    t = kt.CpuTopology()
    assert t.core_of(cpu_id=2) == 2
    assert t.same_core_as(a=1, b=1) is True
    kt.pin_current_thread_to_core(cpu_id=1)
    kt.pin_current_thread_to_package(package_id=1)
    kt.pin_current_thread_to_numa_node(numa_node=1)
