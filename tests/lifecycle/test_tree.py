"""The structural check of the native-property and scene subtrees, and the device move."""
from __future__ import annotations

from collections import OrderedDict, namedtuple

import numpy as np
import pytest
import torch
from orvo_engine.lifecycle.snapshot import SnapshotError

from orvo_engine_isaacsim.lifecycle import _move_tensors, _validate_tensor_tree

T = torch.zeros
SCHEMA, TENSOR, UNSUPPORTED = "Isaac snapshot schema changed at ", "Isaac snapshot tensor is incompatible at ", \
    "Unsupported Isaac snapshot field at "


@pytest.mark.parametrize("expected, state", [
    ({}, {}),
    ({"a": T(2), "b": {"c": T(1)}}, OrderedDict([("b", {"c": T(1)}), ("a", T(2))])),  # any order, any mapping
    ({"a": T(3, 4)}, {"a": torch.ones(3, 4)}),  # values are never read
    ({"a": T(3, 4, device="meta")}, {"a": T(3, 4)}),  # devices are not compared
    (T(2), T(2)),
], ids=["empty", "order", "values", "device", "leaf"])
def test_fitting_trees_pass(expected, state):
    assert _validate_tensor_tree(expected, state, "scene") is None


@pytest.mark.parametrize("expected, state, message", [
    ({}, {"a": T(1)}, SCHEMA + "scene."),
    ({"a": T(1)}, {}, SCHEMA + "scene."),
    ({"a": {"b": T(1)}}, {"a": [T(1)]}, SCHEMA + "scene.a."),
    ({"a": {"b": T(1)}}, {"a": T(1)}, SCHEMA + "scene.a."),
    ({"a": T(3, 4)}, {"a": T(4, 3)}, TENSOR + "scene.a."),
    ({"a": T(3)}, {"a": T(3, 1)}, TENSOR + "scene.a."),
    ({"a": T(3)}, {"a": T(3, dtype=torch.float64)}, TENSOR + "scene.a."),
    ({"a": T(3)}, {"a": {"b": T(3)}}, TENSOR + "scene.a."),
    ({"a": T(3)}, {"a": np.zeros(3, dtype=np.float32)}, TENSOR + "scene.a."),
    ({"a": T(3)}, {"a": T(3, device="meta")}, TENSOR + "scene.a."),  # a shape and a dtype, but no data to write
    ({"a": T(3)}, {"a": T(3).to_sparse()}, TENSOR + "scene.a."),
    ({1: {2: T(3)}}, {1: {2: T(2)}}, TENSOR + "scene.1.2."),  # keys in their text form
    # depth first: a dtype mismatch under the first key wins over a missing key under the second
    ({"a": {"x": T(1)}, "b": {"y": T(1)}}, {"a": {"x": T(1, dtype=torch.int64)}, "b": {}}, TENSOR + "scene.a.x."),
    ({"a": 3}, {"a": 3}, UNSUPPORTED + "scene.a."),
    ({"a": True}, {"a": True}, UNSUPPORTED + "scene.a."),
    ({"a": "text"}, {"a": "text"}, UNSUPPORTED + "scene.a."),
    ({"a": [T(1)]}, {"a": [T(1)]}, UNSUPPORTED + "scene.a."),
    ({"a": (T(1),)}, {"a": (T(1),)}, UNSUPPORTED + "scene.a."),
    ({"a": None}, {"a": None}, UNSUPPORTED + "scene.a."),
])
def test_first_misfit_raises_with_its_path(expected, state, message):
    with pytest.raises(SnapshotError) as info:
        _validate_tensor_tree(expected, state, "scene")
    assert str(info.value) == message
    assert type(info.value) is SnapshotError


def test_validation_changes_neither_tree():
    expected, state = {"a": torch.arange(3.0)}, {"a": torch.ones(3)}
    _validate_tensor_tree(expected, state, "native_properties")
    assert torch.equal(expected["a"], torch.arange(3.0)) and torch.equal(state["a"], torch.ones(3))


def test_move_tensors_rebuilds_plain_containers_and_moves_every_tensor():
    Record = namedtuple("Record", "x y")
    array = np.arange(3)
    first, second = torch.ones(2), torch.zeros(1)
    value = OrderedDict([("pair", (first, [second, 3])), ("name", "text"), ("record", Record(first, 1)),
                         ("array", array), ("empty", {}), ("none", None)])
    moved = _move_tensors(value, "meta")
    assert type(moved) is dict and list(moved) == list(value)
    assert type(moved["pair"]) is tuple and type(moved["pair"][1]) is list
    assert moved["pair"][0].device.type == "meta" and moved["pair"][1][0].device.type == "meta"
    assert moved["pair"][1][1] == 3 and moved["name"] == "text" and moved["none"] is None
    assert type(moved["record"]) is tuple and moved["record"][1] == 1
    assert moved["array"] is array
    assert moved["empty"] == {} and moved["empty"] is not value["empty"]
    assert first.device.type == "cpu"  # the source is left alone


def test_move_tensors_keeps_a_tensor_already_on_the_device():
    t = torch.ones(2)
    assert _move_tensors(t, "cpu") is t
    assert _move_tensors({"t": t}, torch.device("cpu"))["t"] is t


def _nested(depth, leaf, wrap):
    value = leaf
    for _ in range(depth):
        value = wrap(value)
    return value


@pytest.mark.parametrize("walk", ["move", "validate"])
def test_a_deeply_nested_tree_raises_recursion_error_instead_of_crashing(walk):
    deep = _nested(100_000, T(1), lambda v: {"k": v})
    with pytest.raises(RecursionError):
        if walk == "move":
            _move_tensors(_nested(100_000, T(1), lambda v: [v]), "cpu")
        else:
            _validate_tensor_tree(deep, deep, "scene")
    # the interpreter's recursion bookkeeping is balanced afterwards
    assert _move_tensors(_nested(50, T(1), lambda v: (v,)), "cpu")
