"""Native physics properties: probed on the views, copied out, written back where they differ."""
from __future__ import annotations

import pytest
import torch
from orvo_engine.lifecycle.snapshot import SnapshotError

from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider

from .conftest import NS, FakeView, body_props, fake_env, setter_calls


def provider_for(articulations=None, propkit=...):
    return IsaacSimSnapshotProvider(fake_env({k: NS(root_physx_view=v) for k, v in (articulations or {}).items()},
                                             propkit if propkit is ... else
                                             {k: NS(root_physx_view=v) for k, v in propkit.items()}))


def test_views_gather_both_kinds_in_scene_order():
    log = []
    a, b, r = FakeView("a", log), FakeView("b", log), FakeView("r", log)
    assert provider_for({"b": b, "a": a}, {"r": r})._native_property_views() == \
        {"articulations": {"b": b, "a": a}, "propkit": {"r": r}}
    assert provider_for({"a": a})._native_property_views() == {"articulations": {"a": a}, "propkit": {}}


def test_capture_probes_accessor_pairs_in_candidate_order():
    log = []
    joint = {"dof_armatures": torch.zeros(3, 2), "dof_limits": torch.zeros(3, 2, 2)}
    robot = FakeView("robot", log, {**joint, **body_props()}, setters={"masses", "inertias", "coms", "dof_limits",
                                                                       "dof_armatures", "material_properties"})
    robot.set_coms = "not callable"
    flat = FakeView("flat", log, body_props(), max_shapes=0)  # no collision shapes: no per-shape properties
    crate = FakeView("crate", log, {**body_props(), **joint})  # a rigid view never gives joint properties
    provider = provider_for({"robot": robot, "flat": flat, "ghost": None}, {"crate": crate})
    tree = provider._capture_native_properties()
    assert list(tree) == ["articulations", "propkit"]
    assert list(tree["articulations"]["robot"]) == ["masses", "inertias", "material_properties", "dof_limits",
                                                    "dof_armatures"]
    assert list(tree["articulations"]["flat"]) == ["masses", "coms", "inertias"]
    assert tree["articulations"]["ghost"] == {}
    assert list(tree["propkit"]["crate"]) == ["masses", "coms", "inertias", "material_properties"]
    copy = tree["propkit"]["crate"]["masses"]
    assert torch.equal(copy, crate.props["masses"]) and copy.data_ptr() != crate.props["masses"].data_ptr()
    assert setter_calls(log) == []  # setters are only probed


def test_a_getter_that_returns_no_tensor_fails_the_capture():
    crate = FakeView("crate", [], body_props())
    crate.get_coms = lambda: [[0.0] * 7]
    with pytest.raises(SnapshotError) as info:
        provider_for({}, {"crate": crate})._capture_native_properties()
    assert str(info.value) == "Isaac native property propkit.crate.coms is not a tensor."


def _two_robots():
    log = []
    return log, FakeView("a", log, body_props()), FakeView("b", log, body_props())


def _bump(view, prop, value=0.5):
    view.props[prop][1] += value


@pytest.mark.parametrize("changes, expected", [
    ([], []),
    ([("a", "coms")], [("a", "set_coms"), ("a", "set_inertias")]),  # inertias follow their centres of mass
    ([("a", "inertias")], [("a", "set_inertias")]),
    ([("a", "masses")], [("a", "set_masses")]),
    ([("a", "coms"), ("b", "masses")], [("a", "set_coms"), ("a", "set_inertias"), ("b", "set_masses")]),
    ([("b", "material_properties"), ("a", "masses")], [("a", "set_masses"), ("b", "set_material_properties")]),
])
def test_restore_writes_only_what_differs(changes, expected):
    log, a, b = _two_robots()
    provider = provider_for({"a": a, "b": b})
    snapshot = provider._capture_native_properties()
    for name, prop in changes:
        _bump({"a": a, "b": b}[name], prop)
    current = provider._capture_native_properties()
    log.clear()
    provider._restore_native_properties(snapshot, current)
    assert setter_calls(log) == expected
    for view in (a, b):
        for prop, value in view.props.items():
            assert torch.equal(value, snapshot["articulations"][view.name][prop])


def _nan_in(t):
    t.view(-1)[1] = float("nan")


def _signed_zero(t):
    t.view(-1)[1] = -0.0


def _transposed(t):
    return t.transpose(0, 1).contiguous().transpose(0, 1)  # same values, not contiguous


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.complex64])
@pytest.mark.parametrize("live, saved, written", [
    (_nan_in, _nan_in, True),  # the very same bytes, but a NaN never equals itself
    (None, _signed_zero, False),  # other bytes, equal values
    (None, _transposed, False),  # equal values laid out otherwise
    (None, lambda t: t.view(-1).__setitem__(-1, 0.25), True),
])
def test_the_write_decision_follows_value_equality(dtype, live, saved, written):
    log = []
    view = FakeView("a", log, {"masses": torch.zeros(3, 2, dtype=dtype)})
    if live:
        live(view.props["masses"])
    provider = provider_for({"a": view})
    snapshot = provider._capture_native_properties()
    value = snapshot["articulations"]["a"]["masses"]
    snapshot["articulations"]["a"]["masses"] = saved(value) if saved is _transposed else value
    if saved is not _transposed:
        saved(value)
    log.clear()
    provider._restore_native_properties(snapshot, provider._capture_native_properties())
    assert setter_calls(log) == ([("a", "set_masses")] if written else [])


