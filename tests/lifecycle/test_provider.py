"""The provider: module surface, load discipline, the state tree's top level, and the order of the
check and write phases of a restore."""
from __future__ import annotations

import inspect
import random

import pytest
import torch
from orvo_engine.lifecycle import state_tree
from orvo_engine.lifecycle.snapshot import SnapshotError

from orvo_engine_isaacsim import lifecycle
from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider
from tests.fixtures.imports import SIMULATOR, load_report

EXPECTED = "['components', 'environment', 'native_properties', 'rng', 'scene']"


def test_module_surface():
    assert lifecycle.__all__ == ["IsaacSimSnapshotProvider"]
    public = [n for n in vars(lifecycle) if not n.startswith("_")]
    assert public == ["IsaacSimSnapshotProvider"]
    assert lifecycle._ENV_TENSORS == ("episode_length_buf", "reset_buf", "reset_terminated", "reset_time_outs",
                                      "reward_buf")
    assert lifecycle._ENV_SCALARS == ("common_step_counter", "_sim_step_counter")
    assert lifecycle._MANAGERS[-1] == "watchboard" and len(lifecycle._MANAGERS) == 8
    assert lifecycle._BODY_PROPERTIES.index("coms") < lifecycle._BODY_PROPERTIES.index("inertias")
    assert lifecycle._SHAPE_PROPERTIES == frozenset({"material_properties", "contact_offsets", "rest_offsets"})
    assert lifecycle._JOINT_PROPERTIES[0] == "dof_limits" and len(lifecycle._JOINT_PROPERTIES) == 9
    cls = IsaacSimSnapshotProvider
    assert (cls.provider_id, cls.provider_version) == ("isaacsim/manager-based-env", 10)
    assert cls.__bases__ == (object,) and cls.__module__ == "orvo_engine_isaacsim.lifecycle"
    assert [n for n in vars(cls) if callable(vars(cls)[n])] == [
        "__init__", "capture", "restore", "_write_restored_articulation_targets", "_native_property_views",
        "_capture_native_properties", "_restore_native_properties", "_capture_environment",
        "_validate_environment", "_restore_environment", "_component_roots"]
    assert str(inspect.signature(cls._restore_native_properties)) == "(self, state, current)"
    assert str(inspect.signature(lifecycle._validate_tensor_tree)) == "(expected, state, path)"


def test_construction_only_keeps_the_environment():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

    env = Untouchable()
    assert IsaacSimSnapshotProvider(env).env is env
    assert IsaacSimSnapshotProvider(env=env).env is env


def test_loads_without_the_simulator_and_imports_no_other_extension_module():
    report = load_report("orvo_engine_isaacsim.lifecycle", blocked=SIMULATOR,
                         after="import orvo_engine_isaacsim.lifecycle as m; m.IsaacSimSnapshotProvider(None)")
    assert report["error"] is None
    assert [m for m in report["modules"] if m.split(".")[0] in SIMULATOR] == []
    assert report["extension_modules"] == []


def test_loading_needs_the_framework():
    report = load_report("orvo_engine_isaacsim.lifecycle", blocked=SIMULATOR + ("orvo_engine",))
    assert report["error"].startswith(("ImportError", "ModuleNotFoundError"))


def test_capture_returns_the_five_entries_in_order(make_env):
    env = make_env()
    tree = IsaacSimSnapshotProvider(env).capture()
    assert list(tree) == ["native_properties", "scene", "environment", "components", "rng"]
    assert "watchboard" not in tree["components"]  # a bare platform environment has none
    assert list(tree["scene"]) == ["articulation", "rigid_object"]


def test_restoring_a_fresh_capture_writes_targets_and_forwards_without_property_writes(make_env):
    env = make_env()
    provider = IsaacSimSnapshotProvider(env)
    tree = provider.capture()
    forwards = env.sim._forward_count
    with env.sim.record_physics_calls() as log:
        provider.restore(tree)
    written = [c.name for c in log if not c.name.startswith("get_")]
    assert written == ["set_dof_actuation_forces", "set_dof_position_targets", "set_dof_velocity_targets",
                       "apply_forces_and_torques_at_position", "apply_forces_and_torques_at_position"]
    assert env.sim._forward_count == forwards + 1


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"the environment was read ({name})")


