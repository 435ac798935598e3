"""Joint targets and composed wrenches handed to the physics views after a restore."""
from __future__ import annotations

import pytest
import torch

from orvo_engine_isaacsim.lifecycle import IsaacSimSnapshotProvider

from .conftest import NS, FakeView, fake_env


def composer(force, torque, active):
    return NS(composed_force_as_torch=force, composed_torque_as_torch=torque, active=active)


def asset(name, log, *, implicit=None, instantaneous_active=False, n=2, bodies=3):
    view = FakeView(name, log)
    base = torch.arange(n * bodies * 3, dtype=torch.float32).reshape(n, bodies, 3)
    a = NS(root_physx_view=view, _ALL_INDICES=torch.arange(n),
           _permanent_wrench_composer=composer(base, -base, False),
           _instantaneous_wrench_composer=composer(base * 10, base * 100, instantaneous_active))
    if implicit is not None:
        a._has_implicit_actuators = implicit
        a._joint_effort_target_sim = torch.full((n, 2), 1.0)
        a._joint_pos_target_sim = torch.full((n, 2), 2.0)
        a._joint_vel_target_sim = torch.full((n, 2), 3.0)
    return a


def write(env):
    IsaacSimSnapshotProvider(env)._write_restored_articulation_targets()


def test_calls_run_joint_targets_first_then_one_wrench_per_asset():
    log = []
    a, b, r = asset("A", log, implicit=True), asset("B", log, implicit=1), asset("R", log)
    write(fake_env({"A": a, "B": b}, {"R": r}))
    assert [(v, m) for v, m, _ in log] == [
        ("A", "set_dof_actuation_forces"), ("A", "set_dof_position_targets"), ("A", "set_dof_velocity_targets"),
        ("B", "set_dof_actuation_forces"), ("B", "set_dof_position_targets"), ("B", "set_dof_velocity_targets"),
        ("A", "apply_forces_and_torques_at_position"), ("B", "apply_forces_and_torques_at_position"),
        ("R", "apply_forces_and_torques_at_position")]
    values, indices = log[1][2]
    assert values is a._joint_pos_target_sim and indices is a._ALL_INDICES
    assert log[6][2]["indices"] is a._ALL_INDICES


@pytest.mark.parametrize("articulations, propkit, expected", [
    ({"A": False}, ..., [("A", "set_dof_actuation_forces"), ("A", "apply_forces_and_torques_at_position")]),
    ({}, {"R": None}, [("R", "apply_forces_and_torques_at_position")]),
    ({}, ..., []),
])
def test_which_views_are_written(articulations, propkit, expected):
    log = []
    arts = {k: asset(k, log, implicit=v) for k, v in articulations.items()}
    rigid = propkit if propkit is ... else {k: asset(k, log) for k in propkit}
    write(fake_env(arts, rigid))
    assert [(v, m) for v, m, _ in log] == expected


@pytest.mark.parametrize("active", [False, True])
def test_wrench_carries_the_permanent_values_plus_active_instantaneous_ones(active):
    log = []
    r = asset("R", log, instantaneous_active=active)
    perm, inst = r._permanent_wrench_composer, r._instantaneous_wrench_composer
    kept = perm.composed_force_as_torch.clone(), inst.composed_force_as_torch.clone()
    write(fake_env({}, {"R": r}))
    (_, _, kwargs), = log
    assert set(kwargs) == {"force_data", "torque_data", "position_data", "indices", "is_global"}
    assert kwargs["position_data"] is None and kwargs["is_global"] is False
    force = perm.composed_force_as_torch + (inst.composed_force_as_torch if active else 0)
    torque = perm.composed_torque_as_torch + (inst.composed_torque_as_torch if active else 0)
    assert kwargs["force_data"].shape == (6, 3)  # (N, B, 3) -> N*B rows of three
    assert torch.equal(kwargs["force_data"], force.view(-1, 3))
    assert torch.equal(kwargs["torque_data"], torque.view(-1, 3))
    assert torch.equal(perm.composed_force_as_torch, kept[0]) and torch.equal(inst.composed_force_as_torch, kept[1])


def test_a_failed_reshape_propagates():
    log = []
    r = asset("R", log)
    r._permanent_wrench_composer.composed_force_as_torch = torch.zeros(4)
    with pytest.raises(RuntimeError):
        write(fake_env({}, {"R": r}))
    assert log == []


def test_standin_views_receive_the_restored_commands(make_env):
    env = make_env()
    robot = env.scene["robot"]
    robot._joint_pos_target_sim[:] = 0.25
    with env.sim.record_physics_calls() as log:
        write(env)
    names = [(c.view, c.name) for c in log]
    assert names == [("robot", "set_dof_actuation_forces"), ("robot", "set_dof_position_targets"),
                     ("robot", "set_dof_velocity_targets"), ("robot", "apply_forces_and_torques_at_position"),
                     ("crate", "apply_forces_and_torques_at_position")]
    assert torch.equal(robot.root_physx_view._pos_target, torch.full_like(robot._joint_pos_target_sim, 0.25))