@pytest.mark.parametrize("dtype, lazy", [(torch.complex64, torch.conj), (torch.complex64, torch._neg_view),
                                         (torch.float32, torch._neg_view)], ids=["conj", "neg-complex", "neg"])
def test_a_lazily_conjugated_or_negated_snapshot_is_written(dtype, lazy):
    log = []
    view = FakeView("a", log, {"masses": torch.full((3, 2), 1 + 2j if dtype.is_complex else 1.5, dtype=dtype)})
    provider = provider_for({"a": view})
    snapshot = provider._capture_native_properties()
    saved = snapshot["articulations"]["a"]
    saved["masses"] = lazy(saved["masses"])  # the same bytes, other values
    log.clear()
    provider._restore_native_properties(snapshot, provider._capture_native_properties())
    assert setter_calls(log) == [("a", "set_masses")]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16])
@pytest.mark.parametrize("where", [0, 1023, 1024, 2500, -1])
@pytest.mark.parametrize("change, both", [(lambda t, i: t.__setitem__(i, 0.25), False),
                                          (lambda t, i: t.__setitem__(i, float("nan")), True)],
                         ids=["differs", "nan"])
def test_a_difference_or_nan_anywhere_in_a_long_property_is_written(dtype, where, change, both):
    log = []
    view = FakeView("a", log, {"masses": torch.zeros(2501, 1, dtype=dtype)})
    provider = provider_for({"a": view})
    snapshot = provider._capture_native_properties()
    change(snapshot["articulations"]["a"]["masses"].view(-1), where)
    if both:
        change(view.props["masses"].view(-1), where)  # the same bytes in both
    log.clear()
    provider._restore_native_properties(snapshot, provider._capture_native_properties())
    assert setter_calls(log) == [("a", "set_masses")]


def test_inertias_are_rewritten_from_the_snapshot_with_the_full_index():
    log, a, _ = _two_robots()
    provider = provider_for({"a": a})
    snapshot = provider._capture_native_properties()
    _bump(a, "coms")
    provider._restore_native_properties(snapshot, provider._capture_native_properties())
    (_, _, (values, indices)), = [c for c in log if c[1] == "set_inertias"]
    assert torch.equal(values, snapshot["articulations"]["a"]["inertias"])
    assert indices.dtype == torch.int32 and indices.tolist() == [0, 1, 2] and values.is_contiguous()


def test_snapshot_values_and_indices_go_to_the_live_device():
    log, a, _ = _two_robots()
    a.props["inertias"] = a.props["inertias"].to("meta")  # a second device without a GPU
    provider = provider_for({"a": a})
    snapshot = provider._capture_native_properties()
    snapshot["articulations"]["a"]["inertias"] = torch.ones(3, 2, 9)  # on the processor
    _bump(a, "coms")  # forces the inertia write, which needs no value comparison
    provider._restore_native_properties(snapshot, provider._capture_native_properties())
    (_, _, (values, indices)), = [c for c in log if c[1] == "set_inertias"]
    assert values.device.type == "meta" and indices.device.type == "meta" and indices.dtype == torch.int32


def test_empty_properties_are_never_written():
    log = []
    view = FakeView("a", log, {"masses": torch.zeros(0, 2), "coms": torch.zeros(3, 0, 7)})
    provider = provider_for({"a": view})
    snapshot = provider._capture_native_properties()
    provider._restore_native_properties(snapshot, {"articulations": {"a": {"masses": torch.ones(0, 2),
                                                                           "coms": torch.ones(3, 0, 7)}},
                                                   "propkit": {}})
    assert setter_calls(log) == []


def test_standin_robot_properties_survive_a_restore(make_env):
    env = make_env()
    provider = IsaacSimSnapshotProvider(env)
    snapshot = provider._capture_native_properties()
    assert {"masses", "coms", "dof_stiffnesses", "dof_drive_model_properties"} <= set(
        snapshot["articulations"]["robot"])
    assert not any(p.startswith("dof_") for p in snapshot["propkit"]["crate"])
    view = env.scene["robot"].root_physx_view
    view.set_masses(view.get_masses() * 2.0, torch.arange(env.num_envs, dtype=torch.int32))
    view.set_dof_stiffnesses(view.get_dof_stiffnesses() + 1.0, torch.arange(env.num_envs, dtype=torch.int32))
    with env.sim.record_physics_calls() as log:
        provider._restore_native_properties(snapshot, provider._capture_native_properties())
    assert [c.name for c in log if c.name.startswith("set_")] == ["set_masses", "set_dof_stiffnesses"]
    assert torch.equal(view.get_masses(), snapshot["articulations"]["robot"]["masses"])
