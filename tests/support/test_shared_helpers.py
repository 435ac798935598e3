"""The helpers every module shares: globals and builtins read at call time, records, functions made
per call around one core, dtype dispatch, id counts, membership, the interpreter lock and chained errors."""
import builtins
import re
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import torch

import probe
from isaaclab.utils import MISSING


def test_globals_are_read_when_asked_then_builtins_then_name_error(monkeypatch):
    monkeypatch.setattr(probe, "PROBE_SETTING", 1, raising=False)
    assert probe.global_value("PROBE_SETTING") == 1
    monkeypatch.setattr(probe, "PROBE_SETTING", 2)
    assert probe.global_value("PROBE_SETTING") == 2          # a rebinding is seen
    assert probe.global_value("len") is len                  # builtins after the module's own names
    monkeypatch.setattr(probe, "len", "shadowed", raising=False)
    assert probe.global_value("len") == "shadowed"
    with pytest.raises(NameError, match=r"^name 'no_such_name' is not defined$"):
        probe.global_value("no_such_name")


def test_builtins_are_read_when_asked(monkeypatch):
    assert probe.builtin_value("zip") is zip
    monkeypatch.setattr(builtins, "probe_extra", 5, raising=False)
    assert probe.builtin_value("probe_extra") == 5
    with pytest.raises(NameError, match=r"^name 'no_such_builtin' is not defined$"):
        probe.builtin_value("no_such_builtin")


def test_the_build_gives_each_module_its_dotted_name():
    import nested.left.twin as left
    import nested.right.twin as right

    assert (probe.module_name(), left.dotted(), right.dotted()) == ("probe", "nested.left.twin", "nested.right.twin")


class _Base:
    pass


def test_a_record_declares_each_field_once_and_is_listed():
    cls = probe.make_record(_Base)
    assert cls is probe.ProbeCfg and probe.__all__[-1] == "ProbeCfg"
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("probe", "ProbeCfg", "A probe record.")
    assert list(cls.__annotations__) == ["size", "sizes", "func", "label"]
    assert cls.__annotations__["sizes"] == list[int]
    a, b = cls(), cls(size=5)
    assert (a.size, b.size, a.func, a.label) == (3, 5, MISSING, MISSING)
    a.sizes.append(3)                                         # list defaults are copied per instance
    assert b.sizes == [1, 2] and cls().sizes == [1, 2]
    assert issubclass(cls, _Base)


def test_a_record_made_per_call_is_bound_nowhere():
    before = list(probe.__all__)
    cls = probe.make_local_record()
    assert cls.__qualname__ == "maker.<locals>.LocalCfg" and cls().x == 0.5
    assert probe.__all__ == before and not hasattr(probe, "LocalCfg")


def test_a_made_class_is_presented_as_another():
    class Original:
        pass

    made = type("Made", (), {})
    assert probe.present_as(made, Original) is made
    assert (made.__name__, made.__qualname__) == ("Original", Original.__qualname__)


def test_a_function_made_per_call_keeps_its_core_names_and_bound_values():
    import inspect

    double, triple = probe.scaled_by(2), probe.scaled_by(3)
    assert (double(5), triple(5, offset=1)) == (10, 16)
    assert (double.__name__, double.__qualname__, double.__module__) == ("scaled", "scaled_by.<locals>.scaled",
                                                                        "probe")
    assert double.__doc__ == "Scale x." and str(inspect.signature(double)) == "(x, *, offset=0)"


@pytest.mark.parametrize("values, kind", [
    (np.zeros(2, np.float32), "float"),
    (np.zeros(2, ">f4"), "float"),
    (np.zeros(2, np.float64), "double"),
    (np.zeros(2, np.float16), "double"),
    (np.zeros(2, np.int64), "double"),
])
def test_float_kernels_run_in_float_for_float32_only(values, kind):
    assert probe.float_kind(values) == kind


def test_an_id_selection_counts_its_rows():
    assert probe.count_of([3, 1, 2]) == 3 and probe.count_of(torch.tensor([[1, 2]])) == 1
    assert probe.count_of(range(0)) == 0
    with pytest.raises(TypeError, match="0-d tensor"):
        probe.count_of(torch.tensor(1))
    with pytest.raises(TypeError, match="has no len"):
        probe.count_of(5)


@pytest.mark.parametrize("value, size", [
    (5, 5.0), (np.int64(7), 7.0), (torch.tensor(3), 3.0), (0, 0.0), (10**400, float("inf")),
    # No size: what the tensor library names itself when asked for one.
    (-1, -1.0), (2.0, -1.0), ("3", -1.0), (None, -1.0), (True, -1.0), (np.True_, -1.0), (torch.tensor(True), -1.0),
    (torch.tensor(2.0), -1.0), (np.array(2.0), -1.0),
    # One whole number is a 0-d array or tensor whose value can be read, never one of rank 1 or more.
    (np.array(4), 4.0), (torch.tensor([3]), -1.0), (np.array([3]), -1.0), (torch.tensor([[3]]), -1.0),
    (torch.tensor(3, device="meta"), -1.0),
], ids=["int", "numpy-int", "int-tensor", "zero", "beyond-doubles", "negative", "float", "text", "none", "bool",
        "numpy-bool", "bool-tensor", "float-tensor", "float-array", "int-array", "one-element-tensor",
        "one-element-array", "one-element-matrix", "meta-tensor"])
