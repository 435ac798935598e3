"""Random generator states: captured, checked against scratch generators, restored last."""
from __future__ import annotations

import random

import numpy as np
import pytest
import torch
from orvo_engine.lifecycle.snapshot import SnapshotError

from orvo_engine_isaacsim.lifecycle import _capture_rng, _restore_rng, _validate_rng

MALFORMED = "Isaac RNG snapshot is malformed."


def draws():
    return random.random(), float(np.random.rand()), torch.rand(3).tolist()


def test_capture_holds_the_four_generators_and_no_cuda_here():
    record = _capture_rng()
    assert list(record) == ["python", "numpy", "torch_cpu", "torch_cuda"]
    assert record["torch_cuda"] == ()
    assert record["python"] == random.getstate()


def test_restore_repeats_the_draws_that_followed_the_capture():
    record = _capture_rng()
    expected = draws()
    draws()
    _restore_rng(record)
    assert draws() == expected


def test_a_list_of_cuda_states_and_any_mapping_are_accepted():
    from collections import OrderedDict

    record = OrderedDict(reversed(list(_capture_rng().items())))
    record["torch_cuda"] = []
    expected = draws()
    assert _validate_rng(record) is None
    draws()
    _restore_rng(record)
    assert draws() == expected


@pytest.mark.parametrize("change", [
    lambda r: list(r.items()),
    lambda r: {**r, "extra": 1},
    lambda r: {k: v for k, v in r.items() if k != "numpy"},
    # states their libraries reject: caught on scratch generators before anything is set
    lambda r: {**r, "python": (3, (1, 2), None)},
    lambda r: {**r, "python": "state"},
    lambda r: {**r, "numpy": ("MT19937", np.zeros(3, dtype=np.uint32), 0, 0, 0.0)},
    lambda r: {**r, "numpy": None},
    lambda r: {**r, "torch_cpu": torch.zeros(5, dtype=torch.uint8)},
    lambda r: {**r, "torch_cpu": r["torch_cpu"].float()},
], ids=["pairs", "extra", "missing", "python-short", "python-text", "numpy-short", "numpy-none",
        "torch-short", "torch-dtype"])
def test_malformed_records_are_rejected_before_any_generator_changes(change):
    record = change(_capture_rng())
    random.seed(11), np.random.seed(11), torch.manual_seed(11)
    before = _capture_rng()
    for operation in (_validate_rng, _restore_rng):
        with pytest.raises(SnapshotError) as info:
            operation(record)
        assert str(info.value) == MALFORMED
    after = _capture_rng()
    assert after["python"] == before["python"] and torch.equal(after["torch_cpu"], before["torch_cpu"])
    assert np.array_equal(after["numpy"][1], before["numpy"][1])


def test_a_rejected_state_carries_the_library_error_as_its_cause():
    with pytest.raises(SnapshotError) as info:
        _validate_rng({**_capture_rng(), "torch_cpu": torch.zeros(5, dtype=torch.uint8)})
    assert isinstance(info.value.__cause__, Exception) and not isinstance(info.value.__cause__, SnapshotError)


def test_recorded_cuda_states_need_as_many_devices():
    record = {**_capture_rng(), "torch_cuda": (torch.zeros(4, dtype=torch.uint8),) * 2}
    with pytest.raises(SnapshotError, match="^Isaac CUDA RNG device count changed.$"):
        _validate_rng(record)


def test_a_cuda_value_that_cannot_be_iterated_raises_its_own_error():
    with pytest.raises(TypeError):
        _validate_rng({**_capture_rng(), "torch_cuda": 5})


def test_cuda_generators_are_read_when_present_and_untouched_by_an_empty_record(monkeypatch):
    # No GPU here: the CUDA module is stood in for, which is enough for the read and skip paths.
    calls = []
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_rng_state_all", lambda: ["s0", "s1"])
    monkeypatch.setattr(torch.cuda, "set_rng_state_all", lambda states: calls.append(states))
    assert _capture_rng()["torch_cuda"] == ("s0", "s1")
    _restore_rng({**_capture_rng(), "torch_cuda": ()})
    assert calls == []


def test_restore_sets_the_generators_in_order(monkeypatch):
    order = []
    record = _capture_rng()
    monkeypatch.setattr(random, "setstate", lambda s: order.append("python"))
    monkeypatch.setattr(np.random, "set_state", lambda s: order.append("numpy"))
    monkeypatch.setattr(torch.random, "set_rng_state", lambda s: order.append("torch_cpu"))
    _restore_rng(record)
    assert order == ["python", "numpy", "torch_cpu"]


class _CudaStandIn:
    """Two CUDA devices, stood in for on a machine without one: records the calls the check makes
    and the scratch generators it builds (real CPU generators stand in for the devices')."""

    def __init__(self, monkeypatch):
        self.calls, real = [], torch.Generator
        monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
        monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
        monkeypatch.setattr(torch.cuda, "init", lambda: self.calls.append("init"))
        monkeypatch.setattr(torch.cuda, "set_rng_state_all", lambda states: self.calls.append(("set_all", states)))
        monkeypatch.setattr(torch.cuda, "default_generators", ())  # never read: the restore sets those

        def generator(device="cpu"):
            device = torch.device(device)
            if device.type == "cuda":
                self.calls.append(("generator", str(device)))
            return real()

        monkeypatch.setattr(torch, "Generator", generator)


def test_recorded_cuda_states_are_tried_on_fresh_generators_of_each_device_after_cuda_starts(monkeypatch):
    cuda = _CudaStandIn(monkeypatch)
    states = [torch.Generator().get_state() for _ in range(2)]
    record = {**_capture_rng(), "torch_cuda": tuple(states)}
    _restore_rng(record)
    assert cuda.calls == ["init", ("generator", "cuda:0"), ("generator", "cuda:1"), ("set_all", states)]
    cuda.calls.clear()
    with pytest.raises(SnapshotError, match=f"^{MALFORMED}$"):
        _restore_rng({**record, "torch_cuda": (states[0], states[1][:-1])})
    assert cuda.calls == ["init", ("generator", "cuda:0"), ("generator", "cuda:1")]  # nothing set