@pytest.mark.parametrize("state, keys", [
    ({"native_properties": 0, "scene": 0, "environment": 0, "components": 0, "rng": 0, "extra": 0},
     "['components', 'environment', 'extra', 'native_properties', 'rng', 'scene']"),
    ({}, "[]"),
    ({"scene": 0, "rng": 0, "Components": 0, "environment": 0, "native_properties": 0},
     "['Components', 'environment', 'native_properties', 'rng', 'scene']"),
    ({"scene": 0, "rng": 0}, "['rng', 'scene']"),
    ({"scene": 0, "\udc80": 0}, "['\\udc80', 'scene']"),  # a lone surrogate has no UTF-8 form: its escape
])
def test_top_level_keys_are_checked_before_the_environment_is_read(state, keys):
    with pytest.raises(SnapshotError) as info:
        IsaacSimSnapshotProvider(Untouchable()).restore(state)
    assert str(info.value) == f"Isaac snapshot fields are {keys}, expected {EXPECTED}."


def _breaks(**entries):
    def damage(tree):
        for key, value in entries.items():
            if callable(value):
                value(tree)
            else:
                tree[key] = value
    return damage


def _bad_native(tree):
    tree["native_properties"]["articulations"]["robot"]["masses"] = torch.zeros(1)


@pytest.mark.parametrize("damage, message", [
    (_breaks(environment=[1]), "Isaac environment snapshot is malformed."),
    (_breaks(environment=[1], native=_bad_native),
     "Isaac snapshot tensor is incompatible at native_properties.articulations.robot.masses."),
    (_breaks(components=[1]), "Isaac component snapshot is malformed."),
    (_breaks(components=[1], environment={}), "Isaac environment buffer schema changed."),
    (_breaks(rng={"python": 1}), "Isaac RNG snapshot is malformed."),
    (_breaks(scene={"articulation": {}}), "Isaac snapshot schema changed at scene."),
])
def test_the_check_phase_reports_the_first_failure_in_order(make_env, damage, message):
    env = make_env()
    provider = IsaacSimSnapshotProvider(env)
    tree = provider.capture()
    damage(tree)
    with pytest.raises(SnapshotError) as info:
        provider.restore(tree)
    assert str(info.value) == message


def test_restore_checks_everything_then_writes_in_order(make_env, monkeypatch):
    env = make_env()
    order = []

    class Recording(IsaacSimSnapshotProvider):
        pass

    for name in ("_capture_native_properties", "_validate_environment", "_component_roots",
                 "_restore_native_properties", "_restore_environment", "_write_restored_articulation_targets"):
        def method(self, *args, _name=name):
            order.append(_name)
            return getattr(IsaacSimSnapshotProvider, _name)(self, *args)
        setattr(Recording, name, method)

    def recorder(name, real):
        def call(*args, **kwargs):
            order.append(name)
            return real(*args, **kwargs)
        return call

    provider = Recording(env)
    tree = provider.capture()
    order.clear()
    seen = {}
    real_reset_to = env.scene.reset_to

    def reset_to(state, **kwargs):
        order.append("reset_to")
        seen["reset_to"] = (state, kwargs)
        return real_reset_to(state, **kwargs)

    def validate(roots, components):
        order.append("validate_state_tree")
        seen["validate"] = roots
        return real_validate(roots, components)

    def restore(roots, components):
        order.append("restore_state_tree")
        seen["restore"] = roots
        return real_restore(roots, components)

    real_validate, real_restore = state_tree.validate_state_tree, state_tree.restore_state_tree
    monkeypatch.setattr(state_tree, "validate_state_tree", validate)
    monkeypatch.setattr(state_tree, "restore_state_tree", restore)
    monkeypatch.setattr(env.scene, "get_state", recorder("get_state", env.scene.get_state))
    monkeypatch.setattr(env.scene, "reset_to", reset_to)
    monkeypatch.setattr(env.sim, "forward", recorder("forward", env.sim.forward))
    monkeypatch.setattr(random, "setstate", recorder("rng", random.setstate))
    provider.restore(tree)
    assert order == ["_capture_native_properties", "get_state", "_validate_environment", "_component_roots",
                     "validate_state_tree", "_restore_native_properties", "reset_to", "_restore_environment",
                     "restore_state_tree", "_write_restored_articulation_targets", "forward", "rng"]
    assert seen["validate"] is seen["restore"]  # one set of roots serves both
    moved, kwargs = seen["reset_to"]
    assert kwargs == {"is_relative": False} and moved is not tree["scene"]