def test_a_size_is_a_whole_number_or_minus_one(value, size):
    assert probe.size_of(value) == size


class _OnlyIterable:
    def __iter__(self):
        return iter(["a", "b"])


class _ArrayContains:
    def __contains__(self, key):
        return np.bool_(key == "a")


@pytest.mark.parametrize("container, key, present", [
    ({"a": 1}, "a", True), (frozenset({"b"}), "a", False), (_OnlyIterable(), "b", True),
    (_ArrayContains(), "a", True), (_ArrayContains(), "z", False), ([float("nan")], float("nan"), False),
])
def test_membership_reads_as_the_in_operator(container, key, present):
    assert probe.contains(container, key) is present is (key in container)


def test_membership_passes_errors_through():
    with pytest.raises(TypeError, match="not iterable"):
        probe.contains(5, 1)


def test_a_mapping_becomes_a_new_plain_dict():
    original = {"a": 1}
    copied = probe.dict_of(original)
    assert copied == original and copied is not original and type(copied) is dict
    assert sys.getrefcount(copied) == 2                      # ours alone: the copy is owned once
    assert probe.dict_of([("k", 2)]) == {"k": 2}
    with pytest.raises(TypeError) as caught:
        probe.dict_of(5)
    with pytest.raises(TypeError) as python:
        dict(5)
    assert str(caught.value) == str(python.value)


def test_loops_without_the_lock_let_other_threads_run():
    flag = np.zeros(1, np.uint8)

    def setter():
        time.sleep(0.05)
        flag[0] = 1

    worker = threading.Thread(target=setter)
    worker.start()
    try:
        assert probe.wait_released(flag, 20.0) is True
    finally:
        worker.join()
    with pytest.raises(IndexError, match="far away"):   # a C++ error leaves with the lock taken again
        probe.throw_released()


def _fails():
    raise KeyError("inner")


@pytest.mark.parametrize("raiser", [
    lambda: probe.raise_from(_fails, ValueError, "outer"),
    lambda: probe.raise_platform_from(_fails, "orvo_engine.lifecycle.snapshot", "SnapshotError", "outer"),
])
def test_errors_raised_from_a_cause_chain_it_as_python_does(raiser):
    with pytest.raises(Exception, match="^outer$") as caught:
        raiser()
    assert isinstance(caught.value.__cause__, KeyError) and caught.value.__suppress_context__


def test_the_platform_error_is_the_platform_class():
    from orvo_engine.lifecycle.snapshot import SnapshotError

    with pytest.raises(SnapshotError):
        probe.raise_platform_from(_fails, "orvo_engine.lifecycle.snapshot", "SnapshotError", "outer")


@pytest.mark.parametrize("call, kind, message", [
    (lambda: probe.small(2**31), OverflowError, "small() argument 'n': Python int too large to convert to C int"),
    (lambda: probe.small(-2**31 - 1), OverflowError,
     "small() argument 'n': Python int too large to convert to C int"),
    (lambda: probe.small(np.int64(2**40)), OverflowError,
     "small() argument 'n': Python int too large to convert to C int"),
    (lambda: probe.wide(2**63, 0, 0), OverflowError,
     "wide() argument 'n': Python int too large to convert to C long"),
    (lambda: probe.wide(0, 2**32, 0), OverflowError,
     "wide() argument 'u': Python int too large to convert to C unsigned int"),
    (lambda: probe.wide(0, -1, 0), OverflowError,
     "wide() argument 'u': can't convert negative value to unsigned int"),
    (lambda: probe.wide(0, 0, 2**64), OverflowError,
     "wide() argument 'b': Python int too large to convert to C unsigned long"),
    (lambda: probe.real(2**2000), OverflowError, "real() argument 'x': int too large to convert to float"),
    (lambda: probe.small("3"), TypeError, "small() argument 'n' must be int, not str"),
    (lambda: probe.small(2.0), TypeError, "small() argument 'n' must be int, not float"),
])
def test_numbers_beyond_the_c_type_raise_the_interpreters_overflow(call, kind, message):
    with pytest.raises(kind) as caught:
        call()
    assert str(caught.value) == message


def test_numbers_within_the_c_type_pass():
    assert probe.small(2**31 - 1) == 2**31 - 1 and probe.small(-2**31) == -2**31
    assert probe.wide(-2**63, 2**32 - 1, 2**64 - 1) == (-2**63, 2**32 - 1, 2**64 - 1)


def test_every_torch_handle_names_a_torch_object_by_its_path():
    import importlib

    header = Path(__file__).resolve().parents[2] / "src" / "support" / "include" / "orvo" / "torch.hpp"
    handles = re.findall(r'inline Cached (\w+)\("([\w.]+)", "(\w+)"\);', header.read_text())
    assert handles
    for name, module, attr in handles:
        assert name == (module + "." + attr).replace(".", "_")
        assert getattr(importlib.import_module(module), attr) is not None
